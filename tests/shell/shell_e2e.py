#!/usr/bin/python3
"""End-to-end runs of quibshellproc and quibshellcmd under a fresh appliance root.

Usage: shell_e2e.py SCENARIO. VEXA_ROOT and VEXA_BIN come from the test runner. The shell
is the real /bin/sh (linked at $VEXA_ROOT/system/bin/sh); vexactl is a stand-in script that
records its arguments, one call a line, in $VEXA_ROOT/vexactl.calls.
"""
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from e2e_common import lonely_uid  # noqa: E402

ROOT = os.environ["VEXA_ROOT"]
BIN = os.environ["VEXA_BIN"]
MISC = os.path.join(ROOT, "data/misc")
CALLS = os.path.join(ROOT, "vexactl.calls")
SOCK = os.path.join(ROOT, "data/sock_ipc")
NOBODY = 65534
SUFFIX = os.environ.get("QUIBSHELL_E2E_SUFFIX", "")  # "_static": the board's static builds
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d> : "
CONF = (b'ap_scan=2\nnetwork={\nssid="MyAP"\nmode=2\nfrequency=2462\nkey_mgmt=WPA-PSK\n'
        b'proto=RSN\npairwise=CCMP\npsk="12345678"\n}')


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def setup_root(vexactl=True):
    os.makedirs(os.path.join(ROOT, "system/bin"), exist_ok=True)
    os.makedirs(os.path.join(MISC, "wifi"), exist_ok=True)
    os.symlink("/bin/sh", os.path.join(ROOT, "system/bin/sh"))
    if vexactl:
        path = os.path.join(MISC, "vexactl")
        with open(path, "w") as f:
            f.write('#!/bin/sh\necho "$*" >> "$VEXA_ROOT/vexactl.calls"\nexit 104\n')
        os.chmod(path, 0o755)
    # Other users may pass through the root, so only the socket's own mode keeps them out.
    for d in (ROOT, os.path.join(ROOT, "data")):
        os.chmod(d, 0o755)


def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except FileNotFoundError:
        return b"" if "b" in mode else ""


def calls():
    return read(CALLS).splitlines()


