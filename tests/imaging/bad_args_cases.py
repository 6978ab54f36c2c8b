# Bad file arguments of imaging_tool (run by tests/bad_args.py, tests/bad_outputs.py and
# read_faults.py): every command that takes files, on sound 64 x 48 pictures made here.
# Every output, named as standard output, holds its bytes alone: the library's console lines
# go to standard error then.
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_e2e import bmp_bytes  # noqa: E402

W, H = 64, 48


def pattern(size, seed):
    return bytes((i * 7 + seed * 13) & 0xFF for i in range(size))


def writer(data):
    def make(path):
        with open(path, "wb") as f:
            f.write(data)
    return make


def bmp(bpp, seed):
    return writer(bmp_bytes(W, H, bpp, seed))


def argv(*words):
    return [str(w) for w in words]


def raw(size):
    return writer(pattern(size, 5))


def sized(needed, what="%dx%d" % (W, H)):
    """The causes of a buffer input that must hold `needed` bytes (cut keeps half)."""
    return {kind: "is %d bytes, %s needs %d" % (have, what, needed)
            for kind, have in (("empty", 0), ("random", 7), ("cut", needed // 2))}


# A 24-bit 64 x 48 file is 54 + 48 rows of 192 bytes; the cut form keeps 4635 of them.
BMP_CAUSES = {"empty": "not a BMP", "random": "not a BMP",
              "cut": "cut short at byte 4635 of 9270"}
PLANAR = W * H * 3 // 2
SNAPSHOT = 65536 + W * H // 2  # the chroma plane starts at the Y size rounded up to 64 KiB

PROGRAMS = [Program("imaging_tool", [
    Command("load", argv("load", "{bmp}", "{raw}"), inputs={"bmp": bmp(24, 1)}, outputs=["raw"],
            causes=BMP_CAUSES, alone=["raw"]),
    Command("save", argv("save", "{raw}", W, H, "{bmp}"), inputs={"raw": raw(W * H * 4)},
            outputs=["bmp"], causes=sized(W * H * 4), alone=["bmp"]),
    Command("snapshot", argv("snapshot", "{nv12}", W, H, "{bmp}"),
            inputs={"nv12": raw(SNAPSHOT)}, outputs=["bmp"], causes=sized(SNAPSHOT),
            alone=["bmp"]),
    Command("create", argv("create", "{bmp}", W, H, 32), outputs=["bmp"], alone=["bmp"]),
    Command("merge", argv("merge", "{dst}", 5, 3, "{src}", 1, 1, 16, 8),
            inputs={"dst": bmp(24, 2), "src": bmp(24, 3)}, causes=BMP_CAUSES),
    Command("find", argv("find", "{tmpl}", 8, 8, 8, 8, "{image}", 2, 2, 4, 1, 0),
            inputs={"tmpl": bmp(32, 4), "image": bmp(32, 5)}, prints=True,
            causes={"empty": "not a BMP", "random": "not a BMP",
                    "cut": "cut short at byte 6171 of 12342"}),
    Command("to-rgb", argv("to-rgb", "{yuv}", W, H, 32, 0, "{rgb}"),
            inputs={"yuv": raw(PLANAR)}, outputs=["rgb"], causes=sized(PLANAR), alone=["rgb"]),
    Command("to-yuv", argv("to-yuv", "{rgb}", W, H, 24, 3, "{yuv}"),
            inputs={"rgb": raw(W * H * 3)}, outputs=["yuv"],
            causes=sized(W * H * 3, "%dx%d at 24 bits" % (W, H)), alone=["yuv"]),
    Command("yuy2", argv("yuy2", "{yuy2}", W, H, 1, 0, 2, "{yuv}"),
            inputs={"yuy2": raw(W * H * 2)}, outputs=["yuv"], causes=sized(W * H * 2),
            alone=["yuv"]),
    Command("tables", argv("tables"), prints=True),
])]
