#!/usr/bin/python3
"""End-to-end encoder sessions of the real vexactl on the simulated appliance: each stream
transport with the independent receiver (stream_receiver.py), session control texts, and
recordings.

Run as: e2e_stream.py CASE, inside a network namespace of its own (tests/run_in_netns.sh),
with VEXA_ROOT and VEXA_BIN set by the test runner. The daemon runs at 640x480 (index 4)
with the simulated camera, codec and microphone.
"""
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_daemon import HANG, LOG, ROOT, check, fail, run_case  # noqa: E402
from e2e_session import log_lines, probe_file, send, start_daemon, wait_log  # noqa: E402

# Under AddressSanitizer freed memory stays in its quarantine, so resident size only grows;
# the sanitizer's own leak check at the daemon's exit stands in for the memory check there.
SANITIZED = "ASAN_OPTIONS" in os.environ
RECEIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stream_receiver.py")
ZORN = os.path.join(ROOT, "dev/socket/zorn")
WIDTH, HEIGHT = 640, 480


class Receiver:
    """stream_receiver.py in the background; report() waits for its JSON report. Each case
    ends it by the units or frames it wants (or a signal); `seconds` is a hang guard."""

    def __init__(self, transport, where, *extra, seconds=2 * HANG, tag="rx"):
        self.out = os.path.join(ROOT, tag)
        self.report_path = os.path.join(self.out, "report.json")
        ready = os.path.join(ROOT, tag + ".ready")
        os.makedirs(self.out, exist_ok=True)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", RECEIVER, transport, str(where), *extra, "--out", self.out,
             "--report", self.report_path, "--ready", ready, "--decode",
             "--seconds", str(seconds)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.seconds = seconds
        end = time.monotonic() + HANG
        while not os.path.exists(ready):
            check(time.monotonic() < end and self.proc.poll() is None, "receiver did not start")
            time.sleep(0.02)

    def report(self, timeout=None):
        try:
            out, _ = self.proc.communicate(timeout=timeout or self.seconds + HANG)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("receiver did not end")
        check(self.proc.returncode == 0, "receiver status %d: %s" % (self.proc.returncode, out))
        with open(self.report_path) as f:
            return json.load(f)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def stream_units(timeout=HANG, needle="-> I:", count=2):
    """Waits until the session has sent `count` statistics lines (one per I-frame)."""
    wait_log(needle, timeout, count)


def check_connection(conn, audio=True, min_frames=2):
    """A connection's framing was clean and its video (and audio) decode as sent."""
    check(not conn["errors"], "framing errors: %s" % conn["errors"])
    check(conn["first"][:3] == ["SPS", "PPS", "I"], "stream began %s" % conn["first"])
    frames = conn["units"]["I"] + conn["units"]["P"]
    check(frames >= min_frames, "only %d frames" % frames)
    v = conn["video"]
    check(v.get("codec_name") == "h264" and v.get("width") == WIDTH and v.get("height") == HEIGHT,
          "video %s" % v)
    check(int(v.get("nb_read_frames", 0)) == frames, "decoded %s of %d frames" % (v, frames))
    check("stderr" not in v, "decoder complained: %s" % v.get("stderr"))
    if audio:
        a = conn["audio"]
        check(conn["units"]["audio"] > 0, "no audio units")
        check(a.get("codec_name") == "aac" and a.get("sample_rate") == "44100"
              and a.get("channels") == 2, "audio %s" % a)


def check_exit_lines(text):
    """The daemon's end after sessions: every thread's exit line, the send thread's with an
    empty queue, in the order of the joins."""
    at = text.find("-->Do Exiting !!!!")
    check(at >= 0, "no exit line from the handler:\n" + text[-3000:])
    tail = text[at:]
    order = ["--> Wait Join ", "=========Thread Main Exit============="]
    check(tail.find(order[0]) < tail.find(order[1]), "exit lines out of order:\n" + tail)
    for line in ["==> HDP Detect Exit", "==> AudRecord Exit", "==> Cam In Exit"]:
        check(line in tail, "missing %r:\n%s" % (line, tail))
    m = re.search(r"=> CamSaveProcess\(\) exit -> nSendQueueRear:(\d+), nSendQueueFront:(\d+)", tail)
    check(m is not None and m.group(1) == m.group(2), "send thread end:\n" + tail)


