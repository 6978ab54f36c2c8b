#!/usr/bin/python3
"""Bursts of mixed commands from several clients at once against the real daemon: frame
rate, tilt, resolution and camera changes, stills, snapshots, sessions with recordings and a
stream receiver on "zorn", TV unplug and plug through the simulator, and bad values.

Between two bursts the appliance is brought back to the same settings (no session, camera 0
at 720x480 and 30 frames a second, no still, the TV plugged in) and its use measured. Every
burst: every command is served, every snapshot is answered, ThreadSanitizer (in its build)
reports nothing. At the end: the daemon still answers and closes cleanly; its descriptors
are those after the first burst; every recording it made is a file with video, or was
removed because it got no frames (and the log says so), or never started (refused). With
"memory": the resident size after the first burst grows by less than 1 MB per burst (given
only for a build without sanitizers, whose allocators and shadow memory own the figure; not
checked under qemu-user either, where it is the emulator's).

Run as: soak_burst.py BURSTS COMMANDS [memory]   (COMMANDS per client and burst; VEXA_ROOT
and VEXA_BIN set by the test runner).
"""
import os
import random
import re
import socket
import subprocess
import sys
import threading
import time

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_daemon import BIN, ROOT, Daemon, check, check_exit_lines, raw_command  # noqa: E402
from e2e_session import log_lines, probe_file  # noqa: E402
from soak_camera import emulated, tv_settled  # noqa: E402

WORK = os.path.join(ROOT, "burst")
ZORN = os.path.join(ROOT, "dev/socket/zorn")
CLIENTS = 6
HANG_GUARD = 120  # seconds for one command: only a daemon that stopped serving takes that
SNAP_REPLIES = (b"Save BMP OK\n\0", b"Save BMP Fail\n\0")
STARTED = "On => bAudio:"  # the console line of a session start, with its file name


def command(text):
    """One command on a connection of our own; every byte until the server closes it."""
    return raw_command(text, HANG_GUARD)


class Receiver:
    """Takes every stream connection the daemon makes on "zorn" and reads it to its end,
    each in a thread of its own; counts the connections and the bytes."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(ZORN)
        self.sock.listen(16)
        self.lock = threading.Lock()
        self.connections = self.open = self.bytes = 0
        self.stopping = False
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                self.open += 1
            threading.Thread(target=self.read, args=(conn,), daemon=True).start()

    def read(self, conn):
        with conn:
            while True:
                try:
                    part = conn.recv(65536)
                except OSError:
                    part = b""
                if not part:
                    break
                with self.lock:
                    self.bytes += len(part)
        with self.lock:
            self.open -= 1

    def stop(self):
        self.stopping = True
        self.sock.close()


def sim(*args):
    r = subprocess.run([os.path.join(BIN, "vexa-sim"), *args], capture_output=True, timeout=60)
    check(r.returncode == 0, "vexa-sim %s: %r" % (" ".join(args), r))


class Client(threading.Thread):
    """One client's burst: `count` commands drawn from the mix with its own seed."""

    def __init__(self, index, burst, count, still):
        super().__init__(daemon=True)
        self.index, self.burst, self.count, self.still = index, burst, count, still
        self.rng = random.Random(1000 * burst + index)
        self.error = None
        self.sent = 0

    def pick(self, n):
        r = self.rng
        k = r.randrange(100)
        if k < 10:
            return "fps=%d" % r.choice([60, 30, 20, 15, 15, 0, 25, -30, 999999999999])
        if k < 18:
            return r.choice(["tilt=%d,%d" % (r.randrange(-50, 50), r.randrange(-50, 50)),
                             "tilt=off", "tilt2=10,20,0,0,1", "tilt2=off", "tilt=", "tilt=x,"])
        if k < 24:
            return "res=%s" % r.choice(["2", "3", "3", "9", "-1", "abc"])
        if k < 30:
            return r.choice(["CAM=0", "CAM=1", "CAM-0", "CAM-1", "CAM=7", "CAM-x"])
        if k < 38:
            return r.choice(["still=" + self.still, "still=off", "still=/no/such.bmp"])
        if k < 50:
            return "bmp=" + os.path.join(WORK, "snap-%d-%d.bmp" % (self.index, n % 3))
        if k < 70:
            name = "burst/rec-%d-%d-%d.mp4" % (self.burst, self.index, n)
            return r.choice(["ENC=on+" + name, "ENC=on-" + name, "ENC=on", "ENC=off", "ENC=off",
                             "ENC=RESET", "ENC=,bitrate=%d" % r.choice([2000000, -5, 10 ** 12]),
                             "ENC=,skip=%d" % r.choice([0, 1, 2, 5000]), "ENC=on+../out.mp4"])
        if k < 74 and self.index == 0:
            return "!tv"
        if k < 80:
            return r.choice(["mix", "ui", "cam", "player", "PLAY[1,2,3,4,5,6,7,8]"])
        return r.choice(["", "bogus", "x" * 600, "ENC", "bmp_c=", "bmp_m=1,2", "res", "fps"])

    def run(self):
        try:
            for n in range(self.count):
                text = self.pick(n)
                if text == "!tv":
                    sim("tv", "unplug")
                    sim("tv", "plug")
                else:
                    reply = command(text)
                    if text.startswith("bmp="):
                        check(reply in SNAP_REPLIES, "%s: %r" % (text, reply))
                self.sent += 1
        except Exception as e:  # reported by the main thread
            self.error = "client %d, command %d: %r" % (self.index, self.sent, e)


