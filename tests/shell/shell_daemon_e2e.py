#!/usr/bin/python3
"""quibshellcmd against the real daemon on the simulated appliance.

The real vexactl is both the daemon (started here under the fresh appliance root) and the
command client that quibshellcmd starts from $VEXA_ROOT/data/misc/vexactl. Every still=
command of the sequence must reach the daemon, which loads each picture, in order.
"""
import os
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from e2e_common import accepts  # noqa: E402

ROOT = os.environ["VEXA_ROOT"]
BIN = os.environ["VEXA_BIN"]
MISC = os.path.join(ROOT, "data/misc")


def check(cond, msg):
    if not cond:
        print("FAIL:", msg)
        sys.exit(1)


def write_bmp(path, width, height, shade):
    """A 24-bit uncompressed Windows BMP, bottom-up, one flat colour."""
    row = bytes([shade, 255 - shade, 128]) * width
    row += b"\0" * ((4 - len(row) % 4) % 4)
    pixels = row * height
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + pixels)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except FileNotFoundError:
        return ""


def wait_for(cond, what, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.02)
    check(False, "timed out waiting for " + what)


def main():
    os.makedirs(os.path.join(ROOT, "system/bin"), exist_ok=True)
    os.makedirs(MISC, exist_ok=True)
    os.symlink("/bin/sh", os.path.join(ROOT, "system/bin/sh"))
    shutil.copy(os.path.join(BIN, "vexactl"), os.path.join(MISC, "vexactl"))
    names = ["logo.bmp"] + ["logo%d.bmp" % i for i in range(1, 5)]
    for i, name in enumerate(names):
        write_bmp(os.path.join(MISC, name), 64, 48, 40 * i)

    out = open(os.path.join(ROOT, "daemon.out"), "wb")
    daemon = subprocess.Popen([os.path.join(BIN, "vexactl")], stdout=out, stderr=subprocess.STDOUT)
    try:
        wait_for(lambda: "--> Wait Exit Signal" in read(os.path.join(ROOT, "daemon.out")),
                 "the daemon", 60)
        wait_for(lambda: accepts(os.path.join(ROOT, "dev/socket/vexa")), "the control server", 60)
        env = dict(os.environ, VEXA_SLEEP_SCALE="0.02")
        run = subprocess.run([os.path.join(BIN, "quibshellcmd")], env=env, capture_output=True,
                             timeout=120)
        check(run.returncode == 1, "quibshellcmd status %d: %r" % (run.returncode, run.stdout))

        order = ["logo.bmp"] + [["logo4.bmp", "logo1.bmp", "logo2.bmp", "logo3.bmp"][i % 4]
                                for i in range(1, 20)]
        expected = [os.path.join(MISC, n) for n in order]
        console = read(os.path.join(ROOT, "daemon.out"))
        loads = [line[len("VEXA Load Still BMP:"):] for line in console.splitlines()
                 if line.startswith("VEXA Load Still BMP:")]
        check(loads == expected, "still loads on the daemon console:\n%s" % console)
        check("VEXA Load Failure!" not in console, "a still failed to load:\n%s" % console)
        check(console.rfind("VEXA Off Still") > console.rfind("VEXA Load Still BMP:"),
              "still=off did not come last:\n%s" % console)
    finally:
        subprocess.run([os.path.join(BIN, "vexactl"), "close"], capture_output=True, timeout=60)
        try:
            daemon.wait(15)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
        out.close()
    print("ok: quibshellcmd against the daemon")


if __name__ == "__main__":
    main()
