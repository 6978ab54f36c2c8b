#!/usr/bin/python3
"""Draws Airloader's group icon (16, 32 and 48 pixels, 32-bit with alpha) into an .ico file:
a white upward arrow over a bar on a rounded blue square. Usage: make_icon.py OUT.ico"""
import struct
import sys

SIZES = (16, 32, 48)
SAMPLES = 4  # per pixel and axis, for smooth edges
BLUE = (0x1F, 0x6F, 0xC8)
WHITE = (0xFF, 0xFF, 0xFF)


def inside_square(x, y):
    """The rounded square, in units of the icon's side (0..1)."""
    r, lo, hi = 0.18, 0.03, 0.97
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_arrow(x, y):
    """The arrow (head and shaft) and the bar below it; y grows downwards."""
    head = 0.18 <= y <= 0.48 and abs(x - 0.5) <= (y - 0.18) * 0.95
    shaft = 0.46 <= y <= 0.70 and abs(x - 0.5) <= 0.10
    bar = 0.76 <= y <= 0.84 and 0.22 <= x <= 0.78
    return head or shaft or bar


def pixel(size, px, py):
    """Blended (b, g, r, a) of one pixel, row py counted from the top."""
    square = arrow = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) / size
            y = (py + (sy + 0.5) / SAMPLES) / size
            if inside_square(x, y):
                square += 1
                arrow += inside_arrow(x, y)
    if not square:
        return (0, 0, 0, 0)
    colour = [round(b + (w - b) * arrow / square) for b, w in zip(BLUE, WHITE)]
    return (colour[2], colour[1], colour[0], round(255 * square / SAMPLES ** 2))


def image(size):
    """A DIB as icons hold it: header with doubled height, bottom-up pixels, AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for py in reversed(range(size)):
        rows.append(b"".join(bytes(pixel(size, px, py)) for px in range(size)))
    mask_row = ((size + 31) // 32) * 4
    return header + b"".join(rows) + bytes(mask_row * size)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    images = [image(s) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main()