def check_recording(path):
    streams, err = probe_file(path)
    v, a = streams.get("video", {}), streams.get("audio", {})
    check(v.get("codec_name") == "h264" and v.get("width") == WIDTH and v.get("height") == HEIGHT,
          "recorded video %s" % v)
    check(int(v.get("nb_frames", 0)) > 10, "recorded video frames %s" % v)
    check(a.get("codec_name") == "aac" and a.get("sample_rate") == "44100" and a.get("channels") == 2,
          "recorded audio %s" % a)
    check(not err.strip(), "ffprobe complained: %s" % err)


def process_sample(pid):
    """Open descriptors and resident memory (kB) of the daemon."""
    fds = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return fds, rss


def settled_sample(pid, limit):
    """process_sample once the descriptors are down to `limit` (None: at once): a session's
    socket and files are closed just after its end is logged; a leak waits out HANG."""
    end = time.monotonic() + HANG
    sample = process_sample(pid)
    while limit is not None and sample[0] > limit and time.monotonic() < end:
        time.sleep(0.05)
        sample = process_sample(pid)
    return sample


# ---- cases -------------------------------------------------------------------------------

def case_tcp_client():
    rx = Receiver("tcp-listen", 6565, "--max-units", "90")
    d = start_daemon()
    try:
        send("ENC=on")
        rep = rx.report()
        send("ENC=off")
        wait_log("====>> Encoding Stop : nSendQueueRear:")
        check(d.stop() == 0, "daemon status")
        check_connection(rep["connections"][0])
        text = d.text()
        check("int OpenClientSocket() Sock TCP Connect(6565) is OK" in text, text[-2000:])
        check("VEXA Encoder On => bAudio:O, Filename:\n" in text, text[-2000:])
        check("VEXA Encoder Off " in text, text[-2000:])
    finally:
        d.kill()
        rx.kill()


def case_server():
    d = start_daemon()
    try:
        send("ENC=ON-")  # the server, without audio
        wait_log("VEXA No echo requests for 20000 usecs...Server still alive")
        rx = Receiver("tcp-connect", 6567, "--max-units", "60", tag="rx")
        rep = rx.report()
        wait_log("==> VEXA Connection is accepted.")
        send("ENC=off")
        check(d.stop() == 0, "daemon status")
        conn = rep["connections"][0]
        check_connection(conn, audio=False)
        check(conn["units"]["audio"] == 0, "audio in a session without audio")
        check("VEXA Encoder2 On => bAudio:X, Filename:\n" in d.text(), d.text()[-2000:])
    finally:
        d.kill()


def case_zorn_late_and_replaced():
    """No receiver at the start; one appears (the retry), leaves mid-stream and the next
    is picked up."""
    d = start_daemon()
    try:
        send("ENC=on")  # nothing listens on "zorn" nor on 6565: a session without a stream
        d.wait_for("int OpenClientSocket() Sock Connect Error")
        stream_units(count=1)
        # Each connection taken until its 15th frame, however many audio units come between.
        rx = Receiver("zorn", ZORN, "--max-frames", "15", "--connections", "2")
        rep = rx.report()
        wait_log("-> ZORN connection is OK", count=2)
        wait_log("-> Connection is closed.")
        send("ENC=off")
        check(d.stop() == 0, "daemon status")
        conns = rep["connections"]
        check(len(conns) == 2, "connections %d" % len(conns))
        for c in conns:
            check_connection(c, min_frames=15)
    finally:
        d.kill()


def case_slow_receiver():
    """A receiver that takes 1000 bytes a second until the daemon skips, then all it gets:
    whole units are skipped meanwhile, counted, the stream goes on at an I-frame and what
    arrives decodes."""
    rx = Receiver("tcp-listen", 6565, "--rate", "1000")
    d = start_daemon()
    try:
        send("ENC=,skip=0")
        send("ENC=on")
        wait_log("-> Skip, the receiver is slow (")
        rx.proc.send_signal(signal.SIGUSR1)
        wait_log("-> Receiver caught up after ")
        rx.proc.terminate()
        rep = rx.report()
        send("ENC=off")
        check(d.stop() == 0, "daemon status")
        check_connection(rep["connections"][0])
    finally:
        d.kill()
        rx.kill()


