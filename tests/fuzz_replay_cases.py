"""The seed-replay program of the fuzz targets (tests/fuzz_replay_main.cpp, run by
tests/bad_args.py through one target): a seed that is missing or unreadable, a corpus folder
that is missing, unreadable or holds no file fails the run; an empty seed is an input."""
import os


def seed(path):
    with open(path, "wb") as f:
        f.write(b"change@/devices/virtual/switch/hdmi\0HDMI_STATE=online\0")


def corpus(path):
    os.makedirs(os.path.join(path, "deeper"))
    seed(os.path.join(path, "one"))
    seed(os.path.join(path, "deeper", "two"))


PROGRAMS = [
    Program("fuzz_uevent", [
        # "directory": an empty corpus folder.
        Command("seed", ["{seed}"], inputs={"seed": seed}, skip=("empty", "random", "cut"),
                causes={"directory": "no inputs"}),
        Command("corpus", ["{corpus}"], inputs={"corpus": corpus},
                skip=("empty", "random", "cut", "directory")),
        Command("seed and corpus", ["{seed}", "{corpus}"], inputs={"seed": seed, "corpus": corpus},
                skip=("empty", "random", "cut", "directory")),
    ]),
]
