#!/usr/bin/python3
"""The daemon's picture commands end to end: the real vexactl daemon and client under a
fresh appliance root, with pictures made and checked by Pillow.

Run as: e2e_picture_commands.py CASE   (VEXA_ROOT and VEXA_BIN set by the test runner).
"""
import os
import random
import subprocess
import sys
import time

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from e2e_common import accepts  # noqa: E402

ROOT = os.environ["VEXA_ROOT"]
VEXACTL = os.path.join(os.environ["VEXA_BIN"], "vexactl")
WORK = os.path.join(ROOT, "pictures")


def check(cond, msg):
    if not cond:
        raise AssertionError(msg)


# How long a wait for what the daemon does at once may last: a hang guard only, generous
# for a loaded machine and the sanitizers, never what a case checks.
HANG = 60


class Daemon:
    def __init__(self):
        self.out_path = os.path.join(ROOT, "daemon.out")
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([VEXACTL], stdout=self.out, stderr=subprocess.STDOUT)
        self.wait_for("--> Wait Exit Signal")
        end = time.monotonic() + HANG
        while not accepts(os.path.join(ROOT, "dev/socket/vexa")):
            check(time.monotonic() < end and self.proc.poll() is None,
                  "control server never accepted:\n" + self.text())
            time.sleep(0.02)

    def text(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("latin-1")

    def wait_for(self, needle, timeout=HANG):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if needle in self.text():
                return
            check(self.proc.poll() is None, "daemon ended before %r:\n%s" % (needle, self.text()))
            time.sleep(0.02)
        raise AssertionError("no %r within %ss:\n%s" % (needle, timeout, self.text()))

    def stop(self):
        if self.proc.poll() is None:
            subprocess.run([VEXACTL, "close"], capture_output=True, timeout=HANG)
            try:
                self.proc.wait(timeout=HANG)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


def command(text):
    """Sends one command; returns the client's standard output."""
    r = subprocess.run([VEXACTL, text], capture_output=True, timeout=60)
    check(r.returncode == 104, "%s: client status %d, %r" % (text, r.returncode, r.stderr))
    return r.stdout.decode("latin-1")


def path(name):
    return os.path.join(WORK, name)


def texture(w, h, cells, seed):
    """Cells of 16 x 16 with their own level and noise; the cells listed get well separated
    levels and amplitudes, so that their block ranks survive a brightness change."""
    rng = random.Random(seed)
    levels = list(range(16))
    amps = list(range(16))
    rng.shuffle(levels)
    rng.shuffle(amps)
    cell = {}
    for k, c in enumerate(cells):
        cell[c] = (40 + 10 * levels[k], 2 + 2 * amps[k])
    im = Image.new("RGB", (w, h))
    px = im.load()
    for cy in range((h + 15) // 16):
        for cx in range((w + 15) // 16):
            level, amp = cell.get((cx, cy), (20 + rng.randrange(200), rng.randrange(30)))
            for y in range(cy * 16, min(h, cy * 16 + 16)):
                for x in range(cx * 16, min(w, cx * 16 + 16)):
                    v = level + (rng.randrange(2 * amp + 1) - amp if amp else 0)
                    px[x, y] = tuple(min(255, max(0, v + d)) for d in (6, 0, -6))
    return im


# ---- cases -------------------------------------------------------------------------------

def case_create(d):
    target = path("made.bmp")
    check(command("bmp_c=64,48,%s" % target) == "Create BMP OK\n", "bmp_c= reply")
    d.wait_for("BMP Create Event [64,48][%s]" % target)
    check(os.path.getsize(target) == 54 + 64 * 48 * 4, "size %d" % os.path.getsize(target))
    with Image.open(target) as im:
        check(im.size == (64, 48), "Pillow size %r" % (im.size,))
        check(im.convert("RGB").getextrema() == ((0, 0), (0, 0), (0, 0)), "not black")
    # Commas belong to the path.
    odd = path("a,b.bmp")
    check(command("bmp_c=2,3,%s" % odd) == "Create BMP OK\n", "comma path")
    check(os.path.getsize(odd) == 54 + 2 * 3 * 4, "comma path size")
    check(command("bmp_c=4,4,%s" % path("none/x.bmp")) == "Create BMP Fail\n", "bad dir")
    # A full disk is a failure, not a picture.
    check(command("bmp_c=64,48,/dev/full") == "Create BMP Fail\n", "full disk")


def case_merge(d):
    target = path("canvas.bmp")
    check(command("bmp_c=40,30,%s" % target) == "Create BMP OK\n", "canvas")
    src = Image.new("RGBA", (10, 8))
    for y in range(8):
        for x in range(10):
            src.putpixel((x, y), (250, 20 * x, 30 * y, 255))
    src.save(path("src.bmp"))
    # Stored rows count from the bottom: source stored rows 2..4 (image rows 5..3) land on
    # canvas stored rows 6..8 (image rows 23..21); columns 1..4 on 12..15.
    reply = command("bmp_m=12,6,1,2,4,3,%s,%s" % (target, path("src.bmp")))
    check(reply == "Merge BMP OK\n", "bmp_m= reply %r" % reply)
    d.wait_for("BMP Merge Event [12,6][1,2][4,3][%s,%s]" % (target, path("src.bmp")))
    with Image.open(target) as im:
        rgb = im.convert("RGB")
        for y in range(30):
            for x in range(40):
                inside = 12 <= x < 16 and 21 <= y <= 23
                want = (250, 20 * (x - 11), 30 * (5 - (23 - y))) if inside else (0, 0, 0)
                check(rgb.getpixel((x, y)) == want,
                      "at %d,%d: %r, want %r" % (x, y, rgb.getpixel((x, y)), want))
    check(os.path.getsize(target) == 54 + 40 * 30 * 4, "size changed")
    # Pictures of different depths are refused; so is a rectangle outside the canvas.
    Image.new("RGB", (10, 8), (1, 2, 3)).save(path("src24.bmp"))
    check(command("bmp_m=0,0,0,0,0,0,%s,%s" % (target, path("src24.bmp"))) == "Merge BMP Fail\n",
          "depths differ")
    check(command("bmp_m=40,0,0,0,0,0,%s,%s" % (target, path("src.bmp"))) == "Merge BMP Fail\n",
          "outside")
    d.wait_for("Merge condition Error 40,0,8 ")


def case_find(d):
    # Template: the texture; image: its crop at columns 24.., rows 40..; Pillow writes rows
    # bottom-up, so in stored rows the image begins 240 - 192 - 40 = 8 rows up.
    cells = [(cx, cy) for cx in range(6, 10) for cy in range(6, 10)]
    pic = texture(320, 240, cells, 4)
    pic.save(path("t.bmp"))
    crop = pic.crop((24, 40, 24 + 256, 40 + 192))
    crop.save(path("i.bmp"))
    # Region at column 96, stored row 80 (image rows 96..159); skip 8.
    want = ((80 - 8 - 8) << 16) | (96 - 24 - 8)
    reply = command("bmp_f=96,80,16,16,4,4,128,4,8,%s,%s" % (path("t.bmp"), path("i.bmp")))
    check(reply == "FindImageFunc:%d OK\n" % want, "bmp_f= reply %r, want %d" % (reply, want))
    d.wait_for("BMP FindImageFunc Event [96,80][16,16][4,4][128,4,8][%s,%s]"
               % (path("t.bmp"), path("i.bmp")))
    # Brighter and flatter, with debug pictures named by the third file.
    crop.point(lambda v: min(255, int(v * 0.75 + 40.5))).save(path("j.bmp"))
    prefix = path("dbg")
    reply = command("bmp_f=96,80,16,16,4,4,128,4,8,%s,%s,%s" % (path("t.bmp"), path("j.bmp"),
                                                               prefix))
    check(reply == "FindImageFunc:%d OK\n" % want, "changed: %r" % reply)
    for name in ("dbg_[96 x 80].BMP", "dbg_(72 x 72).BMP"):
        with Image.open(path(name)) as im:
            check(im.size == (64, 64), "%s size %r" % (name, im.size))
    # Nothing to search in: 0.
    check(command("bmp_f=96,80,16,16,4,4,128,4,8,%s,%s" % (path("t.bmp"), path("none.bmp")))
          == "FindImageFunc:0 OK\n", "missing image")
    # An image that opens but cannot be read (a folder: EISDIR) has no position to give.
    folder = path("folder")
    os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, "x"), "wb").close()  # a size of its own on every file system
    reply = command("bmp_f=96,80,16,16,4,4,128,4,8,%s,%s" % (path("t.bmp"), folder))
    check(reply == "FindImageFunc Parameter Error\n", "unreadable image: %r" % reply)
    d.wait_for("BMP FindImageFunc Failed: %s\n" % os.strerror(21))


def case_still(d):
    good = path("still.bmp")
    Image.new("RGB", (32, 24), (9, 8, 7)).save(good)
    command("still=%s" % good)
    d.wait_for("VEXA Load Still BMP:%s\n" % good)
    bad = path("grey.bmp")
    Image.new("L", (32, 24), 9).save(bad)
    command("still=%s" % bad)
    d.wait_for("int LoadBMP(const char*, unsigned char**, int) => Error : unknown BMP format\n"
               "VEXA Load Failure! Still BMP:%s\n" % bad)
    huge = path("huge.bmp")
    with open(huge, "wb") as f:  # a header claiming 60000 x 60000 pixels, and no pixels
        f.write(b"BM" + bytes(8) + (54).to_bytes(4, "little") + (40).to_bytes(4, "little")
                + (60000).to_bytes(4, "little") + (60000).to_bytes(4, "little")
                + (1).to_bytes(2, "little") + (32).to_bytes(2, "little") + bytes(24))
    command("still=%s" % huge)
    d.wait_for("VEXA Load Failure! Still BMP:%s\n" % huge)
    # Pixels cut short are no picture.
    cut = path("cut.bmp")
    Image.new("RGB", (32, 24), (1, 2, 3)).save(cut)
    size = os.path.getsize(cut)
    os.truncate(cut, size - 100)
    command("still=%s" % cut)
    d.wait_for("int LoadBMP(const char*, unsigned char**, int) => Error : BMP Data Read(0): "
               "cut short at byte %d of %d\n"
               "VEXA Load Failure! Still BMP:%s\n" % (size - 100, size, cut))
    command("still=off")
    d.wait_for("VEXA Off Still")


def case_parse_errors(d):
    for text, reply in [("bmp_c=64", "Create BMP Parese Error\n"),
                        ("bmp_c=64,48", "Create BMP Parese Error\n"),
                        ("bmp_m=1,2,3,4,5,6,only_target", "Merge BMP Parese Error\n"),
                        ("bmp_m=", "Merge BMP Parese Error\n"),
                        ("bmp_f=1,2,3,4,5,6,7,8,9,a.bmp", "FindImageFunc Parameter Error\n"),
                        ("bmp_f=", "FindImageFunc Parameter Error\n")]:
        got = command(text)
        check(got == reply, "%s: %r" % (text, got))


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    os.makedirs(WORK, exist_ok=True)
    daemon = Daemon()
    try:
        CASES[sys.argv[1]](daemon)
    finally:
        daemon.stop()
    print("ok:", sys.argv[1])