def wait_for(cond, what, seconds=60.0):
    """Polls cond until it holds: `seconds` is a hang guard only, generous for a loaded
    machine and the sanitizers."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.01)
    fail("timed out waiting for " + what)


def logo(name):
    return "still=" + os.path.join(MISC, name)


def proc_pictures(count):
    names = ["logo4.bmp", "logo1.bmp", "logo2.bmp", "logo3.bmp"]
    return [logo("logo.bmp")] + [logo(names[n % 4]) for n in range(2, count + 1)]


CMD_PICTURES = [logo("logo.bmp")] + [logo(["logo4.bmp", "logo1.bmp", "logo2.bmp", "logo3.bmp"][i % 4])
                                     for i in range(1, 20)]


class Proc:
    """A running quibshellproc."""

    def __init__(self, scale, env=None, preexec=None, argv_prefix=()):
        e = dict(os.environ, VEXA_SLEEP_SCALE=str(scale))
        e.update(env or {})
        self.log = os.path.join(MISC, "quibshellproc.log")
        self.p = subprocess.Popen(list(argv_prefix) + [os.path.join(BIN, "quibshellproc" + SUFFIX)],
                                  env=e, stdout=subprocess.DEVNULL, preexec_fn=preexec)
        wait_for(lambda: os.path.exists(SOCK), "the socket")

    def text(self):
        return read(self.log)

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        self.p.wait(10)

    def wait_logos_done(self):
        wait_for(lambda: " end t_logothread \n " in self.text(), "the end of the logos")


def send(text, uid=0):
    """Sends one datagram as `uid`; returns None or the error the sender met."""
    data = text.encode("latin-1") if isinstance(text, str) else text
    if uid == 0:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            s.sendto(data, SOCK)
        except OSError as err:
            return err.strerror
        finally:
            s.close()
        return None
    code = ("import socket,sys\ns=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM)\n"
            "try:\n s.sendto(sys.stdin.buffer.read(),%r)\nexcept OSError as e:\n"
            " print(e.strerror); sys.exit(3)\n" % SOCK)
    r = subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
                        "/usr/bin/python3", "-c", code], input=data, capture_output=True)
    return r.stdout.decode().strip() if r.returncode else None


def served(proc, text):
    """Sends `text`, then a marker command; returns the log lines (without their time stamps)
    that `text` added, once the marker has run and been logged."""
    before = len(proc.text())
    check(send(text) is None, "send failed: %r" % text)
    marker = os.path.join(ROOT, "marker")
    if os.path.exists(marker):
        os.unlink(marker)
    tail = "received CMD=printf done > %s\n" % marker
    check(send("printf done > %s" % marker) is None, "marker send failed")
    done = re.compile(STAMP + re.escape(tail) + STAMP + r"cmd status=0\n$")
    wait_for(lambda: done.search(proc.text()[before:]), "the marker after %r" % text)
    added = proc.text()[before:]
    return re.split(STAMP, added[:done.search(added).start()])[1:]


def scenario_proc_datagrams():
    setup_root()
    proc = Proc(0.001)
    try:
        proc.wait_logos_done()
        export = "export PATH=%s/:$PATH" % MISC
        check(calls() == proc_pictures(60) + ["still=off"], "logo sequence: %r" % calls())
        check(re.fullmatch(STAMP + " start quibshellProc \n " + STAMP + r"socket open success  "
                           r"/data/sock_ipc \n" + STAMP + " start t_logothread \n " + STAMP +
                           " end t_logothread \n ", proc.text()), "log: %r" % proc.text())
        st = os.stat(SOCK)
        check(stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == 0, "socket mode %o" % st.st_mode)

        # logo_stop anywhere in the text: nothing runs, nothing is logged.
        check(served(proc, "touch %s/stopped; logo_stop; echo" % ROOT) == [], "logo_stop logged")
        check(not os.path.exists(os.path.join(ROOT, "stopped")), "logo_stop ran")

        # Access point: the file byte for byte, owner and group only, password nowhere logged.
        conf = os.path.join(MISC, "wifi/wpa_ap.conf")
        added = (served(proc, "ssid_MyAP;pw_12345678901"))
        check(added == ["received CMD=ssid_MyAP\n", "received CMD=%s\n" % export, "cmd status=0\n"],
              "access-point log: %r" % added)
        check(read(conf, "rb") == CONF, "configuration: %r" % read(conf, "rb"))
        check(stat.S_IMODE(os.stat(conf).st_mode) == 0o640, "configuration mode")
        os.unlink(conf)
        for bad in ['ssid_a"b;pw_12345678', "ssid_ab\n}\nnetwork={\nssid=\"x;pw_12345678",
                    "ssid_ab;pw_12\n45678", "ssid_ab\\;pw_12345678", "ssid_;pw_12345678",
                    "ssid_MyAP", "pw_12345678 ssid_x"]:
            added = (served(proc, bad))
            check(len(added) == 1 and added[0].startswith("refused access-point command ("),
                  "refusal of %r: %r" % (bad, added))
            check(not os.path.exists(conf), "refused text wrote %r" % bad)
        check("12345678" not in proc.text(), "password logged")

        # The cuts, seen in the text that runs; the redirect beyond a cut never runs.
        cases = [
            ("echo umount 0123456789 > %s/cut1" % ROOT, 18),
            ("echo mount " + "m" * 40 + " > %s/cut2" % ROOT, 46),
            ("echo pm enable " + "e" * 80 + " > %s/cut3" % ROOT, 86),
            ("echo pm disable " + "d" * 80 + " > %s/cut4" % ROOT, 87),
            ("echo " + "x" * 295, 254),  # a 300-byte datagram is read as its first 254 bytes
        ]
        for text, keep in cases:
            added = (served(proc, text))
            check(added == ["received CMD=%s\n" % text[:keep], "cmd status=0\n"],
                  "cut of %r: %r" % (text, added))
        check(not any(os.path.exists(os.path.join(ROOT, "cut%d" % i)) for i in range(1, 5)),
              "a cut redirect ran")

        # Real /bin/sh, raw wait status in the log.
        added = (served(proc, "printf ran > %s/ran; exit 3" % ROOT))
        check(added[-1] == "cmd status=768\n", "status: %r" % added)
        check(read(os.path.join(ROOT, "ran")) == "ran", "command did not run")
        added = (served(proc, "no_such_program_4711"))
        check(added[-1] == "cmd status=32512\n", "status: %r" % added)

        # Another user cannot even reach the socket; nothing of theirs runs.
        err = send("printf x > %s/intruder" % ROOT, uid=NOBODY)
        check(err == "Permission denied", "other user's send: %r" % err)
        served(proc, "true")
        check(not os.path.exists(os.path.join(ROOT, "intruder")), "other user's command ran")
        check(calls()[-1] == "still=off" and len(calls()) == 61, "a datagram started logos")
    finally:
        proc.stop()


def scenario_proc_allowed_uid():
    """With another allowed user, its datagrams are served and root's are dropped and logged."""
    setup_root()
    proc = Proc(0.001, env={"QUIBSHELL_ALLOWED_UID": str(NOBODY)})
    try:
        proc.wait_logos_done()
        st = os.stat(SOCK)
        check(stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == NOBODY, "socket owner")
        before = proc.text()
        check(send("printf root > %s/from_root" % ROOT) is None, "root send")
        wait_for(lambda: "dropped datagram from uid 0 pid " in proc.text(), "the drop line")
        check(send("printf nobody > %s/from_nobody" % ROOT, uid=NOBODY) is None, "nobody send")
        wait_for(lambda: os.path.exists(os.path.join(ROOT, "from_nobody")), "nobody's command")
        check(not os.path.exists(os.path.join(ROOT, "from_root")), "root's command ran")
        added = re.split(STAMP, proc.text()[len(before):])[1:]
        check(re.fullmatch(r"dropped datagram from uid 0 pid \d+\n", added[0]), repr(added))
        check(added[1] == "received CMD=printf nobody > %s/from_nobody\n" % ROOT, repr(added))
    finally:
        proc.stop()


