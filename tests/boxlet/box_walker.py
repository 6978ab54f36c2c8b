#!/usr/bin/python3
"""A box walker of its own for ISO base media and QuickTime files, used to check the atom
reader: prints one line per box in file order, "depth type-hex start size" (size counts the
header), descending into the standard container boxes and sample entries."""
import struct
import sys

# Containers and the bytes between their header and their first child.
CONTAINERS = {
    b"moov": 0, b"trak": 0, b"mdia": 0, b"minf": 0, b"dinf": 0, b"stbl": 0, b"edts": 0,
    b"udta": 0, b"mvex": 0, b"moof": 0, b"traf": 0, b"tref": 0, b"sinf": 0, b"schi": 0,
    b"ilst": 0, b"mfra": 0, b"gmhd": 0, b"wave": 0, b"stsd": 8, b"dref": 8,
}
VISUAL_ENTRIES = {b"avc1", b"avc3", b"mp4v", b"jpeg", b"h263", b"s263", b"raw ", b"yuv2",
                  b"SVQ3", b"encv", b"mjpa", b"mjpb", b"png "}
AUDIO_ENTRIES = {b"mp4a", b"sowt", b"twos", b"lpcm", b"alaw", b"ulaw", b"ima4", b"enca",
                 b"samr", b"in24", b"in32", b"fl32", b"fl64"}


def child_offset(data, box_type, payload, parent):
    if box_type in CONTAINERS:
        return CONTAINERS[box_type]
    if parent == b"ilst":
        return 0  # metadata items hold data (and mean, name) boxes
    if box_type == b"meta":
        # ISO meta is a full box; the QuickTime one is not.
        return 4 if data[payload + 4:payload + 8] != b"hdlr" else 0
    if parent == b"stsd" and box_type in VISUAL_ENTRIES:
        return 78
    if parent == b"stsd" and box_type in AUDIO_ENTRIES:
        version = struct.unpack(">H", data[payload + 8:payload + 10])[0]
        return 28 + {1: 16, 2: 36}.get(version, 0)
    return None


def walk(data, start, end, depth, parent, out):
    pos = start
    while pos + 8 <= end:
        size, box_type = struct.unpack(">I4s", data[pos:pos + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            header = 16
        elif size == 0:
            size = end - pos
        if box_type == b"uuid":
            header += 16
        if size < header or pos + size > end:
            out.append("%d malformed %d %d" % (depth, pos, end - pos))
            return
        out.append("%d %s %d %d" % (depth, box_type.hex(), pos, size))
        offset = child_offset(data, box_type, pos + header, parent)
        if offset is not None and header + offset <= size:
            walk(data, pos + header + offset, pos + size, depth + 1, box_type, out)
        pos += size


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    out = []
    walk(data, 0, len(data), 1, b"", out)
    print("\n".join(out))


if __name__ == "__main__":
    main()
