#!/usr/bin/python3
"""Soak of the camera thread: the real daemon at 1920x1080 and 60 frames a second under
repeated res=, CAM=, still= and bmp= commands. Every command is served; every snapshot is
of the selected camera at the capture size, and frames between two reopens never repeat or
go back; descriptors, mappings and memory do not grow; no device met a bad address.

Run as: soak_camera.py SECONDS   (VEXA_ROOT and VEXA_BIN set by the test runner).
"""
import difflib
import json
import os
import subprocess
import sys
import time

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_camera import read_stamp  # noqa: E402
from e2e_daemon import BIN, HANG, ROOT, Daemon, check, command  # noqa: E402

WORK = os.path.join(ROOT, "soak")
SIZES = {0: (1920, 1080), 1: (1280, 720)}
# One round, back where it started: (command, reopens, camera selected after it).
ROUND = [("res=1", True, 0), ("CAM-1", True, 1), ("CAM=0", True, 0), ("CAM=1", False, 1),
         ("res=0", True, 1), ("CAM=0", False, 0), ("CAM-0", True, 0)]


# Under AddressSanitizer its own allocator maps and keeps memory (the quarantine), so the
# whole-process mapping count and the resident size say nothing there; its leak check at the
# daemon's exit (a non-zero status) covers memory instead.
SANITIZED = "ASAN_OPTIONS" in os.environ
LONG_RUN = 300  # seconds from which the resident size is held flat


def tv_settled():
    """The TV thread's reconnect after a res= or CAM change has finished: the TV output is
    open and window 0 has its buffers (its devices hold descriptors of their own)."""
    end = time.monotonic() + HANG
    while True:
        with open(os.path.join(ROOT, "sim/state.json")) as f:
            devices = json.load(f)["devices"]
        tv = devices.get("/dev/video16", {}).get("open"), devices.get("/dev/graphics/fb10", {})
        if tv[0] == 1 and tv[1].get("buffers") == 4 and devices["/dev/HPD"]["open"] == 0:
            return
        check(time.monotonic() < end, "the TV did not reconnect: %r" % devices)
        time.sleep(0.05)


def emulated(pid):
    """True when the process is an emulator running the program (the ARM build under
    qemu-user): its mappings and resident size are the emulator's, with its translation cache
    and the guest's address space reservation, and say nothing about the program either."""
    return "qemu" in os.path.basename(os.readlink("/proc/%d/exe" % pid))


def counted(line):
    """A mapping the count holds: of a file, a device or shared memory, or a named one of the
    process ([heap], [stack]). Unnamed private memory is the allocator's (arenas, thread
    stacks, large blocks): the kernel joins such blocks into one mapping where they happen to
    lie side by side, so their number follows the order of allocations on a busy machine,
    not what is kept; the resident size covers them."""
    fields = line.split(None, 5)
    return len(fields) > 5 or fields[1][3] == "s"


def usage(pid):
    """Open descriptors, mappings (the lines of those counted, and the count of the board
    memory's) and resident kilobytes. The simulator writes its files (state.json, tv.png) now
    and then, holding a descriptor and scratch memory for a moment: each count is the fewest
    of looks over two seconds, so only what stays counts."""
    tv_settled()
    fds = maps = board = rss = None
    for _ in range(20):
        n = len(os.listdir("/proc/%d/fd" % pid))
        with open("/proc/%d/maps" % pid) as f:
            lines = [line for line in f if counted(line)]
        b = sum(1 for line in lines if line.rstrip().endswith("/sim/physmem"))
        with open("/proc/%d/status" % pid) as f:
            kb = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        fds = n if fds is None else min(fds, n)
        if maps is None or len(lines) < len(maps):
            maps = lines
        board = b if board is None else min(board, b)
        rss = kb if rss is None else min(rss, kb)
        time.sleep(0.1)
    return fds, maps, board, rss


def wait_count(d, needle, count, timeout=HANG):
    end = time.monotonic() + timeout
    while d.text().count(needle) < count:
        check(time.monotonic() < end, "%r not printed %d times:\n%s" % (needle, count, d.text()))
        time.sleep(0.02)


