#!/usr/bin/python3
"""Every read of a file that boxlet-tool and mp4_feed make, failed in turn (strace's
injection): each pread64 and read on a file of the run's folder, one at a time, fails with EIO
and, in another run, ends the file early (a result of 0):
  readers   info, dump, tags, samples
  set-tag   a text tag, and a cover (whose own reads fail in turn too)
  optimize  IN OUT, and IN in place
  feed      mp4_feed: the reads of its inputs and the read-back of its own media-data header
            at the close
each on an ffmpeg-made file with its movie box last and one with it first (+faststart). A run
ends with status 0 only when it did the whole job (standard output and every file as a clean
run leaves them, the time stamps of the movie, track and media headers aside); else with
status 1, one line "PROG: FILE: cause" naming the file whose read failed and the cause
("Input/output error", or "cut short at byte N"), every input byte for byte as it was and no
output or temporary file left. An EIO always fails the run. The programs must be the build's
own, not an emulator's launchers (strace would trace the emulator); the leak checker of a
sanitizer build cannot run traced.
"""
import os
import re
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from recording_test import BIN, WORK, make_audio, make_video, path, run  # noqa: E402

TOOL = os.path.join(BIN, "boxlet-tool")
FEED = os.path.join(BIN, "mp4_feed")
FAULTS = {"EIO": "error=EIO", "early end": "retval=0"}
CAUSE = r"(Input/output error|cut short at byte \d+)"
TAG_KEPT = "; the file is as it was"
NOTHING_WRITTEN = "; nothing was written"
# The boxes whose times a run stamps (creation and modification after the version and flags).
STAMPED = {b"mvhd", b"tkhd", b"mdhd"}
CONTAINERS = {b"moov", b"trak", b"mdia"}
ENV = dict(os.environ)
ENV["ASAN_OPTIONS"] = ":".join(filter(None, (ENV.get("ASAN_OPTIONS"), "detect_leaks=0")))
passed = 0


class Command:
    """argv with "{NAME}" for the files of a run: `inputs` maps NAME to the file it is copied
    from, `outputs` the NAMEs of files the run makes; `named` maps the NAME a refusal may name
    to what its line says after the name (a pattern)."""

    def __init__(self, label, prog, argv, inputs, named, outputs=()):
        self.label, self.prog, self.argv = label, prog, argv
        self.inputs, self.named, self.outputs = inputs, named, outputs


def caused(then=""):
    """A read's cause, then that text."""
    return CAUSE + re.escape(then)


class Run:
    """One run of a command in a folder of its own, its inputs fresh copies."""

    def __init__(self, command, folder):
        self.command, self.folder = command, folder
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        self.paths = {name: os.path.join(folder, name.lower() + ext(source))
                      for name, source in command.inputs.items()}
        for name in command.outputs:
            self.paths[name] = os.path.join(folder, name.lower() + ".mp4")
        for name, source in command.inputs.items():
            shutil.copy(source, self.paths[name])

    def argv(self):
        return [self.command.prog] + [re.sub(r"\{(\w+)\}", lambda m: self.paths[m.group(1)], a)
                                      for a in self.command.argv]

    def traced(self, options, output="/dev/null"):
        return subprocess.run(["strace", "-o", output] + options + self.argv(),
                              capture_output=True, timeout=120, env=ENV)

    def files(self):
        return {name: open(p, "rb").read() for name, p in self.paths.items()
                if os.path.isfile(p)}


def ext(source):
    return os.path.splitext(source)[1]


def stamps_masked(data):
    """The bytes with the time stamps of the movie, track and media headers zeroed."""
    data = bytearray(data)

    def walk(start, end):
        at = start
        while at + 8 <= end:
            size, kind = struct.unpack(">I4s", data[at:at + 8])
            header = 8
            if size == 1 and at + 16 <= end:
                size, header = struct.unpack(">Q", data[at + 8:at + 16])[0], 16
            elif size == 0:
                size = end - at
            if size < header or at + size > end:
                return
            if kind in CONTAINERS:
                walk(at + header, at + size)
            elif kind in STAMPED and size >= header + 20:
                width = 16 if data[at + header] == 1 else 8
                data[at + header + 4:at + header + 4 + width] = bytes(width)
            at += size

    walk(0, len(data))
    return bytes(data)


def clean(command, folder):
    """A clean run under strace: its result, and the calls to fail: (name, its ordinal among
    all calls of that name, counted from 1) for each pread64 and read on a file of the
    folder (a sanitizer's run time and the loader read too)."""
    case = Run(command, folder)
    trace = os.path.join(WORK, "trace.txt")
    done = case.traced(["-y", "-e", "trace=pread64,read"], trace)
    assert done.returncode == 0, (command.label, done.stderr)
    made = {"pread64": 0, "read": 0}
    calls = []
    for line in open(trace):
        found = re.match(r"(?:\d+ +)?(pread64|read)\((\d+)<([^>]*)>", line)
        if not found:
            continue
        name = found.group(1)
        made[name] += 1
        if found.group(3).startswith(os.path.realpath(folder) + "/"):
            calls.append((name, made[name]))
    assert calls, (command.label, "no read of its files")
    masked = {n: stamps_masked(b) for n, b in case.files().items()}
    return done.stdout, masked, calls