def udp_case(mode, dest, group=None, resize=False, delay=None):
    # A resized stream is read to its end: the datagrams of the last two groups of pictures
    # come after the change however far the receiver lags.
    rx = Receiver("udp", 6565, *([group] if group else []),
                  *([] if resize else ["--max-units", "60"]))
    d = start_daemon()
    try:
        send("ENC=,udp=%d" % mode)
        if delay is not None:
            send("ENC=,udelay=%d" % delay)
        send("ENC=on")
        d.wait_for("int OpenClientSocket() Sock UDP Connect(6565) is OK => " + dest)
        if resize:
            stream_units(count=2)
            send("ENC=,usize=600")  # takes effect at once
            stream_units(count=4)
            send("ENC=off")
            wait_log("====>> Encoding Stop : nSendQueueRear:")
            rx.proc.terminate()  # it takes what was delivered, then reports
        rep = rx.report()
        if not resize:
            send("ENC=off")
        check(d.stop() == 0, "daemon status")
        conn = rep["connections"][0]
        check(not conn["errors"], "framing errors: %s" % conn["errors"])
        check(conn["first"][0] == "I", "the stream began %s" % conn["first"])
        check(conn["units"]["audio"] == 0, "audio in the paced stream")
        v = conn["video"]
        check(v.get("width") == WIDTH and int(v.get("nb_read_frames", 0)) ==
              conn["units"]["I"] + conn["units"]["P"], "video %s" % v)
        check(conn["datagram_max_first"] <= 1510, "datagrams of %d bytes" % conn["datagram_max_first"])
        if resize:
            check(conn["datagram_max_last"] <= 600, "after usize=600: %d" % conn["datagram_max_last"])
    finally:
        d.kill()
        rx.kill()


def case_udp_unicast():
    udp_case(7, "192.168.0.7", resize=True)


def case_udp_slow_pacer():
    """A pacer far behind the camera (100 ms a datagram) while audio, never sent in this
    mode, is queued: the stream goes on, I-frame after I-frame, through the change too."""
    udp_case(7, "192.168.0.7", resize=True, delay=100000)


def case_udp_broadcast():
    udp_case(-1, "192.168.0.255")


def case_udp_multicast():
    udp_case(255, "224.0.0.1", "224.0.0.1")


def case_session():
    """Start, refused start, restart with a new setting, stop: the texts in order."""
    d = start_daemon()
    try:
        send("ENC=,bitrate=3000000")  # takes effect at the next start
        send("ENC=on-")
        d.wait_for("VEXA Encoder On => bAudio:X, Filename:\n")
        lines = log_lines()
        at = lines.index("==== Encoding Start ====")
        check(lines[at + 1:at + 12] == [
            "ENC=,bitrate=3000000", "ENC=,qscodemin=22", "ENC=,qscodemax=50", "ENC=,frameqp=23",
            "ENC=,frameqp_p=48", "ENC=,frameqp_b=48", "ENC=,log=1", "ENC=,skip=1", "ENC=,udp=0",
            "ENC=,udelay=2000", "ENC=,usize=1510"], "settings at the start: %s" % lines[at:at + 12])
        stream_units(count=1)
        # "log" takes effect at once: verbose lines for every unit while above 0.
        verbose = sum(1 for line in log_lines() if line.startswith("SendToSocket(ftype:"))
        send("ENC=,log=100")
        wait_log("SendToSocket(ftype:", count=verbose + 5)
        send("ENC=,log=0")
        send("ENC=on+other.mp4")
        d.wait_for("VEXA Encoder On refused: a session is running")
        send("ENC=,bitrate=1000000")
        send("ENC=RESET")
        wait_log("==== Encoding Finish ====")
        wait_log("==== Encoding Start ====", count=2)
        lines = log_lines()
        second = len(lines) - 1 - lines[::-1].index("==== Encoding Start ====")
        check(lines[second + 1] == "ENC=,bitrate=1000000", "after the restart: %s" % lines[second:])
        send("ENC=off")
        wait_log("====>> Encoding Stop : nSendQueueRear:")
        d.wait_for("VEXA Encoder Off ")
        check(not os.path.exists(os.path.join(ROOT, "other.mp4")), "a refused start recorded")
        with open(LOG, "rb") as f:
            check(b"\r\n\r\n" in f.read().split(b"====>> Encoding Stop : nSendQueueRear:")[1],
                  "no empty line after the stop line")
        rc = d.stop()
        check(rc == 0, "daemon status %d" % rc)
        check_exit_lines(d.text())
    finally:
        d.kill()


def record_case(how):
    """A recording stopped by "ENC=off", by "close" or by SIGINT is a finished file."""
    d = start_daemon()
    try:
        send("ENC=on+clip.mp4")
        d.wait_for("VEXA Encoder On => bAudio:O, Filename:clip.mp4")
        check("==>> The file creation is success for MP4(H264/AAC) recoding" in log_lines(),
              "no recording: %s" % log_lines()[-20:])
        stream_units(count=3)
        if how == "off":
            send("ENC=off")
            wait_log("--> Finish MP4 Close()")
            check(d.stop() == 0, "daemon status")
        else:
            rc = d.stop(how)
            check(rc == 0, "daemon status %d" % rc)
            check_exit_lines(d.text())
        lines = log_lines()
        check(lines.count("--> Start MP4 Close()") == 1 and lines.count("--> Finish MP4 Close()") == 1,
              "close lines %s" % lines[-20:])
        check_recording(os.path.join(ROOT, "clip.mp4"))
    finally:
        d.kill()


