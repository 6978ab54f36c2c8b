#!/usr/bin/python3
"""Outputs that are no new file in a folder of its own, for the programs of the build's bin/:
the Commands of an area's cases file (as tests/bad_args.py reads them), each output in turn
named as

    dev_full     /dev/full: refused, "No space left on device"
    pipe         /dev/stdout, a pipe: written into, the bytes of a run into a file (an
                 output the Command has `alone`: those bytes and nothing else); an
                 output the Command `seeks` in is refused, "Illegal seek"
    input        an input's own name: refused as cp words it, "'IN' and 'IN' are the same
                 file", the input as it was
    input_link   a symlink to an input: the same, "'IN' and 'LINK' are the same file"
    hard_link    a hard link of an input: the same, "'IN' and 'LINK' are the same file"
    other_output another output of the Command, named through "./": refused before either
                 is made, "'A' and 'B' are the same file" (both names as given)
    symlink      a symlink to a file in another folder: that file replaced, the link kept
    read_only    a folder on a read-only file system: refused, "Read-only file system"
    full         a folder on a full file system: refused, "No space left on device",
                 nothing left there
    synced       a new file (under strace): synced before it is renamed into place, so that
                 after a power loss it is the old file or the whole new one

and every Command that `prints` with standard output /dev/full ("PROG: write error: No space
left on device" alone, status 1) and a pipe without a reader (ended by SIGPIPE, as ever).

    bad_outputs.py CASES.py

A refusal has status 1, no signal, one line on standard error that starts with "PROG: ",
names the output (and the input) and gives the cause, every input as it was and no stray
file. The read-only and full file systems are tmpfs mounts in a mount namespace of their own
(unshare -m), so they need root; synced needs strace and the build's own programs (not an
emulator's launchers). Without them those kinds are skipped, and the run says so. A
Command's `skip` leaves out kinds here too.
"""
import os
import shutil
import signal
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bad_args  # noqa: E402
from bad_args import Case, fail, run, snapshot  # noqa: E402

ENOSPC, EROFS, ESPIPE = os.strerror(28), os.strerror(30), os.strerror(29)
MOUNTED = ("read_only", "full")
INPUT_KINDS = ("input", "input_link", "hard_link")
KINDS = (("dev_full", "pipe") + INPUT_KINDS + ("other_output", "symlink") + MOUNTED +
         ("synced",))
# A tmpfs of its own at $1 (read-only, or filled up); the program's run ($3...) and then
# the names left there, into $2.
MOUNT_SCRIPT = r'''
d="$1"; names="$2"; shift 2
if [ "$KIND" = read_only ]; then
    mount -t tmpfs -o ro,size=64k tmpfs "$d" || exit 99
else
    mount -t tmpfs -o size=64k tmpfs "$d" || exit 99
    dd if=/dev/zero of="$d/fill" bs=4k 2>/dev/null
fi
"$@"; rc=$?
ls -A "$d" > "$names"
exit $rc
'''
# The leak checker of a sanitizer build cannot run under strace.
UNTRACED_LEAKS = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
can_mount = os.geteuid() == 0 and shutil.which("unshare") is not None


def can_trace(program):
    """strace runs the program itself, not an emulator's launcher (a script)."""
    with open(os.path.join(bad_args.BIN, program.name), "rb") as f:
        return shutil.which("strace") is not None and f.read(2) != b"#!"


def made(case, command):
    """The bytes of each output of a run into files; None (and the failure recorded) when
    the run did not succeed."""
    done = run(case.argv(), command.env, cwd=case.dir, stdin=command.stdin)
    if done.returncode != 0:
        return None
    return {n: open(case.paths[n], "rb").read() for n in command.outputs
            if os.path.isfile(case.paths[n])}


def same_bytes(command, arg, want, got):
    """Output bytes as a run into a file made them (of that length for a stamped output)."""
    return len(want) == len(got) if arg in command.stamped else want == got


def check_refusal(program, done, names, cause, problems):
    err = done.stderr.decode(errors="replace")
    lines = err.splitlines()
    if done.returncode != 1:
        problems.append("status %d, not 1" % done.returncode)
    if len(lines) != 1:
        problems.append("standard error is %d lines" % len(lines))
    line = lines[0] if lines else ""
    if not line.startswith(program.name + ": "):
        problems.append("the line does not start with %r" % (program.name + ": "))
    for text in list(names) + [cause]:
        if text not in line:
            problems.append("the line does not say %r" % text)
    if problems:
        problems.append("stderr %r" % err[-600:])