def settle(d):
    """Back to the settings every burst starts from, once the daemon has carried out all
    that the burst left: no session, camera 0 at 720x480 and 30 fps, no still, TV in."""
    sim("tv", "plug")
    for text in ("ENC=off", "still=off", "tilt=off", "tilt2=off", "fps=30", "res=3", "CAM-0",
                 "mix"):
        command(text)
    end = time.monotonic() + HANG_GUARD
    while True:
        text = d.text()
        # Every recording is closed, the camera streams again (a snapshot of it is taken).
        lines = log_lines()
        created = sum(1 for t in lines if t == "==>> The file creation is success for "
                      "MP4(H264/AAC) recoding")
        closed = sum(1 for t in lines if t == "--> Finish MP4 Close()")
        if created == closed and command("bmp=" + os.path.join(WORK, "settled.bmp")) == \
                SNAP_REPLIES[0]:
            break
        check(time.monotonic() < end, "the daemon did not settle:\n" + text[-3000:])
        time.sleep(0.1)
    tv_settled()


def usage(pid):
    """Open descriptors and resident kilobytes, each the least of looks over two seconds: the
    simulator's writers (state.json, tv.png) hold a descriptor and scratch memory for a
    moment, so only what stays counts."""
    fds = rss = None
    for _ in range(20):
        n = len(os.listdir("/proc/%d/fd" % pid))
        with open("/proc/%d/status" % pid) as f:
            kb = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        fds = n if fds is None else min(fds, n)
        rss = kb if rss is None else min(rss, kb)
        time.sleep(0.1)
    return fds, rss


def check_recordings(text):
    """Every session start that named a file: the file holds video, or it was removed with
    its log line."""
    lines = log_lines()
    removed = {t.split()[3] for t in lines if t.startswith("--> The recording ")
               and t.endswith(" got no frames: the file is removed")}
    names = []
    for line in text.splitlines():
        at = line.find(STARTED)
        if at >= 0 and ", Filename:" in line:
            name = line.split(", Filename:", 1)[1].strip()
            if name:
                names.append(name)
    kept = 0
    for name in names:
        path = os.path.join(ROOT, name)
        if name in removed:
            check(not os.path.exists(path), "%s removed, yet there" % name)
            continue
        check(os.path.exists(path), "%s was started but is neither there nor removed" % name)
        streams, _ = probe_file(path, "codec_type,nb_frames")
        check(int(streams.get("video", {}).get("nb_frames", 0)) > 0, "%s: %r" % (name, streams))
        kept += 1
    return len(names), kept, len(removed)


def main(bursts, per_client, memory):
    os.makedirs(WORK)
    still = os.path.join(WORK, "still.bmp")
    Image.new("RGB", (1280, 720), (10, 200, 30)).save(still)
    d = Daemon(".3")
    rx = None
    try:
        rx = Receiver()  # in the directory the daemon made
        d.wait_for("Cam(/dev/video0) Open is successed")
        base = None
        seen = []
        for burst in range(bursts):
            clients = [Client(i, burst, per_client, still) for i in range(CLIENTS)]
            for c in clients:
                c.start()
            for c in clients:
                c.join(HANG_GUARD * per_client)
                check(not c.is_alive(), "client %d hangs after %d commands:\n%s" % (
                    c.index, c.sent, d.text()[-3000:]))
                check(c.error is None, c.error)
            check(d.proc.poll() is None, "the daemon ended:\n" + d.text()[-3000:])
            check("ThreadSanitizer" not in d.text(), "a report:\n" + d.text()[-20000:])
            settle(d)
            now = usage(d.proc.pid)
            seen.append(now)
            if base is None:
                base = now
            print("burst %d: %d commands, fds %d, rss %d kB" % (
                burst, CLIENTS * per_client, now[0], now[1]), flush=True)
        check(seen[-1][0] == base[0], "descriptors %d -> %d" % (base[0], seen[-1][0]))
        if memory and bursts > 1 and not emulated(d.proc.pid):
            growth = (seen[-1][1] - base[1]) / (bursts - 1)
            check(growth < 1024, "resident size after each burst %s kB: %.0f kB a burst" % (
                [s[1] for s in seen], growth))
        text = d.text()
        check(d.stop() == 0, "daemon status:\n" + text[-3000:])
        text = d.text()
        check_exit_lines(re.sub(r"nSendQueueRear:(\d+), nSendQueueFront:\1$",
                                "nSendQueueRear:0, nSendQueueFront:0", text, flags=re.M))
        check("ThreadSanitizer" not in text, "a report:\n" + text[-20000:])
        started, kept, removed = check_recordings(text)
        end = time.monotonic() + HANG_GUARD  # the receiver sees each close a little later
        while rx.open != 0:
            check(time.monotonic() < end, "%d stream connections still open" % rx.open)
            time.sleep(0.05)
        print("%d bursts of %d commands; %d recordings started (%d kept, %d removed without "
              "frames); %d stream connections, %d bytes; fds %d; rss %s kB" % (
                  bursts, CLIENTS * per_client, started, kept, removed, rx.connections,
                  rx.bytes, base[0], [s[1] for s in seen]))
    finally:
        d.kill()
        if rx is not None:
            rx.stop()


if __name__ == "__main__":
    os.chdir(ROOT)  # recordings are made in the daemon's working directory
    try:
        main(int(sys.argv[1]), int(sys.argv[2]), len(sys.argv) > 3 and sys.argv[3] == "memory")
    except AssertionError as e:
        print("FAIL burst: %s" % e)
        sys.exit(1)
    print("PASS burst")
