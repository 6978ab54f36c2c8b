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
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_daemon import BIN, ROOT, Daemon, check, check_exit_lines, client, fail, log_lines  # noqa: E402

RECEIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stream_receiver.py")
ZORN = os.path.join(ROOT, "dev/socket/zorn")
WIDTH, HEIGHT = 640, 480


class Receiver:
    """stream_receiver.py in the background; report() waits for its JSON report."""

    def __init__(self, transport, where, *extra, seconds=20, tag="rx"):
        self.out = os.path.join(ROOT, tag)
        self.report_path = os.path.join(self.out, "report.json")
        ready = os.path.join(ROOT, tag + ".ready")
        os.makedirs(self.out, exist_ok=True)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", RECEIVER, transport, str(where), *extra, "--out", self.out,
             "--report", self.report_path, "--ready", ready, "--decode",
             "--seconds", str(seconds)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        end = time.monotonic() + 10
        while not os.path.exists(ready):
            check(time.monotonic() < end and self.proc.poll() is None, "receiver did not start")
            time.sleep(0.02)

    def report(self, timeout=60):
        try:
            out, _ = self.proc.communicate(timeout=timeout)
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


def wait_log(needle, timeout=10, count=1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if sum(1 for line in log_lines() if needle in line) >= count:
            return
        time.sleep(0.02)
    fail("log has no %d x %r:\n%s" % (count, needle, "\n".join(log_lines()[-40:])))


def send(*args):
    r = client(*args)
    check(r.returncode == 104, "%s: client status %d" % (" ".join(args), r.returncode))


def stream_units(timeout=15, needle="-> I:", count=2):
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


def start_daemon():
    d = Daemon(".4")
    send("fps=30")
    return d


# ---- cases -------------------------------------------------------------------------------

def case_tcp_client():
    rx = Receiver("tcp-listen", 6565, "--max-units", "150")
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
        wait_log("VEXA No echo requests for 20000 usecs...Server still alive", 10)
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
        rx = Receiver("zorn", ZORN, "--max-units", "40", "--connections", "2")
        rep = rx.report()
        wait_log("-> ZORN connection is OK", count=2)
        wait_log("-> Connection is closed.")
        send("ENC=off")
        check(d.stop() == 0, "daemon status")
        conns = rep["connections"]
        check(len(conns) == 2, "connections %d" % len(conns))
        for c in conns:
            check_connection(c, min_frames=10)
    finally:
        d.kill()


def case_slow_receiver():
    rx = Receiver("tcp-listen", 6565, "--rate", "20000", seconds=12)
    d = start_daemon()
    try:
        send("ENC=,bitrate=2000000")
        send("ENC=on")
        wait_log("-> Skip, the receiver is slow (", 15)
        rep = rx.report()
        send("ENC=off")
        check(d.stop() == 0, "daemon status")
        conn = rep["connections"][0]
        check(not conn["errors"], "framing errors: %s" % conn["errors"])
    finally:
        d.kill()
        rx.kill()


def udp_case(mode, dest, group=None):
    rx = Receiver("udp", 6565, *([group] if group else []), "--max-units", "60")
    d = start_daemon()
    try:
        send("ENC=,udp=%d" % mode)
        send("ENC=on")
        d.wait_for("int OpenClientSocket() Sock UDP Connect(6565) is OK => " + dest)
        rep = rx.report()
        send("ENC=off")
        check(d.stop() == 0, "daemon status")
        conn = rep["connections"][0]
        check(not conn["errors"], "framing errors: %s" % conn["errors"])
        check(conn["first"][0] == "I", "the stream began %s" % conn["first"])
        check(conn["units"]["audio"] == 0, "audio in the paced stream")
        v = conn["video"]
        check(v.get("width") == WIDTH and int(v.get("nb_read_frames", 0)) ==
              conn["units"]["I"] + conn["units"]["P"], "video %s" % v)
    finally:
        d.kill()
        rx.kill()


def case_udp_unicast():
    udp_case(7, "192.168.0.7")


def case_udp_broadcast():
    udp_case(-1, "192.168.0.255")


def case_udp_multicast():
    udp_case(255, "224.0.0.1", "224.0.0.1")


if __name__ == "__main__":
    name = sys.argv[1]
    try:
        globals()["case_" + name]()
    except AssertionError as e:
        print("FAIL %s: %s" % (name, e))
        sys.exit(1)
    print("PASS %s" % name)