def output_run(program, command, want, arg, kind):
    """The command with output `arg` in the form `kind`: True when it ends as it should."""
    where = "%s %s, %s %s" % (program.name, command.label, arg, kind)
    case = Case(program, command)
    problems = []
    try:
        before = {n: snapshot(case.paths[n]) for n in command.inputs}
        if kind == "dev_full":
            case.paths[arg] = "/dev/full"
        elif kind == "pipe":
            case.paths[arg] = "/dev/stdout"
        elif kind in INPUT_KINDS:
            source = case.paths[kind_input(command)]
            if kind == "input":
                case.paths[arg] = source
            elif kind == "input_link":
                os.symlink(os.path.basename(source), case.paths[arg])
            else:
                os.link(source, case.paths[arg])
        elif kind == "other_output":
            other = case.paths[other_output(command, arg)]
            case.paths[arg] = os.path.join(os.path.dirname(other), ".", os.path.basename(other))
        elif kind == "symlink":
            elsewhere = os.path.join(case.dir, "elsewhere")
            os.mkdir(elsewhere)
            with open(os.path.join(elsewhere, "target"), "wb") as f:
                f.write(b"old")
            os.symlink("elsewhere/target", case.paths[arg])
        elif kind in MOUNTED:
            mount = os.path.join(case.dir, "mount")
            os.mkdir(mount)
            case.paths[arg] = os.path.join(mount, "out")
            names = os.path.join(case.dir, "names")
        argv = case.argv()
        if kind in MOUNTED:
            argv = ["unshare", "-m", "sh", "-c", MOUNT_SCRIPT, "sh", mount, names] + argv
        done = run(argv, dict(command.env, KIND=kind), cwd=case.dir, stdin=command.stdin)
        if done.returncode < 0 or done.returncode >= 90:
            return fail(where, ["ended with status %d: %r" % (done.returncode,
                                                             done.stderr[-600:])])
        target = case.paths[arg]
        # The system's names stay what they are, whatever the program did with them.
        if kind == "dev_full" and not stat.S_ISCHR(os.lstat(target).st_mode):
            problems.append("/dev/full is no longer the device")
        if kind == "pipe" and not os.path.islink(target):
            problems.append("/dev/stdout is no longer a link")
        if kind == "dev_full":
            check_refusal(program, done, [target], ENOSPC, problems)
        elif kind == "pipe" and arg in command.seeks:
            check_refusal(program, done, [target], ESPIPE, problems)
            if done.stdout:
                problems.append("standard output %r" % done.stdout[:200])
        elif kind == "pipe":
            if done.returncode != 0:
                problems.append("status %d, stderr %r" % (done.returncode, done.stderr[-600:]))
            elif arg in command.alone and done.stdout != want[arg]:
                problems.append("the pipe got %d bytes, not the %d of a file alone: %r"
                                % (len(done.stdout), len(want[arg]),
                                   done.stdout.replace(want[arg], b"<output>")[:300]))
            elif want[arg] not in done.stdout and arg not in command.stamped:
                problems.append("the pipe did not get the %d bytes of a file" % len(want[arg]))
        elif kind in INPUT_KINDS:
            source = case.paths[kind_input(command)]
            check_refusal(program, done, ["'%s' and '%s' are the same file" % (source, target)],
                          "", problems)
        elif kind == "other_output":
            other = case.paths[other_output(command, arg)]
            check_refusal(program, done, ["'%s'" % target, "'%s'" % other], "are the same file",
                          problems)
            if os.path.lexists(other):
                problems.append("%s was made" % other)
        elif kind == "symlink":
            real = os.path.join(case.dir, "elsewhere", "target")
            if done.returncode != 0:
                problems.append("status %d, stderr %r" % (done.returncode, done.stderr[-600:]))
            elif not os.path.islink(target) or os.readlink(target) != "elsewhere/target":
                problems.append("the link is gone")
            elif not same_bytes(command, arg, want[arg], open(real, "rb").read()):
                problems.append("the file it names is not the output")
            elif os.listdir(os.path.dirname(real)) != ["target"]:
                problems.append("files left beside it: %s" % os.listdir(os.path.dirname(real)))
        else:
            check_refusal(program, done, [target], EROFS if kind == "read_only" else ENOSPC,
                          problems)
            left = open(names).read().split()
            if left != ([] if kind == "read_only" else ["fill"]):
                problems.append("left on the file system: %s" % left)
        for n, was in before.items():
            if snapshot(case.paths[n]) != was:
                problems.append("%s changed" % n)
        named = {os.path.basename(p) for p in case.paths.values()}
        named |= {"elsewhere", "mount", "names", "out-" + arg}
        stray = sorted(set(os.listdir(case.dir)) - named)
        if stray:
            problems.append("files left behind: %s" % stray)
        return fail(where, problems)
    finally:
        case.close()