def scenario_proc_logo_stop():
    """A datagram is served between pictures; logo_stop ends the cycle early with off. The
    pictures come half a second apart, so the whole cycle (30 s) outlasts any delay a busy
    machine puts into serving the two datagrams."""
    setup_root()
    proc = Proc(0.5)
    try:
        wait_for(lambda: len(calls()) >= 3, "three pictures")
        served(proc, "printf x > %s/between" % ROOT)
        check(" end t_logothread" not in proc.text(), "served only after the logos")
        send("echo a; logo_stop; echo b")
        proc.wait_logos_done()
        got = calls()
        check(4 <= len(got) <= 60, "pictures after logo_stop: %d of 60" % (len(got) - 1))
        check(got[:-1] == proc_pictures(len(got) - 1) and got[-1] == "still=off", repr(got))
    finally:
        proc.stop()


def scenario_proc_failing_starts():
    """When no shell can be started at all, the logo loop still ends after its 60 rounds."""
    setup_root()
    lonely = lonely_uid()
    for dirpath, dirs, files in os.walk(ROOT):
        for name in dirs + files:
            os.lchown(os.path.join(dirpath, name), lonely, lonely)
    os.chown(ROOT, lonely, lonely)
    # Room for the service and its logo thread only: every vfork then fails.
    start = time.monotonic()
    proc = Proc(0.01, env={"QUIBSHELL_ALLOWED_UID": str(lonely)},
                argv_prefix=["prlimit", "--nproc=2", "setpriv", "--reuid=%d" % lonely,
                             "--regid=%d" % lonely, "--clear-groups"])
    try:
        proc.wait_logos_done()
        elapsed = time.monotonic() - start
        check(calls() == [], "a picture command ran: %r" % calls())
        check(elapsed >= 0.5, "the failing loop did not pause: %.3f s" % elapsed)
    finally:
        proc.stop()


def scenario_proc_bad_roots():
    """A socket that cannot be bound under the root (a missing folder, a read-only root that
    holds a stale socket, a root that is a file) is named with its path and the cause, and
    the service ends with 1 at once. Runs in a mount namespace of its own (unshare -m)."""
    missing = os.path.join(ROOT, "missing")
    a_file = os.path.join(ROOT, "file")
    open(a_file, "w").close()
    ro = os.path.join(ROOT, "ro")
    os.makedirs(os.path.join(ro, "data"))
    open(os.path.join(ro, "data/sock_ipc"), "w").close()
    subprocess.run(["mount", "--bind", ro, ro], check=True)
    subprocess.run(["mount", "-o", "remount,bind,ro", ro], check=True)
    for root, cause in [(missing, "No such file or directory"), (ro, "Read-only file system"),
                        (a_file, "Not a directory")]:
        r = subprocess.run([os.path.join(BIN, "quibshellproc" + SUFFIX)], capture_output=True,
                           env=dict(os.environ, VEXA_ROOT=root), timeout=60)
        check(r.returncode == 1, "%s: status %d" % (root, r.returncode))
        want = "binding datagram socket %s/data/sock_ipc: %s\n" % (root, cause)
        check(r.stderr == want.encode(), "%s: %r" % (root, r.stderr))
        check(r.stdout.endswith(b"****** ipc_msgq_open error[MSG_QUEUE_HDMI_KEY].. exit \r"
                                b"************* end quibshellProc \r"), "%s: %r" % (root, r.stdout))
    check(not os.path.exists(missing), "a folder was made")


