"""Bad file arguments of boxlet-tool (run by tests/bad_args.py): every command refuses what
is no MP4 or is cut short, the writing ones also an output they cannot make, and set-tag a
cover that is no whole picture.

WRITE: the commands that write (set-tag, optimize); READ: those that only read. The sound
file is a short AAC recording that ffmpeg makes once per run, its movie box last; the cut
form ends a little inside the movie box.
"""
import atexit
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mp4_layout  # noqa: E402

_HERE = tempfile.mkdtemp(prefix="boxlet-bad-args-")
atexit.register(shutil.rmtree, _HERE, True)
_SOUND = os.path.join(_HERE, "sound.m4a")
subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=8000", "-t", "0.5", "-c:a", "aac", "-b:a",
                "16k", _SOUND], check=True)


def _movie_box_start(data):
    for box in mp4_layout.walk(data, 0, len(data)):
        if box.type == "moov":
            return box.start
    raise AssertionError("no movie box in the sound file")


_DATA = open(_SOUND, "rb").read()
# Cut a little inside the movie box, which comes last.
_CUT = (_movie_box_start(_DATA) + 40) / len(_DATA)


def _png():
    def chunk(kind, payload):
        return (struct.pack(">I", len(payload)) + kind + payload +
                struct.pack(">I", zlib.crc32(kind + payload)))
    rows = b"".join(b"\0" + b"\x80\x20\x20" * 4 for _ in range(4))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def sound(path):
    shutil.copy(_SOUND, path)


def picture(path):
    open(path, "wb").write(_png())


MP4_CAUSES = {"empty": "no movie box", "random": "no movie box", "cut": "movie box cut short"}
NO_PICTURE = "not a JPEG, PNG or BMP"

WRITE = [
    Command("set-tag", ["set-tag", "{FILE}", "name", "Bad args"], inputs={"FILE": sound},
            causes=MP4_CAUSES, cut=_CUT),
    # optimize IN IN is the in-place form, not a refusal (nor is OUT a symlink to IN); a hard
    # link of IN is refused. The result holds the time of the rewrite (the movie header's
    # modification time), so two runs a second apart differ.
    Command("optimize", ["optimize", "{IN}", "{OUT}"], inputs={"IN": sound}, outputs=("OUT",),
            causes=MP4_CAUSES, cut=_CUT, seeks=("OUT",), stamped=("OUT",),
            skip=("input", "input_link")),
    Command("optimize in place", ["optimize", "{FILE}"], inputs={"FILE": sound},
            causes=MP4_CAUSES, cut=_CUT),
    Command("set-tag cover", ["set-tag", "{FILE}", "cover", "{PIC}"],
            inputs={"FILE": sound, "PIC": picture}, cut=_CUT,
            causes=MP4_CAUSES | {("PIC", kind): NO_PICTURE for kind in ("empty", "random", "cut")}),
]
READ = [
    Command("info", ["info", "{FILE}"], inputs={"FILE": sound}, causes=MP4_CAUSES, cut=_CUT,
            prints=True),
    Command("dump", ["dump", "{FILE}"], inputs={"FILE": sound}, causes=MP4_CAUSES, cut=_CUT,
            prints=True),
    Command("tags", ["tags", "{FILE}"], inputs={"FILE": sound}, causes=MP4_CAUSES, cut=_CUT,
            prints=True),
    Command("samples", ["samples", "{FILE}", "1"], inputs={"FILE": sound}, causes=MP4_CAUSES,
            cut=_CUT, prints=True),
]

PROGRAMS = [Program("boxlet-tool", WRITE + READ)]
