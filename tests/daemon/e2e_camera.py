#!/usr/bin/python3
"""End-to-end tests of the camera thread: the real vexactl on the simulated cameras under a
fresh appliance root; snapshots are read with Pillow and their stamped frame numbers decoded.

Run as: e2e_camera.py CASE   (VEXA_ROOT and VEXA_BIN set by the test runner).
"""
import json
import os
import subprocess
import sys
import time

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_daemon import (BIN, HANG, NO_CAMERA, ROOT, Daemon, check,  # noqa: E402
                        check_exit_lines, command, fail, raw_command, run_case)

SNAPS = os.path.join(ROOT, "snaps")


# ---- the simulated camera's stamp ------------------------------------------------------
# Row 8 of the picture holds 64 cells, one bit each: 0xA5, the camera, the frame number
# (32 bits) and a 16-bit check.

def stamp_bits(camera, frame):
    check_word = ~(frame ^ (frame >> 16) ^ (camera * 0x9E37)) & 0xFFFF
    return 0xA5 | (camera & 0xFF) << 8 | (frame & 0xFFFFFFFF) << 16 | check_word << 48


def read_stamp(img):
    """(camera, frame) stamped on a snapshot, or None."""
    rgb = img.convert("RGB")
    w = rgb.width
    cell = w // 64
    bits = 0
    for c in range(64):
        r, g, b = rgb.getpixel((c * cell + cell // 2, 8))
        if 0.257 * r + 0.504 * g + 0.098 * b + 16 >= 128:
            bits |= 1 << c
    camera, frame = (bits >> 8) & 0xFF, (bits >> 16) & 0xFFFFFFFF
    return (camera, frame) if bits == stamp_bits(camera, frame) else None


def snapshot(name):
    """Takes a snapshot; returns (width, height, camera, frame)."""
    path = os.path.join(SNAPS, name)
    reply = command("bmp=" + path)
    check(reply == b"Save BMP OK\n\0", "bmp=%s: %r" % (name, reply))
    with Image.open(path) as img:
        stamp = read_stamp(img)
        check(stamp is not None, "%s carries no stamp" % name)
        return (img.width, img.height) + stamp


def missing(text, lines, start=0):
    """The first of `lines` that does not follow the previous one in text[start:], or None."""
    pos = start
    for line in lines:
        at = text.find(line, pos)
        if at < 0:
            return line
        pos = at + len(line)
    return None


def ordered(text, lines, start=0):
    line = missing(text, lines, start)
    check(line is None, "%r missing or out of order:\n%s" % (line, text[start:]))


def command_brings(d, text, *expect):
    """Sends one command and waits for the texts it must bring, in this order."""
    start = len(d.text())
    command(text)
    end = time.monotonic() + HANG
    while missing(d.text(), expect, start) is not None and time.monotonic() < end:
        time.sleep(0.02)
    ordered(d.text(), expect, start)


# ---- cases -------------------------------------------------------------------------------

def case_snapshots():
    """Frames flow; bmp= at two resolutions and on both cameras; the res and CAM sequences
    with their texts."""
    os.makedirs(SNAPS)
    d = Daemon()
    try:
        d.wait_for("Cam(/dev/video0) Open is successed")
        a = snapshot("a.bmp")
        b = snapshot("b.bmp")
        check(a[:3] == (1280, 720, 0) and b[:3] == (1280, 720, 0), "%r %r" % (a, b))
        check(b[3] > a[3], "frame numbers do not advance: %r then %r" % (a, b))
        # The answer's exact bytes, NUL included; an unwritable path fails.
        check(raw_command("bmp=" + os.path.join(SNAPS, "c.bmp")) == b"Save BMP OK\n\0", "raw")
        check(raw_command("bmp=/nonexistent/dir/x.bmp") == b"Save BMP Fail\n\0", "unwritable")

        command_brings(d, "res=3", "Do Resolution Change 3", "=>> Preset : RES change begin",
                       "[CAM-IN] Changed-go Preset !", "===> Run IN Camera... ",
                       "VIDIOC_S_FMT => type:1, w:720, h:480", "Cam(/dev/video0) Open is successed",
                       "=>> Preset : Done")
        check("[HDMI] Resolution Changed-go Preset !" in d.text(), "no TV reconnect")
        check(snapshot("res3.bmp")[:3] == (720, 480, 0), "after res=3")

        command_brings(d, "CAM-1", "Do Camera Change => CamMode:Single, CamNo:1",
                       "=>> Preset : CAM change begin", "[CAM-IN] Changed-go Preset !",
                       "Cam(/dev/video1) Open is successed", "=>> Preset : Done")
        check(snapshot("cam1.bmp")[:3] == (720, 480, 1), "single camera 1")

        # Dual mode: g_CamIn moves from /dev/video1 to /dev/video0, the second device opens.
        command_brings(d, "CAM=0", "Do Camera Change => CamMode:Single, CamNo:0",
                       "[CAM-IN] Changed-go Preset !", "Cam(/dev/video0) Open is successed",
                       "Cam(/dev/video1) Open is successed", "=>> Preset : Done")
        check(snapshot("dual0.bmp")[:3] == (720, 480, 0), "dual camera 0")
        reopens = d.text().count("[CAM-IN] Changed-go Preset !")
        command_brings(d, "CAM=1", "Do Camera Change => CamMode:Dual, CamNo:1")
        s = snapshot("dual1.bmp")
        check(s[:3] == (720, 480, 1), "dual camera 1: %r" % (s,))
        check(d.text().count("[CAM-IN] Changed-go Preset !") == reopens, "CAM=1 reopened")

        command_brings(d, "res=1", "Do Resolution Change 1", "[CAM-IN] Changed-go Preset !",
                       "Cam(/dev/video0) Open is successed", "Cam(/dev/video1) Open is successed")
        check(snapshot("dual1_720p.bmp")[:3] == (1280, 720, 1), "dual camera 1 after res=1")
        for bad in ["VIDIOC_REQBUFS", "Precheck Failed", "VIDIOC_QBUF", "Wait Error"]:
            check(bad not in d.text(), "%r printed:\n%s" % (bad, d.text()))
        check(d.stop() == 0, "status")
    finally:
        d.kill()


def sim(*words):
    r = subprocess.run([os.path.join(BIN, "vexa-sim"), *words], capture_output=True, timeout=HANG)
    check(r.returncode == 0, "vexa-sim %s: %r" % (" ".join(words), r))


def state():
    with open(os.path.join(ROOT, "sim/state.json")) as f:
        return json.load(f)


def serves():
    """The daemon answers a command while the camera is away (a server waiting for the camera
    to come back never answers)."""
    reply = command("bmp_c=64")
    check(reply == b"Create BMP Parese Error\n\0", "stalled: %r" % (reply,))


REOPEN = "[CAM-IN]Wait Error, Do Reopen !"
REOPENED = [REOPEN, "===> Run IN Camera... ", "Cam(/dev/video0) Open is successed"]


def wait_reopened(d, start):
    end = time.monotonic() + HANG
    while missing(d.text(), REOPENED, start):
        check(time.monotonic() < end, "no reopen after the stall:\n" + d.text()[start:])
        time.sleep(0.02)


def stall_served(d):
    """Stalls the camera and sends a command on a connection of the test's own: it must be
    answered before the camera thread's own 5 s wait for a frame ends and prints its reopen
    (a server that waits on the camera sits that wait out). A busy machine may get the command
    there only after the wait: the camera then streams again and the stall is tried anew, up
    to five times; a server that waits on the camera is late every time. Returns where the
    stall that was served began in the daemon's text; the camera is stalled still."""
    for _ in range(5):
        start = len(d.text())
        sim("camera", "0", "stall", "on")
        answer = raw_command("bmp_c=64")
        late = REOPEN in d.text()[start:]
        check(answer == b"Create BMP Parese Error\n\0", "stalled: %r" % answer)
        if not late:
            return start
        sim("camera", "0", "stall", "off")
        wait_reopened(d, start)
    fail("a command during the camera's stall was answered only after %r, five times" % REOPEN)


def case_stall_and_vanish():
    """A camera that stops delivering is reopened and streams again once it does; one whose
    node goes away is waited for and taken back when it returns. Commands are served
    throughout, and a snapshot asked meanwhile is answered."""
    os.makedirs(SNAPS)
    d = Daemon(".3")
    try:
        d.wait_for("Cam(/dev/video0) Open is successed")
        start = stall_served(d)
        # Answered, never lost: a frame filled just before the stall may still serve it.
        answer = raw_command("bmp=" + os.path.join(SNAPS, "during_stall.bmp"))
        check(answer in (b"Save BMP Fail\n\0", b"Save BMP OK\n\0"), "during the stall: %r" % answer)
        d.wait_for(REOPEN)
        sim("camera", "0", "stall", "off")
        command_brings(d, "bmp_c=64")  # a pass of the control server after the reopen began
        wait_reopened(d, start)
        check(snapshot("after_stall.bmp")[:3] == (720, 480, 0), "after the stall")

        # The node goes away: the open device fails its dequeues, as a removed one does.
        start = len(d.text())
        sim("camera", "0", "node", "absent")
        sim("camera", "0", "fail", "DQBUF:ENODEV")
        d.wait_for("Cannot identify '/dev/video0': 2, No such file or directory")
        d.wait_for("Cam In Precheck Failed,(0) Do Waiting..!!")
        serves()
        end = time.monotonic() + HANG  # the state is published a little after a change
        while state()["devices"]["/dev/video0"]["open"] != 0:
            check(time.monotonic() < end, "the vanished node is still open: %r" % state())
            time.sleep(0.05)
        sim("camera", "0", "default")
        end = time.monotonic() + HANG
        while missing(d.text(), ["[CAM-IN]Wait Error, Do Reopen !", "Cam In Precheck Failed",
                                 "Cam(/dev/video0) Open is successed"], start):
            check(time.monotonic() < end, "camera not taken back:\n" + d.text()[start:])
            time.sleep(0.02)
        check(snapshot("after_vanish.bmp")[:3] == (720, 480, 0), "after the node came back")
        check(d.stop() == 0, "status")
    finally:
        d.kill()


def timed_stop(d, how):
    start = time.monotonic()
    check(d.stop(how) == 0, "%s: status" % how)
    return time.monotonic() - start


def exit_times(how):
    """(seconds, seconds): a stop by `how` of a daemon without a camera, then of one whose
    camera streams, after which every device is closed and unmapped."""
    d = Daemon(env=NO_CAMERA)
    try:
        alone = timed_stop(d, how)  # the same end on this machine, as busy as it is now
    finally:
        d.kill()
    d = Daemon()
    try:
        d.wait_for("Cam(/dev/video0) Open is successed")
        streaming = len(d.text())
        took = timed_stop(d, how)
        text = d.text()
        check_exit_lines(text)
        # The camera thread ended on the run state, at a frame: no wait for a frame or a
        # camera ran out on the way (each prints its line whatever the machine's pace).
        for waited in ("No data in 10 secs", "[CAM-IN]Wait Error, Do Reopen !",
                       "Cam In Precheck Failed"):
            check(waited not in text[streaming:], "%s: %r at the exit:\n%s" % (
                how, waited, text[streaming:]))
        ordered(text, ["Run Time:", "==> Cam In Exit", "=========Thread Main Exit============="])
        for node in ("/dev/video0", "/dev/video1"):
            dev = state()["devices"][node]
            check(dev["open"] == 0 and dev["mappings"] == 0 and not dev.get("streaming"),
                  "%s left %r" % (node, dev))
        # The arena frees a capture buffer only once it is unmapped and its device closed.
        r = subprocess.run([os.path.join(BIN, "vexa-physmem"), "--check"],
                           capture_output=True, timeout=HANG)
        check(r.returncode == 0 and b"violations 0" in r.stdout, "arena: %r" % r.stdout)
        check(b" video" not in r.stdout, "capture buffers left: %r" % r.stdout)
        return alone, took
    finally:
        d.kill()


# How much later than a daemon without a camera one with a streaming camera may end: less
# than the camera's 5 s wait for a frame, which a camera thread that sits it out at the exit
# adds to every stop.
EXIT_MARGIN = 4
# Pairs of stops timed at most: a burst of other work falls on one stop of a pair, not on
# every pair.
EXIT_PAIRS = 5


def case_exit_while_streaming():
    """close and SIGINT while frames flow end the daemon at once, camera included: the camera
    thread ends on the run state, no wait of its own running out, and no later than a daemon
    without a camera does, by less than the camera's 5 s wait for a frame (EXIT_MARGIN). The
    two stops are timed one after the other and a burst of other work may fall on one of them
    only: a pair is timed again, up to EXIT_PAIRS times; a camera thread that sits out its
    wait at the exit is late in every pair."""
    for how in ["close", "sigint"]:
        pairs = [exit_times(how)]
        while pairs[-1][1] >= pairs[-1][0] + EXIT_MARGIN and len(pairs) < EXIT_PAIRS:
            pairs.append(exit_times(how))
        alone, took = pairs[-1]
        check(took < alone + EXIT_MARGIN, "%s took %s s with a camera, %s s without" % (
            how, [round(p[1], 1) for p in pairs], [round(p[0], 1) for p in pairs]))


if __name__ == "__main__":
    run_case(globals())
