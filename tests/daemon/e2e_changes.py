#!/usr/bin/python3
"""End-to-end camera and resolution changes of the real vexactl on the simulated appliance:
camera changes from single mode one right after the other, and resolution changes during a
recording and during a stream, read back with ffprobe/ffmpeg.

Run as: e2e_changes.py CASE   (VEXA_ROOT and VEXA_BIN set by the test runner). The camera
runs at 30 frames a second; the sessions start at 1280x720 (index 1), so res=3 (720x480) is
a smaller size and res=0 (1920x1080) a larger one.
"""
import json
import os
import signal
import subprocess
import sys
import time

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_camera import read_stamp, snapshot  # noqa: E402
from e2e_daemon import HANG, ROOT, Daemon, check, run_case  # noqa: E402
from e2e_record import wait_video_units  # noqa: E402
from e2e_session import log_entries, log_lines, send, start_daemon, wait_log  # noqa: E402

RECEIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stream_receiver.py")
ZORN = os.path.join(ROOT, "dev/socket/zorn")
CLOSED = "--> Finish MP4 Close()"
CREATED = "==>> The file creation is success for MP4(H264/AAC) recoding"
SIZES = {0: (1920, 1080), 1: (1280, 720), 3: (720, 480)}
# What a command may add to a frame's wait beyond the quiet stretch's longest gap and its own
# time: what a busy machine adds, far less than a camera reopen or a stall.
MARGIN = 0.5
# What must never be printed: a wait on a camera that is not open, a reopen after it, an
# encode of a frame of the wrong size.
NEVER = ["No data in 10 secs", "Wait Error", "Precheck Failed", "HwMfcEncExe OR HwMfcEncGetOutBuf"]


def run(args, timeout=120):
    r = subprocess.run(args, capture_output=True, timeout=timeout)
    check(r.returncode == 0, "%s: status %d: %s" % (args[0], r.returncode, r.stderr[-2000:]))
    return r


def never_printed(d):
    text = d.text()
    for bad in NEVER:
        check(bad not in text, "%r printed:\n%s" % (bad, text[-4000:]))


def decoded(path):
    """Every picture's (width, height) and stamp (camera, frame), in order; what the decoder
    said on its error level must be nothing."""
    r = run(["ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", path, "-enc_time_base", "-1",
             "-f", "null", "-"])
    check(r.stderr == b"", "the decoder said %r" % r.stderr[-2000:])
    r = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
             "frame=width,height", "-of", "json", path])
    sizes = [(f["width"], f["height"]) for f in json.loads(r.stdout)["frames"]]
    rows = 16
    # The top rows of every picture at its own size (no scaling to the first one's).
    r = run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-fps_mode",
             "passthrough", "-vf", "crop=iw:%d:0:0" % rows, "-autoscale", "0", "-pix_fmt",
             "rgb24", "-f", "rawvideo", "-"])
    check(len(r.stdout) == sum(w * rows * 3 for w, _ in sizes),
          "%d bytes of %d pictures" % (len(r.stdout), len(sizes)))
    stamps = []
    at = 0
    for w, _ in sizes:
        piece = r.stdout[at:at + w * rows * 3]
        stamps.append(read_stamp(Image.frombytes("RGB", (w, rows), piece)))
        at += len(piece)
    return sizes, stamps


def check_pictures(sizes, stamps, order):
    """The pictures come in runs of the sizes in `order`, each stamped by camera 0 in the
    camera's order (which counts from each open of the camera): nothing sheared, mixed or
    out of place."""
    runs = [s for i, s in enumerate(sizes) if i == 0 or sizes[i - 1] != s]
    check(runs == order, "picture sizes %s, expected %s" % (runs, order))
    bad = [i for i, s in enumerate(stamps) if s is None or s[0] != 0]
    check(not bad, "pictures without a stamp of camera 0 at %s" % bad[:10])
    back = [i for i in range(1, len(stamps))
            if sizes[i] == sizes[i - 1] and stamps[i][1] <= stamps[i - 1][1]]
    check(not back, "camera frames out of order at %s" % back[:10])


