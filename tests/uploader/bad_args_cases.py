"""The usage of Airloader's headless build (run by tests/bad_args.py): it takes no arguments;
without any it runs the dialog, so only --help and a wrong argument are tried here."""

PROGRAMS = [
    Program("Airloader", needs_args=False, usage_errors=[["x"]]),
]
