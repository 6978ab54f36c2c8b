"""Bad file arguments and outputs of mp4_feed, the recording API's feeder (run by
tests/bad_args.py and tests/bad_outputs.py): ffmpeg-made H.264 and ADTS AAC streams, and the
dummy pictures."""
import subprocess


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args], check=True,
                   timeout=120)


def h264(path):
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=96x64:rate=30", "-frames:v", "6", "-c:v",
           "libx264", "-pix_fmt", "yuv420p", "-profile:v", "baseline", "-f", "h264", path)


def aac(path):
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=1000:duration=0.5", "-c:a", "aac", "-f", "adts",
           path)


NO_VIDEO = {"empty": "no H.264 start code", "random": "no H.264 start code"}
MP4 = ("mp4",)  # the recording: written with seeks, and holding the time it was made

PROGRAMS = [
    Program("mp4_feed", [
        # A cut H.264 stream still holds whole NAL units; a cut ADTS stream ends inside a
        # frame. The recording and the log are each named as the other too (not made yet).
        Command("video", ["{mp4}", "-v", "{video}", "-l", "{log}"], inputs={"video": h264},
                outputs=("mp4", "log"), skip=("cut",), causes=NO_VIDEO, prints=True,
                seeks=MP4, stamped=MP4),
        Command("audio", ["{mp4}", "-a", "{audio}"], inputs={"audio": aac}, outputs=("mp4",),
                seeks=MP4, stamped=MP4,
                causes={"empty": "no ADTS frame", "random": "no ADTS frame",
                        "cut": "cut short at byte", "gap": "no ADTS frame at byte"},
                forms={"gap": ("audio", lambda b: b[:400] + b"\0" * 3 + b[400:])}),
        Command("both", ["{mp4}", "-v", "{video}", "-a", "{audio}"],
                inputs={"video": h264, "audio": aac}, outputs=("mp4",),
                skip=("cut", "empty", "random"), seeks=MP4, stamped=MP4),
        # Straight into the target, as the daemon records: no rename, and on a full disk what
        # was written stays (recording_test.py fullfs).
        Command("direct", ["{mp4}", "-d", "-v", "{video}"], inputs={"video": h264},
                outputs=("mp4",), skip=("cut", "full", "synced"), causes=NO_VIDEO, seeks=MP4,
                stamped=MP4),
        Command("dummy", ["{mp4}", "-b", "4096", "-c", "3"], outputs=("mp4",), seeks=MP4,
                stamped=MP4),
    ], usage_errors=[["-v", "in.h264"], ["out.mp4", "-q"], ["out.mp4", "-v"],
                     ["out.mp4", "-f", "0"], ["out.mp4", "-f", "x"], ["out.mp4", "-g", "0"],
                     ["out.mp4", "-b", "4096"], ["out.mp4", "-b", "10", "-c", "1"],
                     ["out.mp4", "extra"]]),
]
