#!/usr/bin/python3
"""set-tag cut off at any moment, on ffmpeg-made files with the movie box last and first
(+faststart):
  calls        the tool killed (strace) on entering each of its writes, seeks, truncations
               and syncs, with a text tag and with a cover; after a text tag's cut a later
               set-tag goes through and leaves one movie box. A sync that fails is undone;
               a close that fails once the new version is on the disk says that it is
  signals      SIGKILL, SIGTERM and SIGINT at random moments of a cover's write
  signals-soak the same on a larger file with a 13 MB cover and more trials
  twice        a set-tag killed at its switch (two movie boxes left), then the next one
               killed at each of its calls, and cut by a power loss that kept only the
               8-byte media-data header it appends (size 0); set-tag and optimize go on from
               the first movie box, as readers do
After each cut ffprobe and boxlet-tool (tags, samples) read a whole movie box with
every sample the file held, and its old tags or its new ones; GStreamer opens every layout
of top-level boxes that a cut left. The kill moments vary from run to run (the seed is
printed, VEXA_SEED sets it); what is checked holds at every moment.
"""
import collections
import json
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from read_test import TOOL, gstreamer_opens, tool  # noqa: E402
from recording_test import path, run  # noqa: E402
from write_test import layouts  # noqa: E402

# The calls that change the file or where the tool writes in it.
CALLS = ("write", "pwrite64", "lseek", "ftruncate", "fdatasync", "fsync")
passed = 0


def count(label):
    global passed
    passed += 1
    print("ok", label)


def bmp(name, width, height):
    """A 24-bit BMP of a gradient, rows padded to 4 bytes."""
    row = bytes((x * 7) & 0xFF for x in range(width * 3))
    pad = b"\0" * (-len(row) % 4)
    pixels = b"".join(row[y % 3:] + row[:y % 3] + pad for y in range(height))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835,
                       0, 0)
    out = path(name)
    open(out, "wb").write(header + info + pixels)
    return out


def top_types(target):
    """The top-level box types, as far as they can be walked (a size 0 runs to the end)."""
    data = open(target, "rb").read()
    types, at = [], 0
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if size == 1 and at + 16 <= len(data):
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
        types.append(kind.decode("latin-1"))
        if size < 8:
            break
        at += size
    return tuple(types)


def ffprobe_reading(target):
    """What ffprobe reads: its streams (kind, codec, frames) and the format's tags; it must
    read the file without a complaint."""
    done = run(["ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams", target],
               ok=(0, 1))
    assert done.returncode == 0 and done.stderr == b"", (target, done.stderr)
    found = json.loads(done.stdout)
    streams = [(s["codec_type"], s.get("codec_name"), s.get("nb_frames"))
               for s in found["streams"]]
    return streams, found["format"].get("tags", {})


def boxlet_view(target):
    """What boxlet-tool reads of a file: its tags and every sample of both tracks."""
    return tool("tags", target), tool("samples", target, "1"), tool("samples", target, "2")


class Reading:
    """What the readers find in a file."""

    def __init__(self, target):
        self.boxlet = boxlet_view(target)
        self.ffprobe = ffprobe_reading(target)


class Versions:
    """The file as it is and as set-tag makes it; a cut must leave one of the two."""

    def __init__(self, source, args):
        self.source, self.args = source, args
        self.old = Reading(source)
        target = path("whole.mp4")
        shutil.copy(source, target)
        started = time.monotonic()
        tool("set-tag", target, *args)
        self.seconds = time.monotonic() - started
        self.new = Reading(target)
        assert self.new.boxlet != self.old.boxlet and self.new.ffprobe != self.old.ffprobe
        self.shapes = set()

    def check(self, label, target):
        """Readers find the old version or the new one, whole; GStreamer opens each new
        layout."""
        boxlet = boxlet_view(target)
        assert boxlet in (self.old.boxlet, self.new.boxlet), (label, boxlet)
        probed = ffprobe_reading(target)
        assert probed in (self.old.ffprobe, self.new.ffprobe), (label, probed)
        # Both readers read the same version.
        assert (boxlet == self.new.boxlet) == (probed == self.new.ffprobe), label
        shape = top_types(target)
        if shape not in self.shapes:
            assert gstreamer_opens(target, "video") and gstreamer_opens(target, "audio"), \
                (label, shape)
            self.shapes.add(shape)
        return boxlet == self.new.boxlet


