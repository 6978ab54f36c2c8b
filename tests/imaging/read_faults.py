#!/usr/bin/python3
"""Every read of a file argument failed in turn, for the Commands of a cases file (as
tests/bad_args.py reads them), under strace's fault injection:

    error    the read fails with EIO
    end      the read returns 0, an end of file before the bytes the file holds
    eintr    the read is interrupted by a signal (EINTR), which the program retries

    read_faults.py CASES.py

A clean run under strace lists the program's reads (with -y, the file each is of); each
read of a file in the run's folder is then failed on its own, in a fresh folder. A run may end
with status 0 only with the job done: each output and standard output as the clean run made
them. Otherwise (and never for eintr) status 1 and one line on standard error, "PROG: FILE:
CAUSE...", FILE the input that read was of (a copy made beside it counts as that input) and
CAUSE "Input/output error" or "cut short at byte"; every input as it was, no output left and
nothing else in the folder; a Command that `prints` has not printed the clean run's last line.
(A file changed in place is an input: with status 0 it is as the clean run left it.)

Needs strace and the build's own programs (an emulator's launcher, a script, is not traced):
without them the run says so and passes. A sanitizer's leak checker cannot run under strace
and is turned off.
"""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import bad_args  # noqa: E402
from bad_args import Case, fail, run, snapshot  # noqa: E402

FAULTS = {"error": "error=EIO", "end": "retval=0", "eintr": "error=EINTR"}
CAUSES = {"error": os.strerror(5), "end": "cut short at byte "}
READ = re.compile(r'^\d+\s+read\(\d+<([^>]*)>')
UNTRACED_LEAKS = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"


def traced(case, command, trace, inject=None):
    """The Case's run under strace, its reads written to `trace`."""
    argv = ["strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=read"]
    if inject:
        argv += ["-e", "inject=read:%s:when=%d" % inject]
    env = dict(command.env, ASAN_OPTIONS=UNTRACED_LEAKS)
    return run(argv + case.argv(), env, cwd=case.dir)


def reads(trace):
    """The files of the program's read calls, in order (the first process's calls only)."""
    with open(trace) as f:
        lines = f.read().splitlines()
    first = lines[0].split()[0] if lines else ""
    return [(m.group(1), line) for line in lines if line.split()[0] == first
            for m in [READ.match(line)] if m]


def made(case, command, done):
    """What a run made: each output's bytes (None when missing), standard output, and each
    input as the run left it (a file changed in place)."""
    outputs = {n: open(case.paths[n], "rb").read() if os.path.isfile(case.paths[n]) else None
               for n in command.outputs}
    # Console lines name the run's folder and the copy made beside an input (mkstemp's name).
    out = done.stdout
    for n in command.inputs:
        path = os.path.realpath(case.paths[n]).encode()
        out = re.sub(re.escape(path) + rb"\.[A-Za-z0-9]{6}", path + b".XXXXXX", out)
    out = out.replace(os.path.realpath(case.dir).encode(), b"DIR").replace(
        case.dir.encode(), b"DIR")
    return outputs, out, {n: snapshot(case.paths[n]) for n in command.inputs}


def owner(case, command, path):
    """The input a read of `path` was of: the input itself or a copy made beside it."""
    for name in command.inputs:
        own = os.path.realpath(case.paths[name])
        if path == own or path.startswith(own + "."):
            return name
    return None


def fault_run(program, command, clean, index, kind, expected_path):
    """The Command with read number `index` failed as `kind`: True when it ends as it should."""
    where = "%s %s, read %d (%s) %s" % (program.name, command.label, index,
                                          os.path.basename(expected_path), kind)
    case = Case(program, command)
    try:
        before = {n: snapshot(case.paths[n]) for n in command.inputs}
        trace = os.path.join(case.dir, "..", os.path.basename(case.dir) + ".trace")
        done = traced(case, command, trace, (FAULTS[kind], index))
        calls = reads(trace)
        os.unlink(trace)
        injected = [path for path, line in calls if "(INJECTED)" in line]
        problems = []
        if len(injected) != 1 or owner(case, command, injected[0]) != owner(
                case, command, os.path.join(case.dir, os.path.basename(expected_path))):
            return fail(where, ["the read failed was %s, not one of %s: the program's reads "
                                "differ from run to run" % (injected, expected_path)])
        name = owner(case, command, injected[0])
        err = done.stderr.decode(errors="replace")
        if done.returncode == 0:
            if made(case, command, done) != clean:
                problems.append("status 0, but the outputs differ from a clean run's")
            before = {}  # the inputs were compared as the clean run left them
        elif kind == "eintr":
            problems.append("status %d for an interrupted read, stderr %r"
                            % (done.returncode, err[-400:]))
        else:
            lines = err.splitlines()
            if done.returncode != 1:
                problems.append("status %d, not 1" % done.returncode)
            if len(lines) != 1:
                problems.append("standard error is %d lines" % len(lines))
            want = "%s: %s: %s" % (program.name, case.paths[name], CAUSES[kind])
            if not (lines and lines[0].startswith(want)):
                problems.append("the line does not start with %r" % want)
            for n in command.outputs:
                if os.path.lexists(case.paths[n]):
                    problems.append("output %s left behind" % n)
            last = clean[1].splitlines()[-1:] if command.prints else []
            if last and last[0] in done.stdout.splitlines():
                problems.append("standard output holds the result %r" % last[0])
            if problems:
                problems.append("stderr %r" % err[-600:])
        for n, was in before.items():
            if snapshot(case.paths[n]) != was:
                problems.append("%s changed" % n)
        stray = sorted(set(os.listdir(case.dir)) -
                       {os.path.basename(p) for p in case.paths.values()})
        if stray:
            problems.append("files left behind: %s" % stray)
        return fail(where, problems)
    finally:
        case.close()


def command_runs(program, command):
    """The clean run and then every read of it failed in each way; the count that passed."""
    case = Case(program, command)
    try:
        trace = os.path.join(case.dir, "..", os.path.basename(case.dir) + ".trace")
        done = traced(case, command, trace)
        calls = reads(trace)
        os.unlink(trace)
        where = "%s %s (clean, traced)" % (program.name, command.label)
        if not fail(where, [] if done.returncode == 0 else
                    ["status %d, stderr %r" % (done.returncode, done.stderr[-400:])]):
            return 0
        clean = made(case, command, done)
        targets = [(i, path) for i, (path, _) in enumerate(calls, 1)
                   if owner(case, command, path)]
    finally:
        case.close()
    if not fail("%s %s" % (program.name, command.label),
                [] if targets else ["no read of an input was seen"]):
        return 0
    return sum(fault_run(program, command, clean, i, kind, path)
               for i, path in targets for kind in FAULTS)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    programs = bad_args.load(sys.argv[1])
    for program in programs:
        with open(os.path.join(bad_args.BIN, program.name), "rb") as f:
            launcher = f.read(2) == b"#!"
        if shutil.which("strace") is None or launcher:
            print("skipped: the faults need strace and the build's own programs")
            return 0
    passed = 0
    for program in programs:
        for command in program.commands:
            if command.inputs:
                passed += command_runs(program, command)
    print("%d passed, %d failed" % (passed, len(bad_args.failures)))
    return 1 if bad_args.failures else 0


if __name__ == "__main__":
    sys.exit(main())
