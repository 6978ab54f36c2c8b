"""Helpers for end-to-end runs of encoder sessions (streams and recordings) of the real
vexactl: the daemon log read back with its time stamps, waits on it, commands, ffprobe.
Shared by e2e_stream.py and e2e_record.py.
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_daemon import HANG, LOG, Daemon, check, command, fail  # noqa: E402


def log_entries():
    """The log as (seconds, text) pairs; a stop writes one line that is only CR LF, which is
    skipped. The stamps are the wall clock in milliseconds."""
    if not os.path.exists(LOG):
        return []
    with open(LOG, "rb") as f:
        data = f.read()
    out = []
    for line in data.split(b"\r\n")[:-1]:
        if line:
            stamp, _, text = line.partition(b" ")
            out.append((float(stamp), text.decode("latin-1")))
    return out


def log_lines():
    return [text for _, text in log_entries()]


def wait_log(needle, timeout=HANG, count=1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if sum(1 for line in log_lines() if needle in line) >= count:
            return
        time.sleep(0.02)
    fail("log has no %d x %r:\n%s" % (count, needle, "\n".join(log_lines()[-40:])))


def send(*args):
    command(*args)  # returns once the daemon has answered and closed


def start_daemon(index=".4", fps=30):
    d = Daemon(index)
    send("fps=%d" % fps)
    return d


def probe_file(path, entries="codec_type,codec_name,width,height,sample_rate,channels,nb_frames"):
    """ffprobe's streams of a file by kind, and what it said on stderr."""
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=" + entries,
                        "-of", "json", path], capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, "ffprobe %s: %s" % (path, r.stderr))
    streams = {s["codec_type"]: s for s in json.loads(r.stdout)["streams"]}
    return streams, r.stderr
