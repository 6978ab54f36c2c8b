#!/usr/bin/python3
"""End-to-end tests of the real vexactl (daemon and client) under a fresh appliance root.

Run as: e2e_daemon.py CASE   (VEXA_ROOT and VEXA_BIN set by the test runner).
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from e2e_common import as_user, lonely_uid  # noqa: E402

ROOT = os.environ["VEXA_ROOT"]
BIN = os.environ["VEXA_BIN"]
VEXACTL = os.path.join(BIN, "vexactl")
LOG = os.path.join(ROOT, "data/misc/vexa.log")
OLD_LOG = os.path.join(ROOT, "data/misc/vexa_old.log")
SOCK = os.path.join(ROOT, "dev/socket/vexa")

EXIT_LINES = ["--> Wait Join ", "=========Thread Main Exit============="]
# How long a wait for something the daemon does at once may last before the case fails: a
# hang guard only, generous for a loaded machine and the sanitizers, never what a case checks.
HANG = 60


def fail(msg):
    raise AssertionError(msg)


def check(cond, msg):
    if not cond:
        fail(msg)


def run_case(cases, workdir=None):
    """Runs the case named on the command line (its arguments after it): PASS or FAIL."""
    if workdir:
        os.chdir(workdir)  # recordings are made in the daemon's working directory
    name = sys.argv[1]
    try:
        cases["case_" + name](*sys.argv[2:])
    except AssertionError as e:
        print("FAIL %s: %s" % (name, e))
        sys.exit(1)
    print("PASS %s" % name)


# The daemon's environment without a camera: for cases about other parts, so no camera
# thread answers a snapshot or writes to the log meanwhile.
NO_CAMERA = dict(os.environ, VEXA_SIM_VIDEO0_NODE="absent")


class Daemon:
    def __init__(self, *args, env=None, serving=True):
        self.out_path = os.path.join(ROOT, "daemon-%d.out" % time.monotonic_ns())
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([VEXACTL, *args], stdout=self.out, stderr=subprocess.STDOUT,
                                     env=env)
        self.wait_for("--> Wait Exit Signal")
        if serving:
            self.wait_serving()

    def wait_serving(self, timeout=HANG):
        """Until the control server has served a connection: the TV thread opens its socket,
        then connects the TV (seconds under a sanitizer on a busy machine, more than a
        client's 10 s wait for an answer) before its first pass. A connection that ends
        without a word is closed by the server and leaves no trace."""
        end = time.monotonic() + timeout
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(SOCK)
                s.shutdown(socket.SHUT_WR)
                s.settimeout(max(end - time.monotonic(), 0.1))
                check(s.recv(1) == b"", "the control server answered a connection without a word")
                return
            except socket.timeout:
                fail("control server never served:\n" + self.text())
            except OSError:
                check(time.monotonic() < end and self.proc.poll() is None,
                      "control server never accepted:\n" + self.text())
                time.sleep(0.02)
            finally:
                s.close()

    def text(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("latin-1")

    def wait_for(self, needle, timeout=HANG, start=0):
        """The position of `needle` in the output from `start` on, once it is there."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            pos = self.text().find(needle, start)
            if pos >= 0:
                return pos
            if self.proc.poll() is not None and needle not in self.text()[start:]:
                fail("daemon ended (%s) before %r:\n%s" % (self.proc.returncode, needle, self.text()))
            time.sleep(0.02)
        fail("no %r within %ss:\n%s" % (needle, timeout, self.text()))

    def stop(self, how="close"):
        if how == "sigint":
            self.proc.send_signal(signal.SIGINT)
        else:
            command(how)
        rc = self.proc.wait(timeout=HANG)
        self.out.close()
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def client(*args, timeout=HANG):
    return subprocess.run([VEXACTL, *args], capture_output=True, timeout=timeout)


def raw_command(text, timeout=HANG):
    """Sends one command on a connection of the test's own, without a client process to
    start; returns every byte until the daemon closes it."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        end = time.monotonic() + timeout
        while True:
            try:
                s.connect(SOCK)
                break
            except BlockingIOError:  # the server's listen queue is full: it is busy
                check(time.monotonic() < end, "the control server takes no connection")
                time.sleep(0.005)
        s.sendall(text.encode() + b"\0")
        reply = b""
        while True:
            part = s.recv(100)
            if not part:
                return reply
            reply += part
    finally:
        s.close()


def command(*args):
    """What the client sends for `args`, on a connection of the test's own: the client gives
    up after 10 s without an answer, which a daemon slowed down by a busy machine can take.
    Returns the reply's bytes."""
    return raw_command(" ".join('"%s"' % a if " " in a else a for a in args))


def check_exit_lines(text, tv_ran=True):
    """The shut-down lines in order, after the handler's line; tv_ran False: the TV thread
    had ended at its start (no event socket), so its end comes before the join."""
    pos = text.find("-->Do Exiting !!!!")
    check(pos >= 0, "no exit line from the handler:\n" + text)
    for line in EXIT_LINES:
        nxt = text.find(line, pos)
        check(nxt >= 0, "missing %r after the previous exit line:\n%s" % (line, text))
        pos = nxt
    for line in ["==> HDP Detect Exit", "==> AudRecord Exit", "==> Cam In Exit",
                 "=> CamSaveProcess() exit -> nSendQueueRear:0, nSendQueueFront:0"]:
        check(line in text, "missing %r:\n%s" % (line, text))
    tail = text[text.find("--> Wait Join "):text.find(EXIT_LINES[1])]
    joined = ["==> AudRecord Exit", "=> CamSaveProcess() exit"]
    if tv_ran:
        joined.append("==> HDP Detect Exit")
    for line in joined:
        check(line in tail, "%r not between join and end:\n%s" % (line, text))


def log_lines():
    with open(LOG, "rb") as f:
        data = f.read()
    check(data.endswith(b"\r\n") or data == b"", "log does not end in CR LF: %r" % data[-20:])
    lines = data.split(b"\r\n")[:-1]
    for line in lines:
        check(re.match(rb"^\d+\.\d{3} ", line), "bad log line %r" % line)
    return [line.split(b" ", 1)[1].decode() for line in lines]


# ---- cases -------------------------------------------------------------------------------

def case_first_start():
    check(not os.path.exists(LOG), "fresh root has a log")
    d = Daemon()
    try:
        check(not os.path.exists(OLD_LOG), "first start made an old log")
        lines = log_lines()
        check(lines[:2] == ["==== VEXA START ====", "g_resolution_idx:1, width:1280, height:720"],
              "log begins %r" % lines[:2])
        check("\n==== VEXA START ====\n" in d.text(), "start line not framed")
        end = time.monotonic() + HANG  # the mode is set just after the server opens
        while os.stat(SOCK).st_mode & 0o777 != 0o660 and time.monotonic() < end:
            time.sleep(0.02)
        check(os.stat(SOCK).st_mode & 0o777 == 0o660, "control socket mode %o" % os.stat(SOCK).st_mode)
        second = client()
        check(second.returncode == 4, "second start status %d" % second.returncode)
        check(second.stdout == b"VEXA is already runing\n", "second start said %r" % second.stdout)
        rc = d.stop("close")
        check(rc == 0, "daemon status %d" % rc)
        check_exit_lines(d.text())
    finally:
        d.kill()


def case_start_arguments():
    sizes = {0: (1920, 1080), 1: (1280, 720), 2: (720, 576), 3: (720, 480), 4: (640, 480),
             5: (2560, 1920)}
    for arg, idx in [(".3", 3), (".9", 1), (".", 0), ("", 1), (".5", 5), (".x", 0), (".2", 2),
                     (".4", 4)]:
        d = Daemon(arg)
        try:
            w, h = sizes[idx]
            want = "g_resolution_idx:%d, width:%d, height:%d" % (idx, w, h)
            check(want in log_lines(), "start %r: log %r" % (arg, log_lines()))
            check(d.stop() == 0, "status")
        finally:
            d.kill()


def case_long_root():
    """A root whose control socket path no socket address holds: the daemon keeps the
    appliance's line, names the path and the cause on its console and in its log, and runs
    on until SIGINT."""
    root = os.path.join(ROOT, "r" * (120 - len(ROOT)))
    sock = os.path.join(root, "dev/socket/vexa")
    check(len(sock) > 108, "path of %d bytes" % len(sock))
    note = ("=> Control socket %s not created: File name too long; the daemon runs without "
            "commands" % sock)
    d = Daemon(env=dict(NO_CAMERA, VEXA_ROOT=root), serving=False)
    try:
        d.wait_for(note)
        check("===============> Cannot Create NetLink Socket!!\n" in d.text(),
              "the appliance's line:\n" + d.text())
        with open(os.path.join(root, "data/misc/vexa.log"), "rb") as f:
            log = f.read().decode("latin-1")
        check(note + "\r\n" in log, "log:\n" + log)
        check(d.stop("sigint") == 0, "daemon status")
        check_exit_lines(d.text())
    finally:
        d.kill()


def case_bad_roots():
    """Roots where the sockets cannot be made: a root that is a file, a socket folder that is
    missing and cannot be made (a dangling link), a read-only socket folder that holds a
    stale socket. The daemon keeps the appliance's line, names the socket it could not make
    and the cause on its console and, where the root holds a log, in its log; it serves
    nothing, runs on until SIGINT and ends with 0. Runs in a mount namespace of its own
    (unshare -m) for the read-only bind mount."""
    a_file = os.path.join(ROOT, "file")
    open(a_file, "w").close()
    dangling = os.path.join(ROOT, "dangling")
    os.makedirs(dangling)
    os.symlink(os.path.join(ROOT, "nowhere"), os.path.join(dangling, "dev"))
    ro = os.path.join(ROOT, "ro")
    os.makedirs(os.path.join(ro, "dev/socket"))
    open(os.path.join(ro, "dev/socket/uevent"), "w").close()
    subprocess.run(["mount", "--bind", os.path.join(ro, "dev"), os.path.join(ro, "dev")],
                   check=True)
    subprocess.run(["mount", "-o", "remount,bind,ro", os.path.join(ro, "dev")], check=True)
    for root, cause, logged in [(a_file, "Not a directory", False),
                                (dangling, "No such file or directory", True),
                                (ro, "Read-only file system", True)]:
        note = ("=> Event socket %s/dev/socket/uevent not created: %s; the daemon runs without "
                "TV output and commands" % (root, cause))
        env = dict(NO_CAMERA, VEXA_ROOT=root)
        d = Daemon(env=env, serving=False)
        try:
            d.wait_for(note)
            check("Cannot Bind NetLink Socket\n" + note + "\n" in d.text(),
                  "the appliance's line, then the cause:\n" + d.text())
            if logged:
                with open(os.path.join(root, "data/misc/vexa.log"), "rb") as f:
                    log = f.read().decode("latin-1")
                check(note + "\r\n" in log, "log:\n" + log)
            r = subprocess.run([VEXACTL, "hello"], capture_output=True, timeout=HANG, env=env)
            check(r.returncode == 4, "%s: client status %d" % (root, r.returncode))
            check(d.stop("sigint") == 0, "%s: daemon status" % root)
            check_exit_lines(d.text(), tv_ran=False)
        finally:
            d.kill()
    check(not os.path.exists(os.path.join(ROOT, "nowhere")), "the link's target was made")


def case_log_rotation():
    os.makedirs(os.path.dirname(LOG), exist_ok=True)
    old = bytes((i * 7 + i // 300) % 256 for i in range(200003))  # larger than one copy piece
    with open(LOG, "wb") as f:
        f.write(old)
    d = Daemon(env=NO_CAMERA)
    try:
        with open(OLD_LOG, "rb") as f:
            check(f.read() == old, "old log differs from the previous log")
        check(log_lines()[0] == "==== VEXA START ====", "new log does not begin with the start")
        os.remove(LOG)
        r = client("still=off")
        check(r.returncode == 104, "status %d" % r.returncode)
        # The next log line recreates the log: stopping logs the send thread's end.
        check(d.stop() == 0, "status")
        check(log_lines() == ["=> CamSaveProcess() exit -> nSendQueueRear:0, nSendQueueFront:0"],
              "recreated log %r" % log_lines())
    finally:
        d.kill()


def case_client_without_daemon():
    for args in [("still=/data/misc/logo1.bmp",), ("monitor",), ("res", "2")]:
        r = client(*args)
        check(r.returncode == 4, "%r status %d" % (args, r.returncode))
        check(re.fullmatch(rb"VEXA Connecting Error \(.+\)\n", r.stderr), "stderr %r" % r.stderr)
        check(r.stdout == b"", "stdout %r" % r.stdout)


def case_commands():
    # Without a codec an encoder start fails (the sessions' own tests run it with one).
    os.environ["VEXA_SIM_MFC_NODE"] = "absent"
    d = Daemon()
    try:
        r = client("still=/data/misc/logo1.bmp")
        check(r.returncode == 104, "still= status %d" % r.returncode)
        check(r.stderr == b"Lost connection to VEXA - Maybe Done!!\n", "stderr %r" % r.stderr)
        d.wait_for("EVENT Message PreCheck:27[still=/data/misc/logo1.bmp]")
        d.wait_for("VEXA Load Failure! Still BMP:/data/misc/logo1.bmp")
        r = client("hello", "world")
        check(r.returncode == 104, "unknown status %d" % r.returncode)
        d.wait_for("EVENT Message:12[hello world]")
        r = client("still=/a b.bmp")
        d.wait_for('EVENT Message:17["still=/a b.bmp"]')
        check("VEXA Load Failure! Still BMP:/a b.bmp" not in d.text(), "quoted text matched still=")
        client("res", "2")
        d.wait_for("Do Resolution Change 2")
        d.wait_for("[HDMI] Resolution Changed-go Preset !")
        r = client("bmp_c=64")
        check(r.returncode == 104 and r.stdout == b"Create BMP Parese Error\n", "bmp_c: %r" % (r,))
        r = client("ENC=on")
        d.wait_for("VEXA Encoder Open Failed!")
        r = client("ENC=,usize=0")
        d.wait_for("=> VEXA-ENC usize=0 refused (kept 1510)")
        check("=> Rcv VEXA-ENC Command : ENC=,usize=0" in log_lines(), "setting not logged")
        # A hot-plug event injected from outside.
        subprocess.run([os.path.join(BIN, "vexa-uevent"), "online"], check=True, timeout=HANG)
        d.wait_for("HDMI State Change : online:1")
        check(d.stop() == 0, "status")
    finally:
        d.kill()


def case_command_length():
    d = Daemon()
    try:
        word = "x" * 254
        r = client(word)
        check(r.returncode == 104, "254 status %d" % r.returncode)
        d.wait_for("EVENT Message PreCheck:255[%s]" % word)
        # Two words of 127 with the blank between: 255 characters, not sent.
        r = client("y" * 127, "y" * 127)
        check(r.returncode == 7, "255 status %d" % r.returncode)
        check(b"not sent" in r.stderr, "stderr %r" % r.stderr)
        r = client("z" * 255)
        check(r.returncode == 7, "255 status %d" % r.returncode)
        # Commands are served in the order they connect: once a later one is seen, nothing
        # of the refused ones can still arrive.
        check(client("after").returncode == 104, "marker status")
        d.wait_for("EVENT Message PreCheck:6[after]")
        check("yyy" not in d.text() and "zzz" not in d.text(), "a long command arrived")
        check(d.stop() == 0, "status")
    finally:
        d.kill()


def case_monitor():
    d = Daemon()
    try:
        start = time.monotonic()
        mon = subprocess.Popen([VEXACTL, "monitor"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = mon.stdout.readline()  # written once connected, before its 10 s wait
        connected = time.monotonic()
        # Commands are still served while the monitor client sits silent: each is answered
        # before the monitor's 10 s are over, which a server waiting on it would sit out
        # (sent by the test itself: a busy machine may take seconds to start a client).
        for _ in range(3):
            reply = raw_command("bmp_c=64")
            check(reply == b"Create BMP Parese Error\n\0", "reply %r" % reply)
            check(mon.poll() is None, "command stalled behind the monitor")
        rest, err = mon.communicate(timeout=60)
        end = time.monotonic()
        check(mon.returncode == 110, "monitor status %d" % mon.returncode)
        check(first + rest == b"[Connected to VEXA]\n", "monitor stdout %r" % (first + rest))
        check(err == b"[TIMEOUT]\n", "monitor stderr %r" % err)
        # Its 10 s, not less; not twice that (a hang guard that still tells the two apart).
        check(end - start >= 9.5 and end - connected < 20, "monitor took %.1fs, %.1fs after "
              "connecting" % (end - start, end - connected))
        check(d.stop() == 0, "status")
    finally:
        d.kill()


def case_client_write_error():
    """A client whose standard output takes nothing: on /dev/full the answer, the monitor's
    first line and a second daemon's refusal are lost, each told as "vexactl: write error:
    No space left on device"; the clients end with the write's errno (28, ENOSPC), the
    refused daemon with its 4. A pipe without a reader ends the client by SIGPIPE."""
    full_line = b"vexactl: write error: " + os.strerror(28).encode() + b"\n"
    d = Daemon(env=NO_CAMERA)
    try:
        for args, status in [(["bmp_c=64"], 28), (["monitor"], 28), ([".2"], 4), ([], 4)]:
            with open("/dev/full", "wb") as full:
                r = subprocess.run([VEXACTL, *args], stdout=full, stderr=subprocess.PIPE,
                                   timeout=HANG)
            check((r.returncode, r.stderr) == (status, full_line),
                  "%r: status %d, stderr %r" % (args, r.returncode, r.stderr))
        reader, writer = os.pipe()
        os.close(reader)
        try:
            r = subprocess.run([VEXACTL, "bmp_c=64"], stdout=writer, stderr=subprocess.PIPE,
                               timeout=HANG)
        finally:
            os.close(writer)
        check(r.returncode == -signal.SIGPIPE, "no reader: status %d, stderr %r"
              % (r.returncode, r.stderr))
        # Standard output as it should be: the answer, and the usual end.
        r = client("bmp_c=64")
        check((r.returncode, r.stdout) == (104, b"Create BMP Parese Error\n"), "bmp_c: %r" % (r,))
        check(d.stop() == 0, "status")
    finally:
        d.kill()


def case_client_interrupted():
    """A client whose wait for the answer is interrupted (EINTR, injected by strace) waits
    again: it prints the answer and ends with 104, not with the interruption's 4."""
    d = Daemon(env=NO_CAMERA)
    try:
        r = subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e",
                            "inject=select,pselect6:error=EINTR:when=1", VEXACTL, "bmp_c=64"],
                           capture_output=True, timeout=HANG,
                           env=dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") +
                                    ":detect_leaks=0"))
        check((r.returncode, r.stdout, r.stderr) ==
              (104, b"Create BMP Parese Error\n", b"Lost connection to VEXA - Maybe Done!!\n"),
              "%r" % (r,))
        check(d.stop() == 0, "status")
    finally:
        d.kill()


def case_player_input():
    """vexa-play keeps its picture until its standard input ends; an input whose read fails
    (a folder) is no such end: status 1 with the cause, the picture's memory released all
    the same."""
    player = os.path.join(BIN, "vexa-play")
    folder = os.open(ROOT, os.O_RDONLY | os.O_DIRECTORY)
    try:
        r = subprocess.run([player, "64", "48", "16", "128", "128"], stdin=folder,
                           capture_output=True, timeout=HANG)
    finally:
        os.close(folder)
    check(r.returncode == 1 and r.stderr == b"vexa-play: standard input: Is a directory\n",
          "status %d, stderr %r" % (r.returncode, r.stderr))
    check(re.fullmatch(rb"PLAY\[1,1,0,[0-9a-f]+,[0-9a-f]+,0,0,0\]\n", r.stdout), "%r" % r.stdout)
    r = subprocess.run([player, "64", "48", "16", "128", "128"], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=HANG)
    check((r.returncode, r.stderr) == (0, b""), "an input that ends: %r" % (r,))
    r = subprocess.run([os.path.join(BIN, "vexa-physmem")], capture_output=True, timeout=HANG)
    check(r.returncode == 0 and b"vexa-play" not in r.stdout, "memory kept: %r" % r.stdout)


def case_close_variants():
    for how in ["close", "--close", "sigint"]:
        d = Daemon()
        try:
            rc = d.stop(how)
            check(rc == 0, "%s: status %d" % (how, rc))
            check_exit_lines(d.text())
        finally:
            d.kill()
    # A SIGINT within the second after "--> Wait Exit Signal" is not lost.
    d = Daemon()
    try:
        d.proc.send_signal(signal.SIGINT)
        check(d.proc.wait(timeout=HANG) == 0, "early SIGINT")
    finally:
        d.kill()


def case_two_daemons():
    for _ in range(5):
        outs = [open(os.path.join(ROOT, "race%d.out" % i), "wb") for i in range(2)]
        procs = [subprocess.Popen([VEXACTL], stdout=o, stderr=subprocess.STDOUT) for o in outs]
        end = time.monotonic() + HANG
        while all(p.poll() is None for p in procs) and time.monotonic() < end:
            time.sleep(0.05)
        ended = [p for p in procs if p.poll() is not None]
        check(len(ended) >= 1, "neither start ended")
        loser = ended[0]
        check(loser.returncode == 4, "loser status %d" % loser.returncode)
        with open(outs[procs.index(loser)].name, "rb") as f:
            check(f.read() == b"VEXA is already runing\n", "loser text")
        # The other one is the daemon: it reaches its wait for the exit signal and stays.
        winner = procs[1 - procs.index(loser)]
        with open(outs[procs.index(winner)].name, "rb") as f:
            end = time.monotonic() + HANG
            while b"--> Wait Exit Signal" not in f.read():
                check(winner.poll() is None, "the winner ended (%s)" % winner.returncode)
                check(time.monotonic() < end, "the winner never waited for the exit signal")
                time.sleep(0.05)
                f.seek(0)
        end = time.monotonic() + HANG
        while True:
            try:
                command("close")
                break
            except (FileNotFoundError, ConnectionRefusedError):  # the winner is still starting
                check(time.monotonic() < end, "winner never served")
                time.sleep(0.1)
        check(winner.wait(timeout=HANG) == 0, "winner status")
        for o in outs:
            o.close()


def case_sim_control():
    """The running daemon's simulated hardware answers vexa-sim; its command clients don't
    take that over."""
    sim = os.path.join(BIN, "vexa-sim")
    d = Daemon()
    try:
        check(client("res", "2").returncode == 104, "res status")
        r = subprocess.run([sim, "help"], capture_output=True, timeout=HANG)
        check(r.returncode == 0 and b"camera 0|1 stall on|off" in r.stdout, "help: %r" % (r,))
        r = subprocess.run([sim, "camera", "0", "stall", "on"], capture_output=True, timeout=HANG)
        check(r.returncode == 0 and r.stdout == b"" and r.stderr == b"", "stall: %r" % (r,))
        r = subprocess.run([sim, "show"], capture_output=True, timeout=HANG)
        check(r.returncode == 0, "show status %d" % r.returncode)
        state = json.loads(r.stdout)
        check(state["pid"] == d.proc.pid, "served by pid %r, not the daemon" % state["pid"])
        check(state["devices"]["/dev/video0"]["stall"] is True, "state %r" % state)
        r = subprocess.run([sim, "uevent", "online"], capture_output=True, timeout=HANG)
        check(r.returncode == 0, "uevent status %d" % r.returncode)
        d.wait_for("HDMI State Change : online:1")
        check(d.stop() == 0, "status")
    finally:
        d.kill()
    r = subprocess.run([sim, "show"], capture_output=True, timeout=HANG)
    check(r.returncode == 2 and b"no simulated appliance runs on this root" in r.stderr,
          "after the daemon: %r" % (r,))


def case_faults():
    d = Daemon(env=NO_CAMERA)
    try:
        # A client that gave up before its answer does not end the daemon.
        for _ in range(20):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(SOCK)
            s.sendall(b"bmp_c=64\0")
            s.close()
        # A silent connection does not hold the next command.
        silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        silent.connect(SOCK)
        r = client("bmp_c=64")
        check(r.stdout == b"Create BMP Parese Error\n", "stalled: %r" % (r,))
        # ... while the silent one is still held: a server that waited on it until its idle
        # limit would have closed it first.
        silent.setblocking(False)
        try:
            held = silent.recv(1) != b""
        except BlockingIOError:
            held = True
        check(held, "the command was served only after the silent connection was dropped")
        silent.close()
        # A pending snapshot request given up by a new connection is answered and closed.
        first = subprocess.Popen([VEXACTL, "bmp=/data/misc/snap.bmp"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        d.wait_for("EVENT Message:24[bmp=/data/misc/snap.bmp]")
        client("hello")
        out, err = first.communicate(timeout=HANG)
        check(out == b"Save BMP Fail\n" and first.returncode == 104, "pending: %r %r" % (out, err))
        # A path that does not fit is refused.
        reply = raw_command("bmp=/" + "p" * 400)
        check(reply == b"Save BMP Fail\n\0", "long path reply %r" % reply)
        check(d.proc.poll() is None, "daemon died")
        check(d.stop() == 0, "status")
    finally:
        d.kill()


def run_limited(limits, uid=None):
    """Starts the daemon under resource limits (and another user); returns status, output."""
    def setup():
        import resource
        for res, value in limits:
            resource.setrlimit(res, (value, value))
        if uid is not None:
            as_user(uid)()
    # No camera: the simulated camera's own threads would count against the limit.
    r = subprocess.run([VEXACTL], capture_output=True, timeout=HANG, preexec_fn=setup,
                       env=NO_CAMERA)
    return r.returncode, (r.stdout + r.stderr).decode("latin-1")


def case_failed_startup():
    import resource
    # No thread can get its stack: the first creation fails.
    rc, out = run_limited([(resource.RLIMIT_STACK, 1 << 40)])
    check(rc == 1, "status %d:\n%s" % (rc, out))
    check("HDP Thread Creation Error!" in out, out)
    check("--> Wait Exit Signal" not in out, out)
    if os.getuid() != 0:
        print("SKIP thread-count part: needs root")
        return
    # A user of its own with room for one or two threads beside the main thread and the
    # simulator's control thread: a later creation fails, and the threads already started
    # are stopped and joined before the daemon ends non-zero.
    uid = lonely_uid()
    os.chown(ROOT, uid, uid)
    for tasks in (3, 4):
        rc, out = run_limited([(resource.RLIMIT_NPROC, tasks)], uid)
        check(rc == 1, "tasks %d: status %d:\n%s" % (tasks, rc, out))
        errors = [e for e in ["Cam In Thread Creation Error!", "Aud Record Thread Creation Error!",
                              "Cam Save Thread Creation Error!"] if e in out]
        check(len(errors) == 1, "tasks %d: %s" % (tasks, out))
        check(out.find("==> HDP Detect Exit") > out.find(errors[0]), "TV thread not joined:\n" + out)
        check("--> Wait Exit Signal" not in out, out)
        check(not os.path.exists(SOCK) or client("hello").returncode == 4, "a daemon still serves")


if __name__ == "__main__":
    run_case(globals())
