"""The usage of the simulator's tools (run by tests/bad_args.py). The files that vexa-sim
names are read by the running simulator: tests/daemon/e2e_sim_files.py has those."""

PROGRAMS = [
    Program("vexa-sim"),
    Program("vexa-uevent", usage_errors=[["online", "offline"]]),
    Program("vexa-physmem", [Command("show", [], prints=True)], needs_args=False,
            usage_errors=[["--bogus"], ["--check", "x"]]),
]