def scenario_proc_select_fails():
    """A wait on the socket that fails (an error injected into the first select by strace)
    ends the service with 1 and the cause on standard error; one interrupted (EINTR) is
    waited again, and the service serves on."""
    setup_root()
    strace = ["strace", "-qq", "-o", "/dev/null"]
    env = dict(os.environ, VEXA_SLEEP_SCALE="0.001",
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    served_file = os.path.join(ROOT, "served")
    # The syscall select() makes differs between C libraries: both are given.
    for error, status in [("EBADF", 1), ("EINTR", -signal.SIGTERM)]:
        if os.path.exists(SOCK):
            os.unlink(SOCK)
        p = subprocess.Popen(strace + ["-e", "inject=select,pselect6:error=%s:when=1" % error,
                                       os.path.join(BIN, "quibshellproc" + SUFFIX)],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            if error == "EINTR":
                wait_for(lambda: os.path.exists(SOCK), "the socket")
                # The command ends the service once it has run: its parent is the service.
                check(send("printf served > %s; kill -TERM $PPID" % served_file) is None, "send")
            out, err = p.communicate(timeout=60)
        finally:
            if p.poll() is None:  # a killed strace leaves its tracee running: that first
                with open("/proc/%d/task/%d/children" % (p.pid, p.pid)) as f:
                    for child in f.read().split():
                        os.kill(int(child), signal.SIGKILL)
                p.kill()
                p.wait()
        check(p.returncode == status, "%s: status %d, stderr %r" % (error, p.returncode, err))
        if error == "EBADF":
            check(err == b"quibshellproc: select: Bad file descriptor\n", "stderr %r" % err)
            check(b"select failed \r************* end quibshellProc \r" in out, "stdout %r" % out)
        else:
            check(err == b"", "stderr %r" % err)
            check(read(served_file) == "served", "the datagram after EINTR was not served")


def run_cmd(scale):
    env = dict(os.environ, VEXA_SLEEP_SCALE=str(scale))
    start = time.monotonic()
    rc = subprocess.run([os.path.join(BIN, "quibshellcmd" + SUFFIX)], env=env,
                        stdout=subprocess.DEVNULL).returncode
    elapsed = time.monotonic() - start
    check(rc == 1, "exit status %d" % rc)
    check(calls() == CMD_PICTURES + ["still=off"], "sequence: %r" % calls())
    log = read(os.path.join(MISC, "quibshellcmd.log"))
    check(re.fullmatch(STAMP + " start quibshellcmd \n " + STAMP + " end quibshellcmd \n ", log),
          "log: %r" % log)
    return elapsed


def scenario_cmd_sequence():
    setup_root()
    with open(os.path.join(MISC, "quibshellcmd.log"), "w") as f:
        f.write("an older run\n")
    run_cmd(0.001)


def scenario_cmd_realtime():
    setup_root()
    elapsed = run_cmd(1)
    check(elapsed >= 19.5, "twenty pictures took only %.1f s" % elapsed)


def is_static(path):
    """True when the ELF file has no program interpreter (PT_INTERP), i.e. links nothing."""
    import struct
    with open(path, "rb") as f:
        elf = f.read()
    check(elf[:4] == b"\x7fELF" and elf[4] == 2, "not a 64-bit ELF file: " + path)
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    types = [struct.unpack_from("<I", elf, phoff + i * phentsize)[0] for i in range(phnum)]
    return 3 not in types


def scenario_static():
    """The static builds are static and do the same: both logo sequences and a command."""
    global SUFFIX
    SUFFIX = "_static"
    for name in ("quibshellproc", "quibshellcmd"):
        check(is_static(os.path.join(BIN, name + SUFFIX)), name + SUFFIX + " is not static")
    check(not is_static(os.path.join(BIN, "quibshellcmd")), "the check sees no interpreter")
    setup_root()
    run_cmd(0.001)
    os.unlink(CALLS)
    proc = Proc(0.001)
    try:
        proc.wait_logos_done()
        check(calls() == proc_pictures(60) + ["still=off"], "logo sequence: %r" % calls())
        check(served(proc, "exit 2") == ["received CMD=exit 2\n", "cmd status=512\n"], "command")
    finally:
        proc.stop()


if __name__ == "__main__":
    globals()["scenario_" + sys.argv[1]]()
    print("ok:", sys.argv[1])
