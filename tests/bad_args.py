#!/usr/bin/python3
"""Bad file arguments for the programs of the build's bin/: every case of a table against the
same command on a sound file.

    bad_args.py CASES.py

CASES.py (one per area) defines PROGRAMS, a list of Program. For each Program:
  - "--help" prints a usage on standard output with status 0; without arguments (when the
    program needs some) the usage goes to standard error with status 2, and so does each
    of its `usage_errors`; each of its `bad_values` gives status 2 and its one line (these
    calls run in a folder of their own, which they leave empty);
  - every Command first runs on sound files (status 0, each output made), then once per bad
    form of each input and each output, and must then end with the refusal status, no signal,
    one line on standard error that starts with "PROG: ", names the file and gives the cause,
    every input as it was and no output left behind.

Bad inputs: missing, empty, 7 random bytes, cut short, a directory, unreadable, and the
Command's own `forms`; bad outputs: in a missing folder, a directory. The system's own causes
are checked for missing, directory, unreadable ("No such file or directory", "Is a
directory", "Permission denied"); a Command's `causes` gives the text expected for the others
(a part of the line). An input may be a folder (its maker makes one; skip the kinds but
missing and unreadable). The programs come from
VEXA_BIN; each run has a fresh folder of its own. As root the unreadable case runs the
program as a user of its own, since root reads any file.
"""
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_common  # noqa: E402

BIN = os.path.abspath(os.environ.get("VEXA_BIN", "."))
HANG = 60
RANDOM7 = bytes.fromhex("8f13a702e45bc9")
INPUT_KINDS = ("missing", "empty", "random", "cut", "directory", "unreadable")
OUTPUT_KINDS = ("missing_folder", "directory")
SYSTEM_CAUSES = {
    "missing": os.strerror(2),
    "directory": os.strerror(21),
    "unreadable": os.strerror(13),
    "missing_folder": os.strerror(2),
}


class Command:
    """argv with "{NAME}" for files: `inputs` maps NAME to a function that writes a sound
    file at the path it is given; `outputs` are the NAMEs of files the command makes.
    `skip` leaves out kinds ("cut" where every prefix is sound, say), `causes` maps a kind, or
    an (input NAME, kind) pair where inputs differ, to the text its refusal holds (the pair
    first), `status` is the refusal's exit status, `env` is added to the environment; `cut`
    is the share of the sound file that the cut form keeps. `forms` adds bad forms of the
    format's own: a kind named as in `causes`, mapped to (NAME, function from the sound
    file's bytes to the bad bytes). For tests/bad_outputs.py: `prints`, the command prints
    its result on standard output; `seeks`, the outputs (NAMEs) written with seeks, which no
    pipe takes; `stamped`, those that hold the time they were made (two runs differ); `alone`,
    those that, named as standard output, get nothing else the program prints there.
    `stdin`: the bytes given on standard input (else it is empty); `netns`: the command runs
    in a network namespace of its own (unshare -n), as it would connect out."""

    def __init__(self, label, argv, inputs=None, outputs=(), skip=(), causes=None, status=1,
                 env=None, cut=0.5, forms=None, prints=False, seeks=(), stamped=(), alone=(),
                 stdin=None, netns=False):
        self.label, self.argv = label, list(argv)
        self.inputs, self.outputs = dict(inputs or {}), tuple(outputs)
        self.skip, self.causes = set(skip), dict(causes or {})
        self.status, self.env, self.cut = status, dict(env or {}), cut
        self.forms = dict(forms or {})
        self.prints, self.seeks, self.stamped = prints, set(seeks), set(stamped)
        self.alone = set(alone)
        self.stdin, self.netns = stdin, netns


class Program:
    """`needs_args`: a call without arguments is a usage error; `usage_errors`: argument
    lists that are usage errors too; `bad_values`: (argument list, line) pairs, each a usage
    error (status 2) told in that one line alone, behind "PROG: "."""

    def __init__(self, name, commands=(), needs_args=True, help_status=0, usage_errors=(),
                 bad_values=()):
        self.name, self.commands = name, list(commands)
        self.needs_args, self.help_status = needs_args, help_status
        self.usage_errors = [list(a) for a in usage_errors]
        self.bad_values = [(list(a), line) for a, line in bad_values]


failures = []


def fail(where, problems):
    """Records a case's problems; True when there are none."""
    if problems:
        failures.append(where)
        print("FAIL %s: %s" % (where, "; ".join(problems)))
    return not problems


