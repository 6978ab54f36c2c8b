#!/usr/bin/python3
"""The daemon's picture commands on BMP files whose headers claim sides near 2^31 (a few
dozen bytes that say width x height x depth is beyond 64 bits), while a recording runs:
every command gives its usual failure, the files are left as they were, the daemon keeps
serving and the recording goes on to a sound file.

Run as: e2e_header_sizes.py   (VEXA_ROOT and VEXA_BIN set by the test runner).
"""
import os
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "daemon"))
from e2e_camera import raw_command  # noqa: E402
from e2e_daemon import ROOT, check  # noqa: E402
from e2e_session import log_lines, probe_file, send, start_daemon, wait_log  # noqa: E402

LOAD_BMP = "int LoadBMP(const char*, unsigned char**, int)"
CREATED = "==>> The file creation is success for MP4(H264/AAC) recoding"
CLOSED = "--> Finish MP4 Close()"


def bmp(width, height, bpp, pixels):
    """A BMP file: the two headers (pixels right behind them), then the pixel bytes."""
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bpp, 0, len(pixels), 0, 0, 0, 0)
    return b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54) + info + pixels


def put(name, data):
    path = os.path.join(ROOT, "pictures", name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def content(path):
    with open(path, "rb") as f:
        return f.read()


def video_units():
    return sum(1 for line in log_lines() if line.startswith(("SendToSocket(ftype:1",
                                                             "SendToSocket(ftype:2")))


def wait_units(count):
    end = time.monotonic() + 60  # a hang guard only
    while video_units() < count:
        check(time.monotonic() < end, "the recording stopped at %d of %d units:\n%s"
              % (video_units(), count, "\n".join(log_lines()[-30:])))
        time.sleep(0.05)


def main():
    os.makedirs(os.path.join(ROOT, "pictures"))
    # Rows x stride beyond 64 bits: 2^31 rows of 2^33 - 4 bytes, and a find of the fuzzer's
    # (1550974981 columns of 24 bits, 2147425267 rows).
    wide32 = put("wide32.bmp", bmp(0x7FFFFFFF, -0x80000000, 32, bytes(range(64))))
    wide24 = put("wide24.bmp", bmp(0x5C720005, 0x7FFF1BF3, 24, bytes(range(64))))
    good = put("good.bmp", bmp(16, 12, 32, bytes(range(256)) * 3))
    hostile = {p: content(p) for p in (wide32, wide24, good)}

    d = start_daemon(".4", 30)
    try:
        send("ENC=,log=1000000")  # a line per unit handed on, so the recording can be seen
        send("ENC=on+during.mp4")
        wait_log(CREATED)
        wait_units(5)  # frames recorded before the commands

        replies = []
        for wide in (wide32, wide24):
            replies += [
                ("bmp_f=8,8,4,4,2,2,12,1,0,%s,%s" % (good, wide), b"FindImageFunc:0 OK\n\0"),
                ("bmp_f=8,8,4,4,2,2,12,1,0,%s,%s" % (wide, good), b"FindImageFunc:0 OK\n\0"),
                ("bmp_f=2,0,2,2,2,2,6,1,0,%s,%s,%s" % (wide, wide, os.path.join(ROOT, "dbg")),
                 b"FindImageFunc:0 OK\n\0"),
                ("bmp_m=0,0,0,0,0,0,%s,%s" % (wide, good), b"Merge BMP Fail\n\0"),
                ("bmp_m=0,0,0,0,0,0,%s,%s" % (good, wide), b"Merge BMP Fail\n\0"),
                ("still=%s" % wide, b""),
            ]
        replies += [("bmp_c=2147483647,-2147483647,%s" % os.path.join(ROOT, "c.bmp"),
                     b"Create BMP Fail\n\0"),
                    ("bmp_c=2147483647,-2147483648,%s" % os.path.join(ROOT, "c.bmp"),
                     b"Create BMP Fail\n\0")]
        for text, want in replies:
            got = raw_command(text)
            check(got == want, "%s: %r, want %r" % (text, got, want))
            check(d.proc.poll() is None, "the daemon ended after %s:\n%s" % (text, d.text()))
        # Refused before anything is allocated or read, in these words.
        for wide, size in ((wide32, "2147483647x-2147483648"), (wide24, "1550974981x2147425267")):
            d.wait_for("%s => Error : BMP size %s\n" % (LOAD_BMP, size), timeout=30)
            d.wait_for("VEXA Load Failure! Still BMP:%s\n" % wide, timeout=30)
        check("VEXA Load Still BMP:" not in d.text(), "a still was taken:\n" + d.text())
        for path, before in hostile.items():
            check(content(path) == before, "%s changed" % path)
        check(not os.path.exists(os.path.join(ROOT, "c.bmp")), "bmp_c= made a file")
        for name in os.listdir(ROOT):
            check(not name.startswith("dbg"), "debug picture %s written" % name)

        # Still serving, and still recording: more frames are handed on after the commands.
        made = os.path.join(ROOT, "made.bmp")
        check(raw_command("bmp_c=4,4,%s" % made) == b"Create BMP OK\n\0", "bmp_c= after")
        check(content(made) == bmp(4, 4, 32, b"\0\0\0\xff" * 16), "the picture made after")
        units = video_units()
        wait_units(units + 10)
        send("ENC=off")
        wait_log(CLOSED, timeout=30)
        check(d.stop() == 0, "daemon status")
    finally:
        d.kill()

    streams, err = probe_file(os.path.join(ROOT, "during.mp4"))
    check(not err.strip(), "ffprobe complained: %s" % err)
    v = streams.get("video", {})
    check(v.get("codec_name") == "h264" and (v.get("width"), v.get("height")) == (640, 480),
          "video %s" % v)
    check(int(v["nb_frames"]) > units, "%s frames recorded, %d before the last command"
          % (v["nb_frames"], units))
    print("ok: %d commands refused during a recording of %s frames" % (len(replies),
                                                                        v["nb_frames"]))


if __name__ == "__main__":
    os.chdir(ROOT)  # recordings are made in the daemon's working directory
    main()
