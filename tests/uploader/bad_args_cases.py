"""The usage of Airloader's headless build and its standard output (run by tests/bad_args.py
and tests/bad_outputs.py): it takes no arguments; without any it runs the dialog, driven by
the lines of its standard input, in a network namespace of its own here, so that its
connections to the appliance's address go nowhere."""

PROGRAMS = [
    Program("Airloader", [
        Command("help", ["--help"], prints=True),
        # The trace of the dialog and the dump, then the end of the input presses Esc.
        Command("dump", [], stdin=b"dump\n", netns=True, prints=True),
    ], needs_args=False, usage_errors=[["x"]]),
]
