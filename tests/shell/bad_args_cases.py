"""The usage of the shell services (run by tests/bad_args.py and tests/bad_outputs.py): they
take no arguments, and without any they run as services, so only --help is tried here
(other arguments are ignored, as a launcher may pass some); its usage is their one output
that is a result, checked with standard output full or closed."""

PROGRAMS = [
    Program("quibshellproc", [Command("help", ["--help"], prints=True)], needs_args=False),
    Program("quibshellcmd", [Command("help", ["--help"], prints=True)], needs_args=False),
]