def strace(target, args, calls, options=(), output="/dev/null"):
    """set-tag under strace, which stops the tool only at those calls; the leak checker of a
    sanitizer build cannot run traced."""
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    return subprocess.run(["strace", "-o", output, "-e", "trace=" + calls] +
                          list(options) + [TOOL, "set-tag", target] + list(args),
                          capture_output=True, timeout=120, env=env)


def traced(target, args, calls, options=()):
    """The calls of a set-tag that runs through, each as (name, its arguments and result)."""
    trace = path("trace.txt")
    done = strace(target, args, calls, options, trace)
    assert done.returncode == 0, (args, done.stderr)
    # "name(arguments) = result"
    found = (re.match(r"(?:\d+ +)?(\w+)\((.*)", line) for line in open(trace))
    return [m.groups() for m in found if m]


def traced_calls(versions, target):
    """Which of a whole set-tag's calls of each name are made on the file (counted from 1
    among all of that name: a sanitizer's run time writes too)."""
    shutil.copy(versions.source, target)
    made = collections.Counter()
    calls = collections.defaultdict(list)
    for name, rest in traced(target, versions.args, ",".join(CALLS), ["-y"]):
        made[name] += 1
        # The descriptor first, with its path.
        if re.match(r"\d+<%s>" % re.escape(os.path.realpath(target)), rest):
            calls[name].append(made[name])
    return [(name, calls[name]) for name in CALLS]


def strace_run(target, args, call, action):
    return strace(target, args, call, ["-e", "inject=%s:%s" % (call, action)])


def cut_at_every_call(name, versions, later, syncs=3):
    """Killed on entering each call; with later, a set-tag on what the cut left goes
    through, adding its tag to the version the cut left, with one movie box. syncs: those a
    whole set-tag makes."""
    target = path("cut.mp4")
    calls = traced_calls(versions, target)
    assert len(dict(calls)["fdatasync"]) == syncs, calls
    two_movies = 0
    for call, numbers in calls:
        for when in numbers:
            label = "%s, killed at %s %d" % (name, call, when)
            shutil.copy(versions.source, target)
            done = strace_run(target, versions.args, call, "signal=KILL:when=%d" % when)
            assert done.returncode == -signal.SIGKILL, (label, done.returncode, done.stderr)
            left = versions.check(label, target)
            two_movies += top_types(target).count("moov") == 2
            if not later:
                continue
            kept = boxlet_view(target)
            tool("set-tag", target, "comment", "Later")
            tags, video, audio = boxlet_view(target)
            assert "comment=Later" in tags.split("\n"), (label, tags)
            assert (video, audio) == kept[1:], label
            assert ("name=Tagged" in tags.split("\n")) == left, (label, tags)
            assert top_types(target).count("moov") == 1, (label, top_types(target))
    # A kill between the new movie box and the switch leaves two, the old one first.
    assert two_movies >= 1, name
    count("%s: killed at each of %d calls" % (name, sum(len(numbers) for _, numbers in calls)))


def fail_at_syncs_and_close(name, versions):
    """A sync that fails undoes the change; a close that fails after the new version is on
    the disk leaves it, and says so."""
    target = path("failed.mp4")
    before = open(versions.source, "rb").read()
    for when in (1, 2, 3):
        shutil.copy(versions.source, target)
        done = strace_run(target, versions.args, "fdatasync", "error=EIO:when=%d" % when)
        assert (done.returncode, done.stderr.decode()) == \
            (1, "boxlet-tool: %s: Input/output error; the file is as it was\n" % target), \
            (name, when, done)
        assert open(target, "rb").read() == before, (name, when)
    # The file's last close, counted among all of the tool's closes.
    shutil.copy(versions.source, target)
    closes = traced(target, versions.args, "close", ["-y"])
    last = max(i for i, (_, rest) in enumerate(closes) if "<%s>" % target in rest) + 1
    shutil.copy(versions.source, target)
    done = strace_run(target, versions.args, "close", "error=EIO:when=%d" % last)
    assert (done.returncode, done.stderr.decode()) == \
        (1, "boxlet-tool: %s: Input/output error; the file holds its new version, whole\n"
         % target), (name, done)
    assert versions.check(name + ", close failed", target), name
    count("%s: failed syncs undone, a failed close after the switch named" % name)


def case_calls():
    cover = bmp("cover.bmp", 64, 48)
    for layout, source in layouts().items():
        text = Versions(source, ("name", "Tagged"))
        cut_at_every_call(layout + ", a text tag", text, later=True)
        fail_at_syncs_and_close(layout + ", a text tag", text)
        cut_at_every_call(layout + ", a cover", Versions(source, ("cover", cover)), later=False)


