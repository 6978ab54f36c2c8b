"""Bad file arguments and outputs of the daemon's test tools (run by tests/bad_args.py and
tests/bad_outputs.py): ts_tool on an ffmpeg-made H.264 stream, vexa-edid on a real TV's
EDID, and vexa-play."""
import os
import shutil
import subprocess

EDID = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "edid",
                    "hdmi_dc36-8614b96a8d.bin")  # a base block and one CEA extension


def h264(path):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=96x64:rate=25", "-frames:v", "5", "-c:v", "libx264",
                    "-f", "h264", path], check=True, timeout=120)


def edid(path):
    shutil.copyfile(EDID, path)


PROGRAMS = [
    # A cut stream still holds whole NAL units: the tool cannot tell it from a short one.
    Program("ts_tool", [
        Command("pack", ["{h264}", "{ts}"], inputs={"h264": h264}, outputs=("ts",),
                skip=("cut",), prints=True, stamped=("ts",),  # a wall-clock time in it
                causes={"empty": "no H.264 start code", "random": "no H.264 start code",
                        "zeros": "no NAL units", "parameters": "no picture"},
                forms={"zeros": ("h264", lambda b: b"\0\0\1" + b"\0" * 64),
                       # the sequence parameter set alone: a NAL unit, but no slice
                       "parameters": ("h264", lambda b: b[:b.index(b"\0\0\0\1", 4)])}),
    ], usage_errors=[["only-one"], ["a", "b", "c"]]),
    Program("vexa-edid", [
        Command("serve", ["{edid}"], inputs={"edid": edid}, prints=True,
                causes={"empty": "is empty", "random": "is 7 bytes, not a multiple of 128",
                        "cut": "is 128 bytes, its base block announces 1 extension block "
                               "(256 bytes)",
                        "odd": "is 100 bytes, not a multiple of 128",
                        "header": "no EDID header", "large": "is 32896 bytes, more than 32768"},
                forms={"odd": ("edid", lambda b: b[:100]),
                       "header": ("edid", lambda b: b"\0" * 8 + b[8:]),
                       "large": ("edid", lambda b: b * 128 + b[:128])}),
        Command("table", ["--table"], prints=True),
    ], usage_errors=[["a", "b"]]),
    # Standard input is empty in these runs: the player ends once it has printed.
    Program("vexa-play", [Command("play", ["64", "48", "16", "128", "128"], prints=True)],
            usage_errors=[["64", "48", "16", "128"]],
            bad_values=[(["abc", "48", "16", "128", "128"], 'W: "abc" is not a whole number'),
                        (["64", "48x", "16", "128", "128"], 'H: "48x" is not a whole number'),
                        (["63", "48", "16", "128", "128"], "W: 63 is odd"),
                        (["64", "0", "16", "128", "128"], "H: 0 is out of range, 2 to 4096"),
                        (["4098", "48", "16", "128", "128"],
                         "W: 4098 is out of range, 2 to 4096"),
                        (["64", "48", "256", "128", "128"], "Y: 256 is out of range, 0 to 255"),
                        (["64", "48", "16", "-1", "128"], "CB: -1 is out of range, 0 to 255"),
                        (["64", "48", "16", "128", "300"], "CR: 300 is out of range, 0 to 255"),
                        (["64", "48", "16", "128", ""], 'CR: "" is not a whole number')]),
]