# ---- cases -------------------------------------------------------------------------------

def case_camera_from_single():
    """CAM=1 from single mode and back, again and again, partly back to back: every change
    is carried out without a wait on the second camera before it is open, and a snapshot
    after each CAM=1 is of camera 1."""
    os.makedirs(os.path.join(ROOT, "snaps"))
    d = Daemon(".4")
    try:
        d.wait_for("Cam(/dev/video0) Open is successed")
        sent = 0
        for k in range(10):
            for command in (["CAM=1"] if k % 2 else ["CAM=1", "CAM-0", "CAM=1"]):
                send(command)
                sent += 1
            s = snapshot("cam1_%d.bmp" % k)
            check(s[:3] == (640, 480, 1), "after CAM=1, round %d: %r" % (k, s))
            send("CAM-0")
            sent += 1
            s = snapshot("cam0_%d.bmp" % k)
            check(s[:3] == (640, 480, 0), "after CAM-0, round %d: %r" % (k, s))
        changes = [t for t in log_lines() if t.startswith("Do Camera Change => ")]
        check(len(changes) == sent, "%d changes logged of %d" % (len(changes), sent))
        never_printed(d)
        check(d.stop() == 0, "daemon status")
    finally:
        d.kill()


def gaps_at(times, origin, moments):
    """The file's video gaps (seconds), and for each moment (wall clock) the gap that spans
    it, found through `origin`, the wall-clock time of the file's time 0."""
    gaps = [(b - a, origin + a, origin + b) for a, b in zip(times, times[1:])]
    at = []
    for t in moments:
        spanning = [g for g, start, end in gaps if end >= t]
        check(spanning, "no video after %.3f" % t)
        at.append(spanning[0])
    return gaps, at


def case_recording():
    """A recording at 1280x720 through res=3, ENC=RESET, res=0, ENC=RESET: both changes are
    refused with a log line (the camera is not reopened), the restarts keep the size, the
    file decodes without an error at 1280x720 throughout, and no gap in its video at a
    command is longer than the quiet stretch's longest gap plus what the command itself
    took (nothing for a refusal; for a restart, from its "Finish" to its "Start" line, plus
    the frame whose encode gives the new stream header) plus MARGIN. The quiet stretch and
    the frames after each command are counted out of the log, not slept."""
    d = start_daemon(".1", 30)
    try:
        send("ENC=,log=1000000")  # a line per unit, with its time
        send("ENC=on+res.mp4")
        wait_log(CREATED)
        begin = [t for _, t in log_entries()].index(CREATED)
        wait_video_units(begin, 40)  # the quiet stretch
        commands = ["res=3", "ENC=RESET", "res=0", "ENC=RESET"]
        sent = []
        for command in commands:
            sent.append(time.time())
            send(command)
            wait_video_units(len(log_entries()), 20)  # frames after the command
        send("ENC=off")
        wait_log(CLOSED, timeout=HANG)
        never_printed(d)
        check("Do Resolution Change" not in d.text(), "a resolution change was carried out")
        check("[CAM-IN] Changed-go Preset !" not in d.text(), "the camera was reopened")
        check(d.stop() == 0, "daemon status")
    finally:
        d.kill()
    lines = log_lines()
    for w, h in (SIZES[3], SIZES[0]):
        text = "=> Resolution change to %dx%d refused: the recording keeps 1280x720" % (w, h)
        check(lines.count(text) == 1, "no %r:\n%s" % (text, "\n".join(lines[-40:])))
    entries = log_entries()
    begin = next(i for i, (_, t) in enumerate(entries) if t == CREATED)
    finishes = [s for s, t in entries if t == "==== Encoding Finish ===="]
    starts = [s for s, t in entries if t == "==== Encoding Start ===="]
    check(len(finishes) == 2 and len(starts) == 3, "restarts: %d finish, %d start lines" %
          (len(finishes), len(starts)))
    restart = [starts[k + 1] - finishes[k] for k in range(2)]

    path = os.path.join(ROOT, "res.mp4")
    sizes, stamps = decoded(path)
    check_pictures(sizes, stamps, [SIZES[1]])
    r = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
             "packet=pts_time", "-of", "csv=p=0", path])
    times = sorted(float(t) for t in r.stdout.decode().split())
    # The first recorded frame's hand-over (counting back from the held last one) puts the
    # file's times on the log's wall clock.
    video = [s for s, t in entries[begin:] if t.startswith("SendToSocket(ftype:1") or
             t.startswith("SendToSocket(ftype:2")]
    check(len(video) > len(times) > 60, "%d video units, %d recorded" % (len(video), len(times)))
    origin = video[-1 - len(times)] - times[0]
    gaps, at = gaps_at(times, origin, sent)
    quiet = max(g for g, _, end in gaps if end < sent[0] - 0.1)
    allowed = [quiet + MARGIN, 2 * quiet + restart[0] + MARGIN, quiet + MARGIN,
               2 * quiet + restart[1] + MARGIN]
    print("quiet stretch's longest gap %.1f ms; restarts %s ms; gaps at the commands %s ms" % (
        1000 * quiet, ", ".join("%.1f" % (1000 * t) for t in restart),
        ", ".join("%.1f" % (1000 * g) for g in at)))
    for command, gap, bound in zip(commands, at, allowed):
        check(gap <= bound, "%s: a gap of %.1f ms in the video (at most %.1f ms)" % (
            command, 1000 * gap, 1000 * bound))