def case_record_off():
    record_case("off")


def case_record_close():
    record_case("close")


def case_record_sigint():
    record_case("sigint")


def session(k):
    """The log lines of session k (from 0), from its start line to its stop line."""
    lines = log_lines()
    starts = [i for i, t in enumerate(lines) if t == "==== Encoding Start ===="]
    at = starts[k]
    stop = next((i for i in range(at, len(lines))
                 if lines[i].startswith("====>> Encoding Stop : ")), len(lines) - 1)
    return lines[at:stop + 1]


def gop_counts(lines):
    """The frames of each group of pictures before an I-frame's statistics line."""
    return [int(m.group(1)) for m in (re.match(r"-> I:\d+/\d+, GOP\((\d+)\):", t)
                                      for t in lines) if m]


def first_gop_sent(lines):
    """The frames of a session's first whole group of pictures that its stream carried: the
    count its second I-frame line gives, less the units skipped for a slow receiver; 2 when
    the stream was still skipping at the stop (what it carried then is not logged)."""
    skipped = [int(m.group(1)) for m in (re.match(r"-> Receiver caught up after (\d+) ", t)
                                         for t in lines) if m]
    slow = sum(1 for t in lines if t.startswith("-> Skip, the receiver is slow ("))
    if slow > len(skipped):
        return 2
    return max(2, gop_counts(lines)[1] - sum(skipped))


def soak(seconds, interval, index, width, height):
    """Sessions of `interval` seconds back to back for `seconds`, streamed to a TCP
    receiver: descriptors and memory stay flat, every session's stream decodes, holding at
    least the frames of its first group of pictures, the exit is clean."""
    global WIDTH, HEIGHT
    WIDTH, HEIGHT = width, height
    sessions = max(2, int(seconds // interval))
    # Ended by its connection count; the guard is never what ends it before CTest would.
    rx = Receiver("tcp-listen", 6565, "--connections", str(sessions),
                  seconds=3 * seconds + 4 * HANG)
    d = start_daemon(index, 60)
    samples = []
    try:
        for k in range(sessions):
            send("ENC=on")
            wait_log("==== Encoding Start ====", count=k + 1)
            time.sleep(interval)  # the session's length, not a check
            # ... and at least its first whole group of pictures, however slow the machine.
            end = time.monotonic() + HANG
            while len(gop_counts(session(k))) < 2:
                check(time.monotonic() < end, "session %d: no second I-frame" % k)
                time.sleep(0.05)
            send("ENC=off")
            wait_log("====>> Encoding Stop : nSendQueueRear:", count=k + 1)
            d.wait_for("VEXA Encoder Off ")
            samples.append(settled_sample(d.proc.pid, samples[0][0] if samples else None))
        rep = rx.report()
        rc = d.stop()
        check(rc == 0, "daemon status %d" % rc)
        check_exit_lines(d.text())
        conns = rep["connections"]
        check(len(conns) == sessions, "%d sessions, %d connections" % (sessions, len(conns)))
        for k, c in enumerate(conns):
            want = first_gop_sent(session(k))
            print("session %d: %d frames, its first group of pictures %d" % (
                k, c["units"]["I"] + c["units"]["P"], want))
            check_connection(c, min_frames=want)
        fds = [s[0] for s in samples]
        rss = [s[1] for s in samples]
        print("descriptors after each session:", fds)
        print("resident kB after each session:", rss)
        check(max(fds[1:] or fds) <= fds[0], "descriptors grew: %s" % fds)
        # The first sessions warm the heap up; after them memory must stay flat.
        warm = min(3, len(rss) // 2)
        mid = warm + (len(rss) - warm) // 2
        if not SANITIZED:
            check(max(rss[mid:]) <= max(rss[warm:mid]) * 1.05 + 2048, "memory grew: %s" % rss)
    finally:
        d.kill()
        rx.kill()


def case_soak_short():
    soak(12, 2, ".4", 640, 480)


def case_soak():
    soak(600, 30, ".0", 1920, 1080)


if __name__ == "__main__":
    run_case(globals(), ROOT)
