#!/usr/bin/python3
"""imaging_tool's arguments beyond the bad file forms of bad_args_cases.py: numbers that are
not numbers or out of range, a merge that fails leaving its file as it was, the size a buffer
input needs, and every buffer command on inputs of exactly that size (in the sanitizer build
a read past them ends the run)."""
import errno
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from e2e_common import ScratchCase, as_user, lonely_uid  # noqa: E402

TOOL = os.path.join(os.environ.get("VEXA_BIN", "build/dev/bin"), "imaging_tool")


def emulated(program):
    """True when the program is a launcher that runs it under an emulator (a cross build)."""
    with open(program, "rb") as f:
        return f.read(2) == b"#!"


def bmp_header(width, height, bpp, pixel_bytes):
    return struct.pack("<2sIHHIIiiHHIIiiII", b"BM", 54 + pixel_bytes, 0, 0, 54, 40, width,
                       height, 1, bpp, 0, pixel_bytes, 0, 0, 0, 0)


def bmp_bytes(width, height, bpp, seed=1):
    stride = (width * bpp // 8 + 3) & ~3
    pixels = bytes((i * 7 + seed * 13) & 0xFF for i in range(stride * abs(height)))
    return bmp_header(width, height, bpp, len(pixels)) + pixels


def planar(w, h):
    W = (w + 1) & ~1
    return W * abs(h) + W * ((abs(h) + 1) // 2)


def packed(w, h, bpp):
    return ((abs(bpp) // 8 * w + 3) & ~3) * abs(h)


def nv12(w, h):
    W = (w + 1) & ~1
    chroma_at = (w * h + 0xFFFF) & ~0xFFFF
    return max(W * h, chroma_at + W * ((h + 1) // 2))


def yuy2(w, h, extra):
    return (((2 * w + 3) & ~3) + extra) * abs(h)


class Tool(ScratchCase):
    def put(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def run_tool(self, *args, user=None):
        return subprocess.run([TOOL] + [str(a) for a in args], capture_output=True, text=True,
                              timeout=120, preexec_fn=as_user(user))

    def refused(self, done, status, line):
        """The run ended with `status` and this one line on standard error."""
        self.assertEqual(status, done.returncode, done.stderr)
        self.assertEqual(line + "\n", done.stderr)

    def names(self):
        return sorted(os.listdir(self.dir))


class Numbers(Tool):
    def test_bad_numbers_are_usage_errors(self):
        raw = self.put("in.raw", bytes(64 * 48 * 4))
        out = self.path("out")
        cases = [
            (("save", raw, "64x", 48, out), 'WIDTH: "64x" is not a whole number'),
            (("save", raw, "", 48, out), 'WIDTH: "" is not a whole number'),
            (("save", raw, " 64", 48, out), 'WIDTH: " 64" is not a whole number'),
            (("save", raw, 0, 48, out), "WIDTH: 0 is out of range, 1 to 2147483647"),
            (("save", raw, 64, 0, out),
             "HEIGHT: 0 is out of range, -2147483647 to 2147483647 but not 0"),
            (("save", raw, 2147483647, 2147483647, out),
             "2147483647x2147483647: too large a picture"),
            (("snapshot", raw, 64, -48, out), "HEIGHT: -48 is out of range, 1 to 2147483647"),
            # CreateBMP writes no colour table and whole bytes a pixel: 1, 8 and 13 bits make
            # files no reader opens.
            (("create", out, 64, 48, 1), "BPP: 1 is not 24 or 32"),
            (("create", out, 64, 48, 8), "BPP: 8 is not 24 or 32"),
            (("create", out, 64, 48, 13), "BPP: 13 is not 24 or 32"),
            (("create", out, 64, 48, 16), "BPP: 16 is not 24 or 32"),
            (("create", out, 64, 48, 33), "BPP: 33 is not 24 or 32"),
            (("create", out, 64, "99999999999999999999", 32),
             'HEIGHT: "99999999999999999999" is not a whole number'),
            (("to-rgb", raw, 64, 48, 16, 0, out), "BPP: 16 is not 24 or 32"),
            (("to-rgb", raw, 64, 48, 32, 256, out), "TYPE: 256 is out of range, 0 to 255"),
            (("to-yuv", raw, 64, 48, 16, 0, out), "BPP: 16 is not 24, 32, -24 or -32"),
            (("yuy2", raw, 64, 48, 0, -1, 0, out), "EXTRA: -1 is out of range, 0 to 2147483647"),
            (("merge", raw, "1.5", 0, raw, 0, 0, 0, 0), 'DX: "1.5" is not a whole number'),
            (("find", raw, 1, 1, 8, 8, raw, 2, 2, 4, 1, 2147483648),
             "SKIP: 2147483648 is out of range, -2147483648 to 2147483647"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                self.refused(self.run_tool(*args), 2, "imaging_tool: " + line)
                self.assertEqual(["in.raw"], self.names())

    def test_a_picture_past_the_file_size_field(self):
        # CreateBMP's limit: the 32-bit file size field holds 54 + the pixel bytes.
        out = self.path("out.bmp")
        cases = [
            ((100000, 100000, 32),
             "100000x100000 at 32 bits needs 40000000000 pixel bytes, more than the "
             "4294967241 a BMP file can hold"),
            ((32768, -32768, 32),
             "32768x32768 at 32 bits needs 4294967296 pixel bytes, more than the "
             "4294967241 a BMP file can hold"),
            ((2147483647, 2147483647, 32),
             "2147483647x2147483647 at 32 bits needs more pixel bytes than the 4294967241 a "
             "BMP file can hold"),
        ]
        for args, cause in cases:
            with self.subTest(args=args):
                self.refused(self.run_tool("create", out, *args), 1,
                             "imaging_tool: %s: %s" % (out, cause))
                self.assertEqual([], self.names())

    def test_usage(self):
        done = self.run_tool("--help")
        self.assertEqual(0, done.returncode)
        self.assertTrue(done.stdout.startswith("usage: imaging_tool load IN.bmp OUT.raw\n"))
        self.assertEqual("", done.stderr)
        for args in ((), ("save", "a", "b"), ("frob",), ("tables", "x")):
            with self.subTest(args=args):
                done = self.run_tool(*args)
                self.assertEqual(2, done.returncode)
                self.assertEqual(done.stdout, "")
                self.assertTrue(done.stderr.startswith("usage: imaging_tool load"))


class InPlace(Tool):
    """merge changes its target in place: a refused or failed merge leaves it as it was."""

    def check_left(self, args, status, line, user=None):
        before = {n: open(self.path(n), "rb").read() for n in self.names()}
        self.refused(self.run_tool(*args, user=user), status, "imaging_tool: " + line)
        self.assertEqual(sorted(before), self.names())
        for n, data in before.items():
            self.assertEqual(data, open(self.path(n), "rb").read(), n)

    def test_refused_merges_leave_the_target(self):
        dst = self.put("dst.bmp", bmp_bytes(64, 48, 24, 1))
        src = self.put("src.bmp", bmp_bytes(16, 8, 24, 2))
        deep = self.put("deep.bmp", bmp_bytes(16, 8, 32, 3))
        self.check_left(("merge", dst, 100, 100, src, 0, 0, 0, 0), 1,
                        dst + ": nothing merged, the file is as it was")
        self.check_left(("merge", dst, 0, 0, deep, 0, 0, 0, 0), 1,
                        deep + ": 32 bits per pixel, " + dst + " has 24")
        self.check_left(("merge", dst, 0, 0, dst[:-4] + ".no", 0, 0, 0, 0), 1,
                        dst[:-4] + ".no: No such file or directory")

    def test_a_target_that_cannot_be_written(self):
        user = None
        if os.geteuid() == 0:
            # Root writes any file: the run takes a user of its own, in a folder it can reach
            # (the appliance root is root's alone).
            shutil.rmtree(self.dir)
            self.dir = tempfile.mkdtemp()
            os.chmod(self.dir, 0o1777)
            user = lonely_uid()
        dst = self.put("dst.bmp", bmp_bytes(64, 48, 24, 1))
        src = self.put("src.bmp", bmp_bytes(16, 8, 24, 2))
        os.chmod(dst, 0o444)
        os.chmod(src, 0o444)
        self.check_left(("merge", dst, 0, 0, src, 0, 0, 0, 0), 1, dst + ": Permission denied",
                        user=user)

    @unittest.skipUnless(shutil.which("strace") and not emulated(TOOL),
                         "needs strace and a native build")
    def test_a_copy_that_cannot_be_written_gives_its_cause(self):
        # The working copy is written whole (one write: a 16 x 8 picture), then the merge's
        # first row write fails, as on a copy-on-write file system out of room.
        dst = self.put("dst.bmp", bmp_bytes(16, 8, 24, 1))
        src = self.put("src.bmp", bmp_bytes(8, 4, 24, 2))
        before = open(dst, "rb").read()
        # A sanitizer build's leak checker cannot run under strace.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") +
                   ":detect_leaks=0")
        done = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=write",
                               "-e", "inject=write:error=ENOSPC:when=2", TOOL, "merge", dst, "1",
                               "1", src, "0", "0", "0", "0"], capture_output=True, text=True,
                              timeout=120, env=env)
        self.refused(done, 1, "imaging_tool: %s: %s; the file is as it was"
                     % (dst, os.strerror(errno.ENOSPC)))
        self.assertNotIn("Merge condition Error", done.stdout)
        self.assertIn(") Copy Error: %s\n" % os.strerror(errno.ENOSPC), done.stdout)
        self.assertEqual(before, open(dst, "rb").read())
        self.assertEqual(["dst.bmp", "src.bmp"], self.names())

    def test_a_merge_replaces_the_target_whole(self):
        dst = self.put("dst.bmp", bmp_bytes(8, 4, 24, 1))
        src = self.put("src.bmp", bmp_bytes(8, 4, 24, 2))
        os.chmod(dst, 0o640)
        done = self.run_tool("merge", dst, 2, 1, src, 0, 0, 3, 2)
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertEqual(["dst.bmp", "src.bmp"], self.names())
        self.assertEqual(0o640, os.stat(dst).st_mode & 0o777)
        want = bytearray(bmp_bytes(8, 4, 24, 1))
        got = open(dst, "rb").read()
        source = bmp_bytes(8, 4, 24, 2)
        for r in range(2):
            at = 54 + (1 + r) * 24 + 2 * 3
            want[at:at + 9] = source[54 + r * 24:54 + r * 24 + 9]
        self.assertEqual(bytes(want), got)


    def test_a_picture_merged_into_itself(self):
        # Rows are copied one after the other, so the second copied row is the first one
        # already moved: the same bytes as a merge in place.
        dst = self.put("dst.bmp", bmp_bytes(8, 4, 24, 1))
        done = self.run_tool("merge", dst, 1, 1, dst, 0, 0, 0, 0)
        self.assertEqual(0, done.returncode, done.stderr)
        want = bytearray(bmp_bytes(8, 4, 24, 1))
        for r in range(3):
            row = bytes(want[54 + r * 24:54 + r * 24 + 21])
            at = 54 + (r + 1) * 24 + 3
            want[at:at + 21] = row
        self.assertEqual(bytes(want), open(dst, "rb").read())
        self.assertEqual(["dst.bmp"], self.names())


class StandardOutput(Tool):
    """An output that is standard output, by any name, holds the output's bytes alone: the
    library's console lines go to standard error."""

    def test_every_name_of_standard_output(self):
        bmp = self.put("in.bmp", bmp_bytes(8, 4, 24, 3))
        want_path = self.path("want.raw")
        done = self.run_tool("load", bmp, want_path)
        self.assertEqual(0, done.returncode, done.stderr)
        want = open(want_path, "rb").read()
        console = "int LoadBMP(const char*, unsigned char**, int) => BMP fie convert2 ok!!!!!"
        self.assertIn(console, done.stdout)
        for name in ("/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"):
            for into in ("pipe", "file"):
                with self.subTest(name=name, into=into):
                    target = self.path("stdout.raw")
                    with open(target, "wb") as f:
                        done = subprocess.run([TOOL, "load", bmp, name], timeout=120,
                                              stdout=subprocess.PIPE if into == "pipe" else f,
                                              stderr=subprocess.PIPE)
                    got = done.stdout if into == "pipe" else open(target, "rb").read()
                    self.assertEqual(0, done.returncode, done.stderr)
                    self.assertEqual(want, got)
                    self.assertIn(console, done.stderr.decode())
                    os.unlink(target)


class Sizes(Tool):
    def test_a_short_buffer_names_its_size(self):
        short = self.put("short", bytes(3000))
        out = self.path("out")
        cases = [
            (("yuy2", short, 64, 48, 0, 0, 0, out), "is 3000 bytes, 64x48 needs 6144"),
            (("yuy2", short, 64, 48, 0, 4, 0, out),
             "is 3000 bytes, 64x48 with 4 extra bytes a row needs 6336"),
            (("to-rgb", short, 64, -48, 24, 0, out), "is 3000 bytes, 64x48 needs 4608"),
            (("to-yuv", short, 33, 23, -32, 0, out), "is 3000 bytes, 33x23 at 32 bits needs 3036"),
            (("save", short, 5, 151, out), "is 3000 bytes, 5x151 needs 3020"),
            (("snapshot", short, 7, 3, out), "is 3000 bytes, 7x3 needs 65552"),
        ]
        for args, cause in cases:
            with self.subTest(args=args):
                self.refused(self.run_tool(*args), 1, "imaging_tool: %s: %s" % (short, cause))
                self.assertEqual(["short"], self.names())

    def test_bmp_inputs_taken_whole_or_refused(self):
        out = self.path("out")
        whole = bmp_bytes(5, 3, 24)
        cases = [
            ("sig", b"MB" + whole[2:], "not a BMP"),
            ("head", whole[:40], "cut short at byte 40 of 54 (the headers)"),
            ("deep", whole[:28] + b"\x10\x00" + whole[30:], "unknown BMP format"),
            ("wide", bmp_header(1281, 720, 32, 1281 * 720 * 4), "BMP size 1281x720"),
            ("cut", whole[:-1], "cut short at byte 101 of 102"),
        ]
        for name, data, cause in cases:
            with self.subTest(name=name):
                path = self.put(name, data)
                self.refused(self.run_tool("load", path, out), 1,
                             "imaging_tool: %s: %s" % (path, cause))
                self.assertFalse(os.path.exists(out))
        done = self.run_tool("load", self.put("whole", whole), out)
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertEqual(5 * 3 * 4, os.path.getsize(out))

    def test_bmp_past_64_bits_is_a_size(self):
        # Rows x stride and the data offset pass 64 bits: the size is refused, not a cut.
        header = bytearray(bmp_header(1 << 30, 0x7FFFFFFF, 32, 10))
        header[14:18] = struct.pack("<I", 0xFFFFFFFF)  # the info header's own size
        huge = self.put("huge", bytes(header) + bytes(10))
        src = self.put("src", bmp_bytes(5, 3, 24))
        for args in (("merge", huge, 0, 0, src, 0, 0, 1, 1),
                     ("merge", src, 0, 0, huge, 0, 0, 1, 1)):
            with self.subTest(args=args):
                self.refused(self.run_tool(*args), 1,
                             "imaging_tool: %s: BMP size 1073741824x2147483647" % huge)

    def test_inputs_of_exactly_the_size(self):
        out = self.path("out")
        for w, h in ((1, 1), (1, -3), (5, 3), (7, -5), (33, 17), (64, 48)):
            # (input size, arguments)
            runs = [(yuy2(w, h, 0), ("yuy2", w, h, order, 0, layout))
                    for order in range(4) for layout in range(4)]
            runs.append((yuy2(w, h, 3), ("yuy2", w, h, 0, 3, 0)))
            for bpp in (24, 32, -24, -32):
                runs.append((packed(w, h, bpp), ("to-yuv", w, h, bpp, abs(bpp) % 5)))
            for bpp in (24, 32):
                runs.append((planar(w, h), ("to-rgb", w, h, bpp, 1)))
            runs.append((w * abs(h) * 4, ("save", w, h)))
            if h > 0:
                runs.append((nv12(w, h), ("snapshot", w, h)))
            for size, args in runs:
                with self.subTest(args=args):
                    data = self.put("in", bytes((i * 31 + 7) & 0xFF for i in range(size)))
                    done = self.run_tool(args[0], data, *args[1:], out)
                    self.assertEqual(0, done.returncode, done.stderr)
                    self.assertTrue(os.path.isfile(out))
                    os.unlink(out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
