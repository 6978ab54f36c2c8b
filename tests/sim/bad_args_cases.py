"""The usage of the simulator's tools (run by tests/bad_args.py and tests/bad_outputs.py).
The files that vexa-sim names are read by the running simulator: tests/daemon/e2e_sim_files.py
has those."""

# --help needs no simulator: its usage is checked with standard output full or closed too.
HELP = Command("help", ["--help"], prints=True)

PROGRAMS = [
    Program("vexa-sim", [HELP]),
    Program("vexa-uevent", [HELP], usage_errors=[["online", "offline"]]),
    Program("vexa-physmem", [Command("show", [], prints=True)], needs_args=False,
            usage_errors=[["--bogus"], ["--check", "x"]]),
]