def killed_at_switch(source, target, args):
    """set-tag killed at its last write into the file, the one that turns the old movie box
    into padding: both movie boxes stay, the old one first."""
    shutil.copy(source, target)
    writes = [rest for name, rest in traced(target, args, "write", ["-y"]) if name == "write"]
    mine = "<%s>" % os.path.realpath(target)
    last = max(i for i, rest in enumerate(writes) if mine in rest.split(",")[0]) + 1
    shutil.copy(source, target)
    done = strace_run(target, args, "write", "signal=KILL:when=%d" % last)
    assert done.returncode == -signal.SIGKILL, (last, done.returncode, done.stderr)
    assert top_types(target).count("moov") == 2, top_types(target)


def case_twice():
    for layout, source in layouts().items():
        versions = Versions(source, ("name", "Tagged"))
        two = path("two.mp4")
        killed_at_switch(source, two, ("name", "Left over"))
        assert not versions.check(layout + ", two movie boxes", two)
        old = boxlet_view(two)

        # What a power loss left of the next set-tag before the old code synced its padding:
        # its media-data header alone, after both movie boxes.
        cut = path("header-only.mp4")
        shutil.copy(two, cut)
        with open(cut, "ab") as f:
            f.write(b"\0\0\0\0mdat")
        assert not versions.check(layout + ", a media-data header after them", cut)
        optimized = path("header-only-optimized.mp4")
        tool("optimize", cut, optimized)

        def placed_anywhere(view):  # the samples but their offsets, which optimize moves
            return view[0], [[line.split()[:1] + line.split()[2:] for line in samples.split("\n")]
                             for samples in view[1:]]
        assert placed_anywhere(boxlet_view(optimized)) == placed_anywhere(old), layout
        assert top_types(optimized) == ("ftyp", "moov", "mdat"), top_types(optimized)
        tool("set-tag", cut, "artist", "X")
        tags, video, audio = boxlet_view(cut)
        assert tags.split("\n")[:-1] == old[0].split("\n")[:-1] + ["artist=X"], (layout, tags)
        assert (video, audio) == old[1:], layout
        assert top_types(cut).count("moov") == 1, top_types(cut)
        assert ffprobe_reading(cut)[1].get("artist") == "X", layout
        count("%s: a media-data header after two movie boxes goes on" % layout)

        # The change from two movie boxes, killed at each call: its padding of the second one
        # is synced before it appends (a sync more).
        cut_at_every_call(layout + ", from two movie boxes", Versions(two, ("name", "Tagged")),
                          later=True, syncs=4)


def large_file():
    """A 20-second 1280x720 file of about 150 MB (lossless H.264) with its sound."""
    out = path("large.mp4")
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=1280x720:rate=25", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=44100", "-t", "20", "-c:v", "libx264", "-preset",
         "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-metadata",
         "title=Before", out], timeout=600)
    faststart = path("large-first.mp4")
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", out, "-c", "copy", "-movflags",
         "+faststart", faststart], timeout=600)
    return {"moov last": out, "moov first": faststart}


def case_signals(soak=False):
    seed = int(os.environ.get("VEXA_SEED", str(time.time_ns() % 1000000)))
    print("seed", seed)
    rng = random.Random(seed)
    cover = bmp("big.bmp", 2100, 2100) if soak else bmp("big.bmp", 600, 600)
    trials = 20 if soak else 4
    for layout, source in (large_file() if soak else layouts()).items():
        versions = Versions(source, ("cover", cover))
        target = path("signalled.mp4")
        cut = 0
        for sig in (signal.SIGKILL, signal.SIGTERM, signal.SIGINT):
            for trial in range(trials):
                shutil.copy(source, target)
                delay = rng.uniform(0, versions.seconds * 1.2)
                proc = subprocess.Popen([TOOL, "set-tag", target, "cover", cover],
                                        stderr=subprocess.PIPE)
                time.sleep(delay)
                proc.send_signal(sig)
                err = proc.communicate(timeout=120)[1]
                label = "%s, %s after %.3f s" % (layout, sig.name, delay)
                assert proc.returncode in (0, -sig), (label, proc.returncode, err)
                cut += proc.returncode != 0
                versions.check(label, target)
        count("%s: %d signals, %d of them before the end" % (layout, 3 * trials, cut))


if __name__ == "__main__":
    if sys.argv[1] == "signals-soak":
        case_signals(soak=True)
    else:
        globals()["case_" + sys.argv[1]]()
    print("%d passed, 0 failed" % passed)