def case_stream():
    """A stream-only session at 1280x720 through res=3 and res=0: the encoder follows the
    camera to each new size (a restart with a new stream header, never a frame of the wrong
    size encoded), and the stream decodes without an error, its pictures in runs of the
    three sizes in order."""
    out = os.path.join(ROOT, "rx")
    ready = os.path.join(ROOT, "rx.ready")
    os.makedirs(out)
    d = start_daemon(".1", 30)  # it makes the socket directory
    rx = subprocess.Popen(["/usr/bin/python3", RECEIVER, "zorn", ZORN, "--out", out, "--report",
                           os.path.join(out, "report.json"), "--ready", ready, "--seconds",
                           str(4 * HANG)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        end = time.monotonic() + HANG
        while not os.path.exists(ready):
            check(time.monotonic() < end and rx.poll() is None,
                  "receiver did not start: %r" % (rx.stdout.read() if rx.poll() is not None else ""))
            time.sleep(0.02)
        send("ENC=on")
        wait_log("-> I:", count=2)
        for n in (3, 0):
            w, h = SIZES[n]
            restarted = "==>> The camera is at %dx%d: the encoder restarts at that size" % (w, h)
            stats = sum(1 for t in log_lines() if t.startswith("-> I:"))
            send("res=%d" % n)
            wait_log(restarted)
            wait_log("-> I:", count=stats + 2)  # pictures at the new size
        send("ENC=off")
        wait_log("====>> Encoding Stop : nSendQueueRear:")
        never_printed(d)
        check(d.stop() == 0, "daemon status")
        rx.send_signal(signal.SIGTERM)
        report_out, _ = rx.communicate(timeout=60)
        check(rx.returncode == 0, "receiver status %d: %s" % (rx.returncode, report_out))
    finally:
        d.kill()
        if rx.poll() is None:
            rx.kill()
            rx.wait()
    with open(os.path.join(out, "report.json")) as f:
        conn = json.load(f)["connections"][0]
    check(not conn["errors"], "framing errors: %s" % conn["errors"])
    check(conn["first"][:3] == ["SPS", "PPS", "I"], "stream began %s" % conn["first"])
    sizes, stamps = decoded(conn["h264"])
    check_pictures(sizes, stamps, [SIZES[1], SIZES[3], SIZES[0]])
    print("%d pictures: %s" % (len(sizes), ", ".join("%dx%d" % s for s in sorted(set(sizes)))))


if __name__ == "__main__":
    run_case(globals(), ROOT)
