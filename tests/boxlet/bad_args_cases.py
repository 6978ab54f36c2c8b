"""Bad file arguments of boxlet-tool (run by tests/bad_args.py): the commands that write
(set-tag, optimize) and those that read. A sound input is a 1-second 176x144 H.264 + AAC
file that ffmpeg makes once per run; cut in half it has no movie box (ffmpeg writes it last).
"""
import atexit
import os
import shutil
import subprocess
import tempfile

_made = []


def mp4(path):
    if not _made:
        folder = tempfile.mkdtemp(prefix="boxlet-bad-args-")
        atexit.register(shutil.rmtree, folder, True)
        source = os.path.join(folder, "sound.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=176x144:rate=25", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=44100", "-t", "1", "-c:v", "libx264",
                        "-pix_fmt", "yuv420p", "-c:a", "aac", source], check=True, timeout=60)
        _made.append(source)
    shutil.copy(_made[0], path)


NO_MOVIE = {"empty": "no movie box", "random": "no movie box", "cut": "no movie box"}

WRITE = [
    Command("set-tag", ["set-tag", "{file}", "name", "Bad args"], inputs={"file": mp4},
            causes=NO_MOVIE),
    Command("optimize", ["optimize", "{in}", "{out}"], inputs={"in": mp4}, outputs=("out",),
            causes=NO_MOVIE),
    Command("optimize in place", ["optimize", "{file}"], inputs={"file": mp4}, causes=NO_MOVIE),
]

READ = []

PROGRAMS = [Program("boxlet-tool", WRITE + READ)]