def run(argv, env=None, user=None, cwd=None, stdout=subprocess.PIPE, stdin=None):
    """The run of argv, standard input the bytes `stdin` or empty (a program that reads it
    until its end, as a player does, ends), standard error captured and standard output to
    `stdout`."""
    full = dict(os.environ)
    full.update(env or {})
    given = {"stdin": subprocess.DEVNULL} if stdin is None else {"input": stdin}
    return subprocess.run(argv, stdout=stdout, stderr=subprocess.PIPE, timeout=HANG, env=full,
                          preexec_fn=e2e_common.as_user(user), cwd=cwd, **given)


_netns = []


def netns_prefix():
    """How a command gets a network namespace of its own, whose loopback is down, so nothing
    it sends leaves: unshare -n as root, with a user namespace of its own otherwise; None
    when that cannot run here."""
    if not _netns:
        prefix = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
        try:
            ok = subprocess.run(prefix + ["true"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL).returncode == 0
        except OSError:
            ok = False
        _netns.append(prefix if ok else None)
    return _netns[0]


def runnable(program, command):
    """False (and the reason printed) for a command that cannot run here."""
    if command.netns and netns_prefix() is None:
        print("skipped %s %s: no network namespace of its own can be made here"
              % (program.name, command.label))
        return False
    return True


def snapshot(path):
    """What a file argument holds: its kind, mode and bytes (a folder: its names)."""
    if not os.path.lexists(path):
        return None
    st = os.lstat(path)
    folder = stat.S_ISDIR(st.st_mode)

    def look():
        if folder:
            return ("dir", st.st_mode, tuple(sorted(os.listdir(path))))
        with open(path, "rb") as f:
            return ("file", st.st_mode, hashlib.sha256(f.read()).hexdigest())
    try:
        return look()
    except PermissionError:
        # The unreadable case's input, when not root: its owner opens it for the look only.
        os.chmod(path, stat.S_IMODE(st.st_mode) | (0o500 if folder else 0o400))
        try:
            return look()
        finally:
            os.chmod(path, stat.S_IMODE(st.st_mode))


def run_apart(argv):
    """Runs argv in a folder of its own: the result, and what it left there."""
    work = tempfile.mkdtemp(prefix="bad-args-")
    try:
        done = run(argv, cwd=work)
        return done, os.listdir(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check_usage(program):
    exe = os.path.join(BIN, program.name)
    done, left = run_apart([exe, "--help"])
    out = done.stdout.decode(errors="replace")
    ok = fail(program.name + " --help",
              [] if done.returncode == program.help_status and "usage" in out.lower() and
              not left else
              ["status %d, stdout %r, stderr %r, left %s"
               % (done.returncode, out, done.stderr[:200], left)])
    calls = ([[]] if program.needs_args else []) + program.usage_errors
    for args in calls:
        done, left = run_apart([exe] + args)
        err = done.stderr.decode(errors="replace")
        ok &= fail("%s %s" % (program.name, " ".join(args) if args else "(no arguments)"),
                   [] if done.returncode == 2 and "usage" in err.lower() and not left else
                   ["status %d, stderr %r, left %s" % (done.returncode, err, left)])
    for args, line in program.bad_values:
        done, left = run_apart([exe] + args)
        err = done.stderr.decode(errors="replace")
        want = "%s: %s\n" % (program.name, line)
        ok &= fail("%s %s" % (program.name, " ".join(args)),
                   [] if (done.returncode, err, left) == (2, want, []) else
                   ["status %d, stderr %r, left %s; not 2 and %r"
                    % (done.returncode, err, left, want)])
    return ok


class Case:
    """One run of a command in a fresh folder: the sound files made, then one argument
    replaced by its bad form."""

    def __init__(self, program, command):
        self.program, self.command = program, command
        self.dir = tempfile.mkdtemp(prefix="bad-args-")
        # Open to the user of the unreadable case, who writes its outputs there.
        os.chmod(self.dir, 0o1777)
        self.paths = {}
        for name, make in command.inputs.items():
            self.paths[name] = os.path.join(self.dir, "in-" + name)
            make(self.paths[name])
            os.chmod(self.paths[name], 0o755 if os.path.isdir(self.paths[name]) else 0o644)
        for name in command.outputs:
            self.paths[name] = os.path.join(self.dir, "out-" + name)

    def argv(self):
        exe = os.path.join(BIN, self.program.name)
        prefix = netns_prefix() if self.command.netns else []
        return prefix + [exe] + [a.format(**self.paths) for a in self.command.argv]

    def close(self):
        # A user but root cannot empty a folder input left at mode 0 by the unreadable case.
        for p in self.paths.values():
            if os.path.isdir(p) and not os.path.islink(p):
                os.chmod(p, 0o755)
        shutil.rmtree(self.dir, ignore_errors=True)


def sound_run(program, command):
    """The command on sound files: True when it succeeds and makes its outputs."""
    case = Case(program, command)
    where = "%s %s (sound files)" % (program.name, command.label)
    try:
        done = run(case.argv(), command.env, cwd=case.dir, stdin=command.stdin)
        if done.returncode != 0:
            return fail(where, ["status %d, stderr %r" % (done.returncode, done.stderr[-400:])])
        return fail(where, ["no output " + n for n in command.outputs
                            if not os.path.isfile(case.paths[n])])
    finally:
        case.close()


def make_bad(case, arg, kind):
    """Turns the argument into its bad form; the path now named, and the user to run as."""
    target = case.paths[arg]
    if kind in case.command.forms:
        data = open(target, "rb").read()
        with open(target, "wb") as f:
            f.write(case.command.forms[kind][1](data))
    elif kind == "missing":
        if os.path.isdir(target):
            shutil.rmtree(target)
        else:
            os.unlink(target)
    elif kind == "empty":
        open(target, "wb").close()
    elif kind == "random":
        with open(target, "wb") as f:
            f.write(RANDOM7)
    elif kind == "cut":
        data = open(target, "rb").read()
        with open(target, "wb") as f:
            f.write(data[:int(len(data) * case.command.cut)])
    elif kind == "directory":
        if os.path.lexists(target):
            os.unlink(target)
        os.mkdir(target)
    elif kind == "unreadable":
        os.chmod(target, 0)
        if os.geteuid() == 0:
            return target, e2e_common.lonely_uid()
    elif kind == "missing_folder":
        target = case.paths[arg] = os.path.join(case.dir, "no-such-folder", "out")
    return target, None


def bad_run(program, command, arg, kind):
    """The command with one argument in a bad form: True when it is refused as it should."""
    where = "%s %s, %s %s" % (program.name, command.label, arg, kind)
    case = Case(program, command)
    try:
        target, user = make_bad(case, arg, kind)
        before = {n: snapshot(case.paths[n]) for n in case.paths}
        done = run(case.argv(), command.env, user=user, cwd=case.dir, stdin=command.stdin)
        err = done.stderr.decode(errors="replace")
        if done.returncode < 0 or done.returncode >= 128:
            return fail(where, ["ended by a signal: status %d, %r"
                                % (done.returncode, err[-600:])])
        problems = []
        if done.returncode != command.status:
            problems.append("status %d, not %d" % (done.returncode, command.status))
        lines = err.splitlines()
        line = lines[0] if lines else ""
        if len(lines) != 1:
            problems.append("standard error is %d lines" % len(lines))
        if not line.startswith(program.name + ": "):
            problems.append("the line does not start with %r" % (program.name + ": "))
        if target not in line:
            problems.append("the line does not name " + target)
        cause = (command.causes.get((arg, kind)) or command.causes.get(kind) or
                 SYSTEM_CAUSES.get(kind))
        if cause and cause not in line:
            problems.append("the line does not say %r" % cause)
        for n, was in before.items():
            if n in command.inputs or n == arg:
                if snapshot(case.paths[n]) != was:
                    problems.append("%s changed" % n)
            elif snapshot(case.paths[n]) is not None:
                problems.append("output %s left behind" % n)
        named = {os.path.basename(p) for p in case.paths.values()} | {"no-such-folder"}
        stray = sorted(set(os.listdir(case.dir)) - named)
        if stray:
            problems.append("files left behind: %s" % stray)
        if problems:
            problems.append("stderr %r" % err[-600:])
        return fail(where, problems)
    finally:
        case.close()


def load(path):
    """The PROGRAMS of a cases file."""
    namespace = {"Program": Program, "Command": Command, "__file__": path}
    with open(path) as f:
        exec(compile(f.read(), path, "exec"), namespace)
    return namespace["PROGRAMS"]


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    passed = 0
    for program in load(sys.argv[1]):
        passed += check_usage(program)
        for command in program.commands:
            if not runnable(program, command) or not sound_run(program, command):
                continue
            passed += 1
            for arg in command.inputs:
                passed += sum(bad_run(program, command, arg, kind)
                              for kind in INPUT_KINDS if kind not in command.skip)
            passed += sum(bad_run(program, command, arg, kind)
                          for kind, (arg, _) in command.forms.items())
            for arg in command.outputs:
                passed += sum(bad_run(program, command, arg, kind)
                              for kind in OUTPUT_KINDS if kind not in command.skip)
    print("%d passed, %d failed" % (passed, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
