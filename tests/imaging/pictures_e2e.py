#!/usr/bin/python3
"""The image library against an independent model of its colour tables and conversions, and
its BMP files against Pillow and ImageMagick in both directions (through imaging_tool)."""
import os
import random
import struct
import subprocess
import sys
import unittest


def ensure_packages():
    """Pillow and ImageMagick are Debian packages; install them when they are missing."""
    missing = []
    try:
        import PIL  # noqa: F401
    except ImportError:
        missing.append("python3-pil")
    if not os.path.exists("/usr/bin/convert"):
        missing.append("imagemagick")
    if missing and os.geteuid() == 0:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
                       env=env, check=False)


ensure_packages()
from PIL import Image  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from e2e_common import ScratchCase  # noqa: E402

TOOL = os.path.join(os.environ.get("VEXA_BIN", "build/dev/bin"), "imaging_tool")
CONVERT = "/usr/bin/convert"
IDENTIFY = "/usr/bin/identify"

# ---- The model: tables and conversions as written down, in plain Python ----

COEFFICIENTS = [65.481, 128.553, 24.966, 37.797, 74.203, 112.0, 93.786, 18.214]
RGB2YUV = [[int(i * 256 * c) for i in range(256)] for c in COEFFICIENTS]


def clamp16(i):
    return min(max(i, 16), 240)


YUV2RGB = [
    [(clamp16(i) - 16) * 298 for i in range(256)],
    [(clamp16(i) - 128) * 408 for i in range(256)],
    [(128 - clamp16(i)) * 208 for i in range(256)],
    [(128 - clamp16(i)) * 100 for i in range(256)],
    [(clamp16(i) - 128) * 517 for i in range(256)],
]


def to_byte(s):
    return 0 if s < 0 else 255 if s >= 65536 else s >> 8


