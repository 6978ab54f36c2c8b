#!/usr/bin/python3
"""End-to-end runs of the real vexactl against stream receivers that stop accepting, back to
back stream sessions, and long appliance roots.

Run as: e2e_sockets.py CASE, with VEXA_ROOT and VEXA_BIN set by the test runner; the cases
with a TCP receiver inside a network namespace of their own (tests/run_in_netns.sh, port
6565). The daemon runs at 640x480 (index 4) with the simulated camera, codec and microphone.
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import stream_receiver  # noqa: E402
from e2e_common import accepts  # noqa: E402
from e2e_daemon import BIN, HANG, ROOT, VEXACTL, check, fail, run_case  # noqa: E402
from e2e_session import log_lines, send, start_daemon, wait_log  # noqa: E402
from e2e_stream import ZORN, Receiver, check_connection, check_exit_lines  # noqa: E402

FAILED_ZORN = "-> ZORN connection is fail"
STALLED = "-> The receiver took nothing for "


def listener(family, where):
    """A receiver that never accepts by itself: room for one waiting connection, so the
    second one finds its queue full."""
    s = socket.socket(family, socket.SOCK_STREAM)
    if family == socket.AF_INET:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    else:
        os.makedirs(os.path.dirname(where), exist_ok=True)
    s.bind(where)
    s.listen(0)
    return s


def take(lsock, timeout=HANG):
    lsock.settimeout(timeout)
    try:
        sock, _ = lsock.accept()
    except socket.timeout:
        fail("no connection came in %d s" % timeout)
    sock.settimeout(None)
    return sock


def read_stream(sock, units=60, tag="rx"):
    """Reads `units` units of the stream on `sock` and returns the receiver's report of them
    (framing checked, video and audio decoded)."""
    out = os.path.join(ROOT, tag)
    os.makedirs(out, exist_ok=True)
    conn = stream_receiver.Connection(0, out, stream_framing=True)
    args = argparse.Namespace(rate=0, max_units=units, max_frames=0)
    stream_receiver.serve_stream(sock, conn, args, stream_receiver.Deadline(HANG))
    conn.close()
    return conn.report(decode=True)


def descriptors(pid):
    """The daemon's open descriptors and what each one is."""
    where = "/proc/%d/fd" % pid
    out = {}
    for name in os.listdir(where):
        try:
            out[int(name)] = os.readlink(os.path.join(where, name))
        except OSError:
            pass  # closed meanwhile
    return out


def settled_descriptors(pid, want, timeout=HANG):
    """The descriptors once they equal `want` (a device a stop closes may take a moment)."""
    end = time.monotonic() + timeout
    while True:
        got = descriptors(pid)
        if got == want or time.monotonic() > end:
            return got
        time.sleep(0.05)


# ---- cases -------------------------------------------------------------------------------

def case_zorn_never_accepts():
    """A receiver on "zorn" that stops accepting: the session's connection is never read and
    closed after the stall, and every new connect finds the receiver's queue full and fails
    at once, the camera thread trying again at every unit. Commands, a new session and
    SIGINT are carried out meanwhile; once the receiver takes a connection again, the next
    attempt connects and its stream is whole."""
    lsock = listener(socket.AF_UNIX, ZORN)
    d = start_daemon()
    try:
        send("ENC=on")  # connects: the connection waits in the queue and is never read
        d.wait_for("int OpenClientSocket() => Socket Connection(ZORN) is OK")
        wait_log(STALLED)
        wait_log("-> Connection is closed.")
        wait_log(FAILED_ZORN)  # the closed one still fills the queue
        stats = sum(1 for line in log_lines() if line.startswith("-> I:"))
        wait_log("-> I:", count=stats + 1)  # the camera thread goes on
        send("ENC=off")
        d.wait_for("VEXA Encoder Off ")
        wait_log("====>> Encoding Stop : nSendQueueRear:")

        send("ENC=on")  # the queue is still full; no TCP receiver either
        d.wait_for("int OpenClientSocket() Sock Connect Error")
        d.wait_for("VEXA Encoder On => bAudio:O, Filename:\n")
        take(lsock).close()  # the receiver takes the old connection: room again
        wait_log("-> ZORN connection is OK")
        rx = take(lsock)
        # The queue is filled again before this connection can stall: once the reading below
        # ends, however long the checks of what it read take, the daemon's next connect
        # after the stall finds no room (a connect into a full queue would wait for ever).
        filler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        filler.settimeout(HANG)
        filler.connect(ZORN)
        check_connection(read_stream(rx))

        # The receiver stops reading: the daemon closes the connection after the stall, its
        # next connect fails, and SIGINT still ends it.
        wait_log(STALLED, count=2)
        wait_log(FAILED_ZORN, count=2)
        rc = d.stop("sigint")
        check(rc == 0, "daemon status %d" % rc)
        check_exit_lines(d.text())
        lines = log_lines()
        check(lines.count("-> ZORN connection is OK") == 1, "connects: %s" % lines[-40:])
        filler.close()
        rx.close()
    finally:
        d.kill()