def synced_run(program, command, arg):
    """The command into files under strace: the output is synced before its rename."""
    where = "%s %s, %s synced" % (program.name, command.label, arg)
    case = Case(program, command)
    try:
        trace = os.path.join(case.dir, "trace")
        done = run(["strace", "-f", "-qq", "-o", trace, "-e",
                    "trace=fsync,fdatasync,rename,renameat,renameat2"] + case.argv(),
                   dict(command.env, ASAN_OPTIONS=UNTRACED_LEAKS), cwd=case.dir,
                   stdin=command.stdin)
        if done.returncode != 0:
            return fail(where, ["status %d, stderr %r" % (done.returncode, done.stderr[-600:])])
        calls = open(trace).read().splitlines()
        target = '"%s")' % case.paths[arg]
        renames = [i for i, c in enumerate(calls) if "rename" in c and target in c]
        if not renames:
            return fail(where, ["no rename to the output: %s" % calls])
        synced = any("sync(" in c and "= 0" in c for c in calls[:renames[0]])
        return fail(where, [] if synced else ["renamed before a sync: %s" % calls])
    finally:
        case.close()


def kind_input(command):
    """The input an output is named as (the first)."""
    return next(iter(command.inputs))


def other_output(command, arg):
    """The output that `arg` is named as (the first other one)."""
    return next(n for n in command.outputs if n != arg)


def stdout_run(program, command, kind):
    """The command with standard output /dev/full (kind "full") or a pipe that no one reads
    (kind "closed")."""
    where = "%s %s, standard output %s" % (program.name, command.label, kind)
    case = Case(program, command)
    try:
        if kind == "full":
            with open("/dev/full", "wb") as full:
                done = run(case.argv(), command.env, cwd=case.dir, stdout=full,
                           stdin=command.stdin)
            err = done.stderr.decode(errors="replace")
            want = "%s: write error: %s\n" % (program.name, ENOSPC)
            return fail(where, [] if (done.returncode, err) == (1, want) else
                        ["status %d, stderr %r, not 1 and %r" % (done.returncode, err, want)])
        reader, writer = os.pipe()
        os.close(reader)
        try:
            done = run(case.argv(), command.env, cwd=case.dir, stdout=writer,
                       stdin=command.stdin)
        finally:
            os.close(writer)
        return fail(where, [] if done.returncode == -signal.SIGPIPE else
                    ["status %d, not ended by SIGPIPE; stderr %r"
                     % (done.returncode, done.stderr[-300:])])
    finally:
        case.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    passed = skipped = 0
    for program in bad_args.load(sys.argv[1]):
        for command in program.commands:
            if not bad_args.runnable(program, command):
                continue
            if command.prints:
                passed += sum(stdout_run(program, command, k) for k in ("full", "closed"))
            if not command.outputs:
                continue
            case = Case(program, command)
            try:
                want = made(case, command)
            finally:
                case.close()
            if not fail("%s %s (into files)" % (program.name, command.label),
                        [] if want is not None else ["the run into files failed"]):
                continue
            for arg in command.outputs:
                for kind in KINDS:
                    if kind in command.skip or (kind in INPUT_KINDS and not command.inputs) or \
                            (kind == "other_output" and len(command.outputs) < 2):
                        continue
                    if (kind in MOUNTED and not can_mount) or (kind == "synced" and
                                                               not can_trace(program)):
                        skipped += 1
                    elif kind == "synced":
                        passed += synced_run(program, command, arg)
                    else:
                        passed += output_run(program, command, want, arg, kind)
    if skipped:
        print("%d skipped: read-only and full file systems need root (a mount namespace), "
              "synced needs strace and a native build" % skipped)
    print("%d passed, %d failed" % (passed, len(bad_args.failures)))
    return 1 if bad_args.failures else 0


if __name__ == "__main__":
    sys.exit(main())