def rgb_stride(width, bpp):
    return (abs(bpp) // 8 * width + 3) & ~3


def chroma_places(w, h, layout):
    """Offsets (from the chroma start) of Cb and Cr of block (bx, by)."""
    W = (w + 1) & ~1
    plane = ((h + 1) // 2) * (W // 2)
    if layout in (0, 1):
        return lambda bx, by: (by * W + 2 * bx + (layout == 1), by * W + 2 * bx + (layout == 0))
    first, second = (0, plane) if layout == 2 else (plane, 0)
    return lambda bx, by: (first + by * (W // 2) + bx, second + by * (W // 2) + bx)


def model_to_rgb(yuv, w, h, bpp, layout):
    H, W, B = abs(h), (w + 1) & ~1, bpp // 8
    stride = rgb_stride(w, bpp)
    out = bytearray(stride * H)
    chroma = yuv[W * H:]
    place = chroma_places(w, H, layout)
    for r in range(H):
        dst = r if h < 0 else H - 1 - r
        for x in range(w):
            cb_at, cr_at = place(x // 2, r // 2)
            cb, cr = chroma[cb_at], chroma[cr_at]
            t = YUV2RGB[0][yuv[r * W + x]]
            p = dst * stride + x * B
            out[p] = to_byte(t + YUV2RGB[4][cb])
            out[p + 1] = to_byte(t + YUV2RGB[2][cr] + YUV2RGB[3][cb])
            out[p + 2] = to_byte(t + YUV2RGB[1][cr])
    return bytes(out)


def model_pixel_yuv(r, g, b):
    T = RGB2YUV
    y = (T[0][r] + T[1][g] + T[2][b] + 16 * 65536) >> 16
    cb = (T[5][b] - T[3][r] - T[4][g] + 128 * 65536) >> 16
    cr = (T[5][r] - T[6][g] - T[7][b] + 128 * 65536) >> 16
    return y, cb, cr


def model_to_yuv(rgb, w, h, bpp, layout):
    H, W, B = abs(h), (w + 1) & ~1, abs(bpp) // 8
    stride = rgb_stride(w, bpp)
    out = bytearray(W * H + W * ((H + 1) // 2))
    cb_full = [[0] * w for _ in range(H)]
    cr_full = [[0] * w for _ in range(H)]
    for r in range(H):
        src = r if h < 0 else H - 1 - r
        for x in range(w):
            p = src * stride + x * B
            y, cb, cr = model_pixel_yuv(rgb[p + 2], rgb[p + 1], rgb[p])
            out[r * W + x] = y
            cb_full[r][x], cr_full[r][x] = cb, cr
    place = chroma_places(w, H, layout)
    for r in range(0, H, 2):
        for x in range(0, w, 2):
            def avg(full):
                if r + 1 < H and x + 1 < w:
                    return (full[r][x] + full[r][x + 1] + full[r + 1][x] + full[r + 1][x + 1] + 2) >> 2
                if r + 1 < H:
                    return (full[r][x] + full[r + 1][x] + 1) >> 1
                if x + 1 < w:
                    return (full[r][x] + full[r][x + 1] + 1) >> 1
                return full[r][x]
            cb_at, cr_at = place(x // 2, r // 2)
            out[W * H + cb_at] = avg(cb_full)
            out[W * H + cr_at] = avg(cr_full)
    return bytes(out)


# ---- Helpers ----

def bmp_bytes(width, height, bpp, pixels, info_size=40, compression=0):
    start = 14 + info_size
    head = b"BM" + struct.pack("<IHHI", start + len(pixels), 0, 0, start)
    info = struct.pack("<IiiHHIIiiII", info_size, width, height, 1, bpp, compression,
                       len(pixels), 0, 0, 0, 0) + bytes(info_size - 40)
    return head + info + pixels


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)


def get(path):
    with open(path, "rb") as f:
        return f.read()


def header_of(path):
    with open(path, "rb") as f:
        data = f.read(54)
    return struct.unpack("<2sIHHIIiiHHIIiiII", data)


class Scratch(ScratchCase):
    def tool(self, *args, ok=True):
        r = subprocess.run([TOOL] + [str(a) for a in args], capture_output=True, text=True,
                           timeout=120)
        if ok:
            self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        return r

    def load(self, bmp):
        """LoadBMP's picture buffer: rows of width x 4 bytes in the file's order."""
        out = self.path("loaded.raw")
        r = self.tool("load", bmp, out, ok=False)
        if r.returncode != 0:
            return None, r.stdout
        return get(out), r.stdout


class ColourModel(Scratch):
    def test_tables_match_the_model(self):
        rows = self.tool("tables").stdout.split("\n")
        for k in range(8):
            self.assertEqual(RGB2YUV[k], [int(v) for v in rows[k].split()], "RGB->YUV %d" % k)
        for k in range(5):
            self.assertEqual(YUV2RGB[k], [int(v) for v in rows[8 + k].split()], "YUV->RGB %d" % k)

    def test_random_pictures_both_directions(self):
        rng = random.Random(601)
        sizes = [(1, 1), (2, 2), (3, 1), (5, 3), (6, 4), (7, 7), (16, 9), (33, 17)]
        count = 0
        for (w, h) in sizes:
            for bpp in (24, 32):
                for sign in (1, -1):
                    # NV12 every time, the other layouts in turn (each meets every size).
                    count += 1
                    for layout in sorted({0, count % 4}):
                        yuv = bytes(rng.randrange(256) for _ in range(
                            ((w + 1) & ~1) * h + ((w + 1) & ~1) * ((h + 1) // 2)))
                        src = self.path("in.yuv")
                        put(src, yuv)
                        self.tool("to-rgb", src, w, sign * h, bpp, layout, self.path("o.rgb"))
                        got = get(self.path("o.rgb"))
                        want = model_to_rgb(yuv, w, sign * h, bpp, layout)
                        B = bpp // 8
                        stride = rgb_stride(w, bpp)
                        for r in range(h):
                            for x in range(w):
                                p = r * stride + x * B
                                self.assertEqual(want[p:p + 3], got[p:p + 3],
                                                 "to-rgb %dx%d bpp %d layout %d at %d,%d" %
                                                 (w, sign * h, bpp, layout, x, r))
                        rgb = bytes(rng.randrange(256) for _ in range(stride * h))
                        put(self.path("in.rgb"), rgb)
                        self.tool("to-yuv", self.path("in.rgb"), w, sign * h, bpp, layout,
                                  self.path("o.yuv"))
                        got = get(self.path("o.yuv"))
                        want = model_to_yuv(rgb, w, sign * h, bpp, layout)
                        W = (w + 1) & ~1
                        for i in range(len(want)):
                            if i < W * h and i % W >= w:
                                continue  # the extra byte of an odd row is not written
                            self.assertEqual(want[i], got[i], "to-yuv %dx%d bpp %d layout %d byte %d"
                                             % (w, sign * h, bpp, layout, i))


class FilesReadByOthers(Scratch):
    """Files this library writes, read by Pillow and ImageMagick."""

    def magick_rgba(self, path):
        return subprocess.run([CONVERT, path, "rgba:-"], capture_output=True, check=True,
                              timeout=60).stdout

    def magick_size(self, path):
        out = subprocess.run([IDENTIFY, "-format", "%w %h", path], capture_output=True,
                             text=True, check=True, timeout=60).stdout
        return tuple(int(v) for v in out.split())

    def check_readers(self, path, w, h, top_rows):
        """top_rows: list of rows, top first, of (r, g, b) tuples."""
        with Image.open(path) as im:
            self.assertEqual((w, h), im.size)
            rgb = im.convert("RGB")
        for y in range(h):
            for x in range(w):
                self.assertEqual(top_rows[y][x], rgb.getpixel((x, y)), "Pillow at %d,%d" % (x, y))
        self.assertEqual((w, h), self.magick_size(path))
        data = self.magick_rgba(path)
        self.assertEqual(w * h * 4, len(data))
        for y in range(h):
            for x in range(w):
                p = (y * w + x) * 4
                self.assertEqual(top_rows[y][x], tuple(data[p:p + 3]), "IM at %d,%d" % (x, y))
                self.assertEqual(255, data[p + 3], "IM alpha at %d,%d" % (x, y))

    def test_snapshot_of_an_nv12_frame(self):
        w, h = 64, 48
        rng = random.Random(3)
        y_plane = bytes((16 + (x * 3 + y * 2) % 220) for y in range(h) for x in range(w))
        chroma = bytes(rng.randrange(256) for _ in range(w * h // 2))
        nv12 = y_plane + bytes(65536 - len(y_plane)) + chroma
        put(self.path("f.nv12"), nv12)
        self.tool("snapshot", self.path("f.nv12"), w, h, self.path("snap.bmp"))
        head = header_of(self.path("snap.bmp"))
        self.assertEqual(-h, head[7])
        self.assertEqual(32, head[9])
        bgr = model_to_rgb(y_plane + chroma, w, -h, 32, 0)
        rows = [[(bgr[(y * w + x) * 4 + 2], bgr[(y * w + x) * 4 + 1], bgr[(y * w + x) * 4])
                 for x in range(w)] for y in range(h)]
        self.check_readers(self.path("snap.bmp"), w, h, rows)

    def test_saved_pictures_both_row_orders(self):
        w, h = 7, 5
        px = bytearray()
        for y in range(h):
            for x in range(w):
                px += bytes([x * 30, y * 50, (x + y) * 10, 255])
        put(self.path("p.raw"), px)
        for sign in (1, -1):
            out = self.path("s%d.bmp" % sign)
            self.tool("save", self.path("p.raw"), w, sign * h, out)
            # Buffer row k stands k-th in the file: the top row for -h, the bottom one for +h.
            order = range(h) if sign < 0 else range(h - 1, -1, -1)
            rows = [[(px[(k * w + x) * 4 + 2], px[(k * w + x) * 4 + 1], px[(k * w + x) * 4])
                     for x in range(w)] for k in order]
            self.check_readers(out, w, h, rows)

    def test_created_and_merged_pictures(self):
        for bpp in (24, 32):
            canvas = self.path("c%d.bmp" % bpp)
            self.tool("create", canvas, 20, 10, bpp)
            self.check_readers(canvas, 20, 10, [[(0, 0, 0)] * 20 for _ in range(10)])
            src = Image.new("RGB", (6, 4))
            for y in range(4):
                for x in range(6):
                    src.putpixel((x, y), (200, 10 * x, 40 * y))
            if bpp == 32:
                src = src.convert("RGBA")
            src.save(self.path("src.bmp"))
            # Stored rows count from the bottom of both pictures: source rows 1..2 from the
            # bottom (image rows 2..1) land on canvas rows 3..4 from the bottom (rows 6..5).
            self.tool("merge", canvas, 5, 3, self.path("src.bmp"), 1, 1, 4, 2)
            want = [[(0, 0, 0)] * 20 for _ in range(10)]
            for k in range(2):
                for c in range(4):
                    want[9 - (3 + k)][5 + c] = (200, 10 * (1 + c), 40 * (3 - (1 + k)))
            self.check_readers(canvas, 20, 10, want)


class FilesWrittenByOthers(Scratch):
    """Files Pillow and ImageMagick write, loaded here."""

    def picture(self, w, h):
        im = Image.new("RGB", (w, h))
        for y in range(h):
            for x in range(w):
                im.putpixel((x, y), ((x * 37) % 256, (y * 53) % 256, (x * y * 7) % 256))
        return im

    def check_loaded(self, bmp, im, bottom_up):
        buf, out = self.load(bmp)
        self.assertIsNotNone(buf, out)
        w, h = im.size
        self.assertEqual(w * h * 4, len(buf))
        rgb = im.convert("RGB")
        for k in range(h):
            y = h - 1 - k if bottom_up else k
            for x in range(w):
                r, g, b = rgb.getpixel((x, y))
                p = (k * w + x) * 4
                self.assertEqual((b, g, r, 255), tuple(buf[p:p + 4]), "%s at %d,%d" % (bmp, x, y))

    def magick(self, src, *args):
        out = self.path("m_%d.bmp" % len(os.listdir(self.dir)))
        subprocess.run([CONVERT, src] + list(args[:-1]) + [args[-1] + out], check=True, timeout=60)
        return out

    def test_accepted_forms_load_with_their_pixels(self):
        im = self.picture(13, 9)  # odd width: padded 24-bit rows
        im.save(self.path("pil24.bmp"))
        self.check_loaded(self.path("pil24.bmp"), im, True)
        rgba = im.convert("RGBA")
        rgba.putalpha(7)  # a stored alpha never reaches the picture
        rgba.save(self.path("pil32.bmp"))
        self.assertEqual(32, header_of(self.path("pil32.bmp"))[9])
        self.check_loaded(self.path("pil32.bmp"), im, True)

        png = self.path("src.png")
        im.save(png)
        bmp3 = self.magick(png, "-type", "TrueColor", "BMP3:")
        self.check_loaded(bmp3, im, True)
        v5 = self.magick(png, "-type", "TrueColor", "BMP:")
        self.assertGreater(header_of(v5)[5], 40)  # the larger information header
        self.check_loaded(v5, im, True)
        bmp3_32 = self.magick(png, "-alpha", "on", "-define", "bmp3:alpha=true", "BMP3:")
        self.assertEqual(32, header_of(bmp3_32)[9])
        self.check_loaded(bmp3_32, im, True)

        # Top-down: Pillow's rows reversed under a negative height.
        w, h = im.size
        stride = (w * 3 + 3) & ~3
        data = get(self.path("pil24.bmp"))
        start = struct.unpack("<I", data[10:14])[0]
        rows = [data[start + r * stride:start + (r + 1) * stride] for r in range(h)]
        top_down = self.path("top.bmp")
        put(top_down, bmp_bytes(w, -h, 24, b"".join(reversed(rows))))
        with Image.open(top_down) as check:
            self.assertEqual((w, h), check.size)
        self.check_loaded(top_down, im, False)

    def test_refused_forms_give_the_format_text(self):
        text = "int LoadBMP(const char*, unsigned char**, int) => Error : unknown BMP format\n"
        im = self.picture(8, 6)
        png = self.path("src.png")
        im.save(png)
        refused = []
        im.convert("L").save(self.path("grey.bmp"))
        refused.append(self.path("grey.bmp"))
        im.convert("P").save(self.path("pal.bmp"))
        refused.append(self.path("pal.bmp"))
        refused.append(self.magick(png, "-colors", "16", "-compress", "RLE", "BMP3:"))
        refused.append(self.magick(png, "-define", "bmp:subtype=RGB565", "BMP:"))
        refused.append(self.magick(png, "-alpha", "on", "BMP:"))  # bit fields
        good = get(self.magick(png, "BMP3:"))
        put(self.path("sig.bmp"), b"MB" + good[2:])
        refused.append(self.path("sig.bmp"))
        for path in refused:
            buf, out = self.load(path)
            self.assertIsNone(buf, path)
            self.assertEqual(text, out, path)


if __name__ == "__main__":
    unittest.main(verbosity=2)