def sim_counts():
    with open(os.path.join(ROOT, "sim/state.json")) as f:
        state = json.load(f)
    check(state["physmem"]["violations"] == 0, "arena violations: %r" % state["physmem"])
    return {node: (dev["open"], dev["mappings"]) for node, dev in state["devices"].items()
            if node in ("/dev/video0", "/dev/video1")}


class Snapper:
    def __init__(self):
        self.count = 0
        self.last = None  # (camera, frame) of the last snapshot since the last reopen

    def take(self, res, camera):
        path = os.path.join(WORK, "snap%d.bmp" % (self.count % 2))
        self.count += 1
        reply = command("bmp=" + path)
        check(reply == b"Save BMP OK\n\0", "bmp=: %r" % (reply,))
        with Image.open(path) as img:
            size, stamp = img.size, read_stamp(img)
        check(size == SIZES[res], "snapshot %r at res %d" % (size, res))
        check(stamp is not None and stamp[0] == camera, "stamp %r, camera %d" % (stamp, camera))
        if self.last is not None and self.last[0] == camera:
            check(stamp[1] > self.last[1], "frame %r after %r" % (stamp, self.last))
        self.last = stamp

    def reopened(self):
        self.last = None


def main(seconds):
    os.makedirs(WORK)
    still = os.path.join(WORK, "still.bmp")
    Image.new("RGB", (1280, 720), (10, 200, 30)).save(still)
    d = Daemon(".0")
    try:
        d.wait_for("Cam(/dev/video0) Open is successed")
        snaps = Snapper()
        res, rounds, base = 0, 0, None
        end = time.monotonic() + seconds
        while time.monotonic() < end or rounds < 2:
            if rounds == 1 and base is None:
                base = usage(d.proc.pid)  # after one whole round: every path has run once
            for order, reopens, camera in ROUND:
                before = d.text().count("===> Run IN Camera... ")
                command(order)
                if order.startswith("res="):
                    res = int(order[4:])
                if reopens:
                    # The camera left the old stream: the next snapshot is of the new one.
                    wait_count(d, "===> Run IN Camera... ", before + 1)
                    snaps.reopened()
                for text in ("still=" + still, "still=off"):
                    command(text)
                snaps.take(res, camera)
                snaps.take(res, camera)
            rounds += 1
        # The simulator's counts: back to camera 0 alone, its four buffers mapped once.
        want = {"/dev/video0": (1, 4), "/dev/video1": (0, 0)}
        deadline = time.monotonic() + HANG  # published a little after a change
        while sim_counts() != want:
            check(time.monotonic() < deadline, "simulator counts %r" % sim_counts())
            time.sleep(0.05)
        now = usage(d.proc.pid)
        check(now[0] == base[0], "descriptors %d -> %d" % (base[0], now[0]))
        check(now[2] == base[2], "board memory mappings %d -> %d" % (base[2], now[2]))
        if not SANITIZED and not emulated(d.proc.pid):
            check(len(now[1]) == len(base[1]), "mappings %d -> %d:\n%s" % (
                len(base[1]), len(now[1]), "".join(difflib.unified_diff(base[1], now[1]))))
            # Over the few rounds of a short run the allocator's and the simulator's scratch
            # move the resident size by megabytes either way; the long run's rounds show a
            # leak above that.
            if seconds >= LONG_RUN:
                check(now[3] <= base[3] + 8192, "resident %d kB -> %d kB" % (base[3], now[3]))
        text = d.text()
        for bad in ["VIDIOC_QBUF", "VIDIOC_DQBUF", "Precheck Failed", "Wait Error", "Buffer is NULL"]:
            check(bad not in text, "%r printed" % bad)
        check(d.stop() == 0, "status")
        r = subprocess.run([os.path.join(BIN, "vexa-physmem"), "--check"], capture_output=True)
        check(r.returncode == 0, "arena: %r" % (r.stdout + r.stderr))
        print("%d rounds, %d snapshots; fds %d, maps %d (board %d), rss %d kB -> %d kB"
              % (rounds, snaps.count, now[0], len(now[1]), now[2], base[3], now[3]))
    finally:
        d.kill()


if __name__ == "__main__":
    try:
        main(float(sys.argv[1]))
    except AssertionError as e:
        print("FAIL soak: %s" % e)
        sys.exit(1)
    print("PASS soak")