def check_failed(label, command, case, done, before):
    problems = []
    err = done.stderr.decode(errors="replace")
    prog = re.escape(os.path.basename(command.prog))
    if done.returncode != 1:
        problems.append("status %d" % done.returncode)
    if not any(re.fullmatch(r"%s: %s: %s\n" % (prog, re.escape(case.paths[n]), then), err)
               for n, then in command.named.items()):
        problems.append("stderr %r" % err[-400:])
    if command.prog == TOOL and done.stdout:
        problems.append("output %r" % done.stdout[:80])
    if case.files() != before:
        problems.append("inputs changed or outputs left: %s" % sorted(
            n for n in set(case.files()) | set(before) if case.files().get(n) != before.get(n)))
    left = sorted(set(os.listdir(case.folder)) -
                  {os.path.basename(case.paths[n]) for n in command.inputs})
    if left:
        problems.append("left %s" % left)
    assert not problems, (label, problems)


def fail_each_read(layout, command):
    global passed
    folder = path(command.label.replace(" ", "_"))
    stdout, result, calls = clean(command, folder)
    failed = 0
    for name, when in calls:
        for fault, action in FAULTS.items():
            label = "%s, %s: %s %d, %s" % (layout, command.label, name, when, fault)
            case = Run(command, folder)
            before = case.files()
            done = case.traced(["-e", "trace=" + name,
                                "-e", "inject=%s:%s:when=%d" % (name, action, when)])
            if done.returncode == 0 and fault != "EIO":
                # Only the whole job done.
                assert done.stdout == stdout and done.stderr == b"", (label, done)
                made = {n: stamps_masked(b) for n, b in case.files().items()}
                assert made == result, (label, sorted(n for n in made
                                                      if made[n] != result.get(n)))
                continue
            check_failed(label, command, case, done, before)
            failed += 1
    assert failed >= len(calls), (layout, command.label, failed, len(calls))
    passed += 1
    print("ok %s, %s: %d reads failed in turn, %d runs refused" %
          (layout, command.label, len(calls), failed))


def movies():
    """480x360 lossless H.264 and AAC of a second (170 KB: reads of a few windows), with its
    movie box last and first."""
    last = path("last.mp4")
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=480x360:rate=10", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=16000", "-t", "1", "-c:v", "libx264", "-preset",
         "ultrafast", "-qp", "0", "-g", "10", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
         "24k", "-metadata", "title=Before", last])
    first = path("first.mp4")
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", last, "-c", "copy", "-movflags",
         "+faststart", first])
    return {"moov last": last, "moov first": first}


def cover():
    """A 24-bit BMP of 120 KB: read in two blocks and a last read that finds the end."""
    width, height = 200, 200
    row = bytes((x * 7) & 0xFF for x in range(width * 3))
    pixels = b"".join(row[y % 3:] + row[:y % 3] for y in range(height))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835,
                       0, 0)
    out = path("cover.bmp")
    open(out, "wb").write(header + info + pixels)
    return out


def traceable():
    """strace runs the programs themselves, not an emulator's launchers (scripts)."""
    if shutil.which("strace") is None:
        return False
    for program in (TOOL, FEED):
        with open(program, "rb") as f:
            if f.read(2) == b"#!":
                return False
    return True


def case_readers():
    for layout, movie in movies().items():
        for argv in (["info", "{FILE}"], ["dump", "{FILE}"], ["tags", "{FILE}"],
                     ["samples", "{FILE}", "2"]):
            fail_each_read(layout, Command(argv[0], TOOL, argv, {"FILE": movie},
                                           {"FILE": caused()}))


def case_set_tag():
    picture = cover()
    for layout, movie in movies().items():
        fail_each_read(layout, Command("set-tag name", TOOL, ["set-tag", "{FILE}", "name", "X"],
                                       {"FILE": movie}, {"FILE": caused(TAG_KEPT)}))
        fail_each_read(layout, Command("set-tag cover", TOOL,
                                       ["set-tag", "{FILE}", "cover", "{PIC}"],
                                       {"FILE": movie, "PIC": picture},
                                       {"FILE": caused(TAG_KEPT), "PIC": caused()}))


def case_optimize():
    for layout, movie in movies().items():
        fail_each_read(layout, Command("optimize", TOOL, ["optimize", "{IN}", "{OUT}"],
                                       {"IN": movie}, {"IN": caused(NOTHING_WRITTEN)}, ("OUT",)))
        fail_each_read(layout, Command("optimize in place", TOOL, ["optimize", "{FILE}"],
                                       {"FILE": movie}, {"FILE": caused(NOTHING_WRITTEN)}))


def case_feed():
    video = make_video("feed.h264", size="320x240", frames=30)
    audio = make_audio("feed.aac", seconds=1.0)
    fail_each_read("a recording", Command(
        "mp4_feed", FEED, ["{OUT}", "-v", "{VIDEO}", "-a", "{AUDIO}"],
        {"VIDEO": video, "AUDIO": audio},
        # MP4_Close gives an errno, EIO for a read-back that ended early too.
        {"VIDEO": caused(), "AUDIO": caused(),
         "OUT": re.escape("the recording failed: %s (MP4_Close reported a failure)" %
                          os.strerror(5))}, ("OUT",)))


if __name__ == "__main__":
    if not traceable():
        print("skipped: strace cannot trace these programs (an emulator's launchers, or no "
              "strace)")
        sys.exit(0)
    globals()["case_" + sys.argv[1].replace("-", "_")]()
    print("%d passed, 0 failed" % passed)
