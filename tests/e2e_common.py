"""Helpers that end-to-end scripts of several areas share (import after putting tests/ on
sys.path).

ScratchCase: a unittest case with a fresh folder of its own per test (under VEXA_ROOT when
set), removed afterwards; path(name) names a file in it.

lonely_uid: a user id of this run's own, for tests that limit the tasks of one user
(RLIMIT_NPROC). The limit counts every process of the uid on the machine, so a fixed uid lets parallel runs
(ctest -j, the sanitizer build, other checkouts) count each other's tasks. The uid is drawn at
random from a wide range that no account uses and that this user namespace maps, and is
skipped while any process holds it.

as_user: a preexec_fn that runs the child as such a user.
"""
import os
import random
import shutil
import socket
import tempfile
import unittest


def _maps_whole(path, lo, hi):
    try:
        with open(path) as f:
            ranges = [(int(a), int(n)) for a, _, n in (line.split() for line in f)]
    except OSError:
        return True
    return any(a <= lo and hi <= a + n for a, n in ranges)


def _ids_in_use():
    used = set()
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/status" % pid) as f:
                for line in f:
                    if line.startswith(("Uid:", "Gid:")):
                        used.update(int(v) for v in line.split()[1:])
        except (OSError, ValueError):
            continue
    return used


def lonely_uid():
    """A uid, also usable as a gid, that no process has."""
    lo, hi = 1 << 24, 1 << 30
    if not all(_maps_whole(p, lo, hi) for p in ("/proc/self/uid_map", "/proc/self/gid_map")):
        lo, hi = 20000, 65534  # a namespace of 64 Ki ids, as containers often map
    pick = random.SystemRandom()
    while True:
        uid = pick.randrange(lo, hi)
        if uid not in _ids_in_use():
            return uid


def as_user(uid):
    """A preexec_fn that switches the child to uid (and the gid of that number, no other
    groups), or None for no switch when uid is None."""
    if uid is None:
        return None

    def switch():
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    return switch


def accepts(path):
    """True when a stream server listens on the local socket at path. A daemon may announce
    its start before the thread that serves the socket has opened it."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


class ScratchCase(unittest.TestCase):
    def setUp(self):
        root = os.environ.get("VEXA_ROOT") or tempfile.gettempdir()
        self.dir = tempfile.mkdtemp(dir=root)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)