def case_tcp_never_accepts():
    """A TCP receiver whose queue is full never takes the session's connection: the start
    goes on without a stream and the stop is carried out; once the receiver has room, the
    next start connects and streams."""
    lsock = listener(socket.AF_INET, ("127.0.0.1", 6565))
    filler = socket.create_connection(("127.0.0.1", 6565))  # fills the queue
    d = start_daemon()
    try:
        send("ENC=on")
        d.wait_for("int OpenClientSocket() Sock Connect Error")
        d.wait_for("VEXA Encoder On => bAudio:O, Filename:\n")
        send("ENC=off")
        d.wait_for("VEXA Encoder Off ")
        take(lsock).close()
        filler.close()
        send("ENC=on")
        d.wait_for("int OpenClientSocket() Sock TCP Connect(6565) is OK")
        rx = take(lsock)
        check_connection(read_stream(rx))
        send("ENC=off")
        d.wait_for("VEXA Encoder Off ")
        rc = d.stop()
        check(rc == 0, "daemon status %d" % rc)
        check(d.text().count("Sock Connect Error") == 1, d.text()[-3000:])
        rx.close()
    finally:
        d.kill()


def case_back_to_back():
    """Stream sessions back to back, each stopped soon after its first I-frame while the
    camera thread may be connecting "zorn" itself: the receiver gets exactly one connection
    per session, each complete and closed at the stop, and the daemon's descriptors are the
    same after every session as before the first."""
    sessions = 24
    d = start_daemon(fps=60)
    # Ended by its connection count; the guard is never what ends it before CTest would.
    rx = Receiver("zorn", ZORN, "--connections", str(sessions), seconds=10 * HANG)
    try:
        send("ENC=,skip=0")
        before = descriptors(d.proc.pid)
        changed = []
        for k in range(sessions):
            stats = sum(1 for line in log_lines() if line.startswith("-> I:"))
            send("ENC=on")
            wait_log("-> I:", count=stats + 1)
            send("ENC=off")
            d.wait_for("VEXA Encoder Off ")
            wait_log("====>> Encoding Stop : nSendQueueRear:", count=k + 1)
            after = settled_descriptors(d.proc.pid, before)
            if after != before:
                changed.append((k, sorted(set(after.items()) ^ set(before.items()))))
        rep = rx.report()
        rc = d.stop()
        check(rc == 0, "daemon status %d" % rc)
        check(not changed, "descriptors after a session differ: %s" % changed)
        conns = rep["connections"]
        check(len(conns) == sessions, "%d sessions, %d connections" % (sessions, len(conns)))
        for c in conns:
            check_connection(c, audio=False, min_frames=1)
        check(log_lines().count("-> ZORN connection is OK") == 0,
              "the camera thread connected beside a session's own connection")
    finally:
        d.kill()
        rx.kill()


def case_long_root():
    """The control socket and the simulator's event socket under roots up to the longest
    whose control socket path fits a socket address; one character more and the daemon says
    it has no control socket, and SIGINT ends it."""
    suffix = "/dev/socket/vexa"
    longest = 107 - len(suffix)  # a socket address holds a path of 107 bytes
    for length in (85, longest - 1, longest, longest + 1):
        if length < len(ROOT) + 2:
            print("SKIP root of %d characters: the test root is longer" % length)
            continue
        root = os.path.join(ROOT, "r" * (length - len(ROOT) - 1))
        check(len(root) == length, root)
        os.makedirs(root)
        env = dict(os.environ, VEXA_ROOT=root)
        out_path = os.path.join(ROOT, "daemon-%d.out" % length)
        with open(out_path, "wb") as out:
            proc = subprocess.Popen([VEXACTL, ".4"], stdout=out, stderr=subprocess.STDOUT,
                                    env=env)
        try:
            def text():
                with open(out_path, "rb") as f:
                    return f.read().decode("latin-1")

            def wait_text(needle):
                end = time.monotonic() + HANG
                while needle not in text():
                    check(time.monotonic() < end and proc.poll() is None,
                          "root of %d: no %r:\n%s" % (length, needle, text()[-3000:]))
                    time.sleep(0.02)

            wait_text("--> Wait Exit Signal")
            sock = root + suffix
            if length > longest:
                wait_text("===============> Cannot Create NetLink Socket!!")
                proc.send_signal(signal.SIGINT)
                check(proc.wait(timeout=HANG) == 0, "root of %d: status" % length)
                continue
            end = time.monotonic() + HANG
            while not accepts(sock):
                check(time.monotonic() < end, "root of %d: no control socket:\n%s"
                      % (length, text()[-3000:]))
                time.sleep(0.02)
            check(os.stat(sock).st_mode & 0o777 == 0o660, "root of %d: mode" % length)
            check(sorted(os.listdir(os.path.dirname(sock))) == ["uevent", "vexa"],
                  "root of %d: %s" % (length, os.listdir(os.path.dirname(sock))))
            r = subprocess.run([VEXACTL, "hello"], capture_output=True, timeout=HANG, env=env)
            check(r.returncode == 104, "root of %d: client status %d" % (length, r.returncode))
            wait_text("EVENT Message:6[hello]")
            subprocess.run([os.path.join(BIN, "vexa-uevent"), "online"], check=True, timeout=HANG,
                           env=env)
            wait_text("HDMI State Change : online:1")
            r = subprocess.run([VEXACTL, "close"], capture_output=True, timeout=HANG, env=env)
            check(r.returncode == 104, "root of %d: close status %d" % (length, r.returncode))
            check(proc.wait(timeout=HANG) == 0, "root of %d: daemon status" % length)
            check("Cannot" not in text(), "root of %d:\n%s" % (length, text()[-3000:]))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    run_case(globals(), ROOT)
