#!/usr/bin/python3
"""End-to-end: an ffmpeg-made H.264 stream through the TS packetiser, read back by ffprobe."""
import json
import os
import subprocess
import sys
import tempfile

FRAMES = 25


def run(args):
    done = subprocess.run(args, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        sys.exit(f"{args[0]} failed ({done.returncode}): {done.stderr}")
    return done


def main():
    tool = os.path.join(os.environ["VEXA_BIN"], "ts_tool")
    work = tempfile.mkdtemp(dir=os.environ.get("VEXA_ROOT"))
    h264 = os.path.join(work, "x.264")
    ts = os.path.join(work, "x.ts")
    run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "testsrc=size=176x144:rate=25", "-frames:v", str(FRAMES), "-c:v", "libx264",
         "-f", "h264", h264])
    out = run([tool, h264, ts]).stdout
    assert out.startswith(f"{FRAMES} pictures"), out

    raw = open(ts, "rb").read()
    assert raw and len(raw) % 188 == 0, len(raw)
    assert all(raw[i] == 0x47 for i in range(0, len(raw), 188))

    probe = run(["ffprobe", "-v", "error", "-count_frames", "-count_packets", "-of", "json",
                 "-show_format", "-show_streams", "-show_packets", ts])
    assert probe.stderr == "", probe.stderr
    info = json.loads(probe.stdout)
    assert info["format"]["format_name"] == "mpegts", info["format"]
    streams = info["streams"]
    assert len(streams) == 1, streams
    video = streams[0]
    assert video["codec_type"] == "video" and video["codec_name"] == "h264", video
    assert (video["width"], video["height"]) == (176, 144), video
    assert int(video["nb_read_frames"]) == FRAMES, video
    assert int(video["nb_read_packets"]) == FRAMES, video
    packets = info["packets"]
    assert len(packets) == FRAMES
    for i, packet in enumerate(packets):
        # one tick of the 90 kHz clock per 1/90000 s: picture i at i x 3600
        assert int(packet["pts"]) == i * 3600 and int(packet["dts"]) == i * 3600, packet
        assert abs(float(packet["pts_time"]) - i / 25) < 1e-6, packet
        assert packet["flags"].startswith("K") == (i == 0), packet
    print("ok")


if __name__ == "__main__":
    main()
