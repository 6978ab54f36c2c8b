"""The usage of the shell services (run by tests/bad_args.py): they take no arguments, and
without any they run as services, so only --help and wrong arguments are tried here."""

PROGRAMS = [
    Program("quibshellproc", needs_args=False, usage_errors=[["x"], ["--help", "x"]]),
    Program("quibshellcmd", needs_args=False, usage_errors=[["x"]]),
]
