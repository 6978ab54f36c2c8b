"""The usage of the shell services (run by tests/bad_args.py): they take no arguments, and
without any they run as services, so only --help is tried here (other arguments are
ignored, as a launcher may pass some)."""

PROGRAMS = [
    Program("quibshellproc", needs_args=False),
    Program("quibshellcmd", needs_args=False),
]
