#!/usr/bin/python3
"""End-to-end checks of the recording API on ffmpeg-made H.264 and ADTS input, fed by the
mp4_feed tool the way the daemon's send thread feeds it:
  layout   a table of recordings checked byte for byte by mp4_layout.py
  tools    ffmpeg-made streams checked by ffprobe, ffmpeg, -c copy, exiftool, mediainfo and
           AtomicParsley
  kill     kill -9 during a recording leaves the unfinished layout
  fullfs   a recording on a full tmpfs reports the failure and keeps what was written
  commit   a recording that cannot be put in place leaves no log either
  large    files past 2 GiB (and, with "large 4.3", past 4 GiB) read back by ffprobe
"""
import errno
import json
import os
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mp4_layout  # noqa: E402

BIN = os.environ.get("VEXA_BIN", "")
FEED = os.path.join(BIN, "mp4_feed")
WORK = tempfile.mkdtemp(dir=os.environ.get("VEXA_ROOT"))


def run(args, ok=(0,), timeout=300):
    done = subprocess.run(args, capture_output=True, timeout=timeout)
    if done.returncode not in ok:
        sys.exit("%s failed (%d): %s %s" % (args, done.returncode, done.stdout.decode(),
                                             done.stderr.decode()))
    return done


def path(name):
    return os.path.join(WORK, name)


def make_video(name, size="96x64", rate=30, frames=30, extra=(), params=""):
    out = path(name)
    x264 = "keyint=%d:min-keyint=%d:scenecut=0" % (rate, rate) + (":" + params if params else "")
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc=size=%s:rate=%d" % (size, rate), "-frames:v", str(frames), "-pix_fmt", "yuv420p",
         "-c:v", "libx264", "-x264-params", x264] + list(extra) + ["-f", "h264", out])
    return out


def make_audio(name, rate=44100, channels=2, seconds=1.0):
    out = path(name)
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=%d" % rate, "-ac", str(channels), "-t", str(seconds),
         "-c:a", "aac", "-f", "adts", out])
    return out


def nal_units(data):
    """(type, bytes) of each NAL unit of an Annex-B range, trailing zeros dropped."""
    starts = []
    i = 0
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        starts.append(i + 3)
        i += 3
    units = []
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        unit = data[s:e]
        if k + 1 < len(starts):
            unit = unit.rstrip(b"\x00")
        units.append((unit[0] & 0x1F, unit))
    return units


def adts_frames(data):
    frames, i = [], 0
    while i + 7 <= len(data):
        assert data[i] == 0xFF and data[i + 1] & 0xF6 == 0xF0, "ADTS sync at %d" % i
        length = ((data[i + 3] & 3) << 11) | (data[i + 4] << 3) | (data[i + 5] >> 5)
        header = 7 if data[i + 1] & 1 else 9
        frames.append(data[i + header:i + length])
        i += length
    return frames


def feed(out, video=None, audio=None, extra=(), ok=(0,)):
    log = out + ".log"
    args = [FEED, out, "-l", log] + list(extra)
    if video:
        args += ["-v", video]
    if audio:
        args += ["-a", audio]
    run(args, ok=ok)
    return expected_samples(log, video, audio)


def expected_samples(log, video, audio):
    """What the library must have written, sample by sample, in file order: (kind, bytes,
    key) with the kept NAL units behind 4-byte lengths and ADTS payloads without headers."""
    vdata = open(video, "rb").read() if video else b""
    adata = open(audio, "rb").read() if audio else b""
    samples = []
    for line in open(log):
        f = line.split()
        start, end = int(f[1]), int(f[2])
        if f[0] == "V":
            kept = [(t, u) for t, u in nal_units(vdata[start:end]) if t not in (6, 9, 12)]
            body = b"".join(struct.pack(">I", len(u)) + u for _, u in kept)
            if body:
                samples.append(("V", body, any(t == 5 for t, _ in kept)))
        else:
            for frame in adts_frames(adata[start:end]):
                samples.append(("A", frame, True))
    return samples


def probe(target, *entries):
    done = run(["ffprobe", "-v", "error", "-of", "json"] + list(entries) + [target])
    assert done.stderr == b"", done.stderr
    return json.loads(done.stdout)


def parameter_sets(video):
    units = nal_units(open(video, "rb").read())
    sps, pps = [], []
    for t, u in units:
        if t == 7 and u not in sps:
            sps.append(u)
        if t == 8 and u not in pps:
            pps.append(u)
    return sps, pps


# --- layout -----------------------------------------------------------------------------

def case_layout():
    # Streams like the appliance's encoder makes: no B-frames; baseline and High profile.
    base = ("-profile:v", "baseline")
    v30 = make_video("v30.h264", rate=30, frames=45, extra=base)
    v60 = make_video("v60.h264", rate=60, frames=40, extra=("-bf", "0"))
    gop = make_video("gop.h264", rate=30, frames=40, extra=base, params="keyint=10:min-keyint=10")
    one = make_video("one.h264", rate=30, frames=1, extra=base)
    aac = make_audio("a.aac", seconds=1.0)
    config = bytes.fromhex("1210")
    video_entry = {"timescale": 1000}
    audio_entry = {"timescale": 44100, "rate": 44100, "config": config}
    table = [
        # name, video, audio, feeder options, width, height
        ("video_only", v30, None, ["-w", "96", "-h", "64"], 96, 64),
        ("audio_only", None, aac, [], 0, 0),
        ("both_30fps", v30, aac, ["-w", "96", "-h", "64"], 96, 64),
        ("both_60fps", v60, aac, ["-f", "60", "-w", "96", "-h", "64"], 96, 64),
        ("idr_every_gop", gop, None, ["-w", "96", "-h", "64"], 96, 64),
        ("size_from_sps", v30, None, [], 96, 64),
        ("one_sample", one, None, ["-w", "96", "-h", "64"], 96, 64),
        ("zero_samples", None, None, ["-w", "96", "-h", "64"], 96, 64),
    ]
    for name, video, audio, options, w, h in table:
        out = path(name + ".mp4")
        samples = feed(out, video, audio, options)
        # The trailer holds the size given at creation, or the stream's when none was given
        # and a video track came.
        expect = {"width": w if video or "-w" in options else 0,
                  "height": h if video or "-h" in options else 0}
        if video:
            sps, pps = parameter_sets(video)
            expect["video"] = dict(video_entry, width=w, height=h, sps=sps, pps=pps)
        if audio:
            expect["audio"] = dict(audio_entry)
        expect["first"] = "video" if video else "audio"
        try:
            found = mp4_layout.check_recording(out, expect)
        except AssertionError as e:
            sys.exit("%s: %s" % (name, e))
        data = found.pop("data")
        vs = [s for s in samples if s[0] == "V"]
        as_ = [s for s in samples if s[0] == "A"]
        for kind, got, want in (("video", found.get("video"), vs),
                                ("audio", found.get("audio"), as_)):
            if not want:
                assert got is None, "%s: unexpected %s track" % (name, kind)
                continue
            assert got["count"] == len(want), "%s: %s samples %d != %d" % (
                name, kind, got["count"], len(want))
            for o, s, (_, body, _key) in zip(got["offsets"], got["sizes"], want):
                assert data[o:o + s] == body, "%s: %s sample at %d differs" % (name, kind, o)
            if kind == "video":
                keys = [i + 1 for i, (_, _, k) in enumerate(want) if k]
                expected_sync = None if len(keys) == len(want) else keys
                assert got["sync"] == expected_sync, "%s: sync %s != %s" % (
                    name, got["sync"], expected_sync)
                step = 1000.0 / (60 if "-f" in options else 30)
                wanted = [round((i + 1) * step) - round(i * step) for i in range(len(want))]
                assert got["durations"] == wanted, "%s: durations" % name
            else:
                assert set(got["durations"]) == {1024}, name
        print("%s: ok" % name)
    print("%d passed, 0 failed" % len(table))


# --- tools ------------------------------------------------------------------------------

def three_byte_start_codes(src, name):
    """The same stream with every second 4-byte start code cut to 3 bytes."""
    data = open(src, "rb").read()
    out, i, n = bytearray(), 0, 0
    while True:
        j = data.find(b"\x00\x00\x00\x01", i)
        if j < 0:
            out += data[i:]
            break
        out += data[i:j]
        out += b"\x00\x00\x01" if n % 2 else b"\x00\x00\x00\x01"
        n += 1
        i = j + 4
    target = path(name)
    open(target, "wb").write(bytes(out))
    return target


def check_with_tools(name, out, samples, video, audio, size, rate, channels):
    info = probe(out, "-count_frames", "-show_streams", "-show_format", "-show_packets")
    streams = {st["codec_type"]: st for st in info["streams"]}
    vs = [s for s in samples if s[0] == "V"]
    as_ = [s for s in samples if s[0] == "A"]
    v = streams["video"]
    assert v["codec_name"] == "h264" and (v["width"], v["height"]) == size, v
    assert int(v["nb_read_frames"]) == len(vs), (v["nb_read_frames"], len(vs))
    a = streams["audio"]
    assert a["codec_name"] == "aac" and a["profile"] == "LC", a
    assert int(a["sample_rate"]) == rate and int(a["channels"]) == channels, a
    assert int(a["nb_read_frames"]) == len(as_), (a["nb_read_frames"], len(as_))
    # durations fed in: the video's milliseconds, the audio's 1024 per frame
    video_ms = round(len(vs) * 1000.0 / 30)
    assert abs(float(v["duration"]) * 1000 - video_ms) <= 1, (v["duration"], video_ms)
    assert abs(float(a["duration"]) - len(as_) * 1024.0 / rate) < 1e-3, a["duration"]

    # every packet where, as large as and as key as it was written
    offset, want = 40, {"video": [], "audio": []}
    for kind, body, key in samples:
        want["video" if kind == "V" else "audio"].append((offset, len(body), key))
        offset += len(body)
    got = {"video": [], "audio": []}
    index_kind = {st["index"]: st["codec_type"] for st in info["streams"]}
    for p in info["packets"]:
        got[index_kind[p["stream_index"]]].append(
            (int(p["pos"]), int(p["size"]), "K" in p["flags"]))
    for kind in ("video", "audio"):
        assert sorted(got[kind]) == want[kind], "%s: %s packets differ" % (name, kind)

    done = run(["ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", out, "-f", "null", "-"])
    assert done.stderr == b"", "%s: decoding said %s" % (name, done.stderr)

    # -c copy back to the elementary streams gives the payloads fed in
    annexb, adts = path(name + ".copy.h264"), path(name + ".copy.aac")
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", out, "-map", "0:v", "-c", "copy",
         "-bsf:v", "h264_mp4toannexb", "-f", "h264", annexb])
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", out, "-map", "0:a", "-c", "copy",
         "-f", "adts", adts])
    skip = (6, 7, 8, 9, 12)
    copied = [u for t, u in nal_units(open(annexb, "rb").read()) if t not in skip]
    fed = [u for t, u in nal_units(open(video, "rb").read()) if t not in skip]
    assert copied and copied == fed, "%s: -c copy video differs" % name
    assert set(parameter_sets(annexb)[0]) == set(parameter_sets(video)[0]), name
    assert adts_frames(open(adts, "rb").read()) == adts_frames(open(audio, "rb").read()), \
        "%s: -c copy audio differs" % name

    # The one complaint the player format brings: its trailing "free" box is little-endian.
    exif = run(["exiftool", "-a", "-validate", "-warning", "-error", out]).stdout.decode()
    complaints = [l for l in exif.splitlines()
                  if l.split(":")[0].strip() in ("Warning", "Error")
                  and "Truncated 'free' data" not in l]
    assert not complaints, "%s: exiftool: %s" % (name, complaints)
    assert "Truncated 'free' data" in exif, exif
    media = run(["mediainfo", "--Output=JSON", out]).stdout
    tracks = {t["@type"]: t for t in json.loads(media)["media"]["track"]}
    assert tracks["General"]["Format"] == "MPEG-4", tracks["General"]
    assert tracks["Video"]["Format"] == "AVC" and tracks["Audio"]["Format"] == "AAC", tracks
    assert int(tracks["Video"]["FrameCount"]) == len(vs), tracks["Video"]
    parsley = run(["AtomicParsley", out, "-T"]).stdout.decode()
    assert "mdat" in parsley and "moov" in parsley and "rror" not in parsley, parsley


def case_tools():
    base = make_video("base.h264", frames=20, extra=("-profile:v", "baseline"))
    high = make_video("high.h264", frames=20, extra=("-profile:v", "high", "-bf", "3"))
    slices = make_video("slices.h264", frames=20, extra=("-profile:v", "main", "-slices", "4"))
    aud = make_video("aud.h264", frames=20, params="aud=1:bframes=2")
    mixed = three_byte_start_codes(slices, "mixed.h264")
    table = [
        ("baseline_8k_mono", base, make_audio("a8.aac", 8000, 1), 8000, 1),
        ("high_bframes_96k", high, make_audio("a96.aac", 96000, 2), 96000, 2),
        ("slices_48k", slices, make_audio("a48.aac", 48000, 2), 48000, 2),
        ("aud_sei_22k_mono", aud, make_audio("a22.aac", 22050, 1), 22050, 1),
        ("mixed_start_codes_44k", mixed, make_audio("a44.aac", 44100, 2), 44100, 2),
    ]
    for name, video, audio, rate, channels in table:
        out = path(name + ".mp4")
        samples = feed(out, video, audio, ["-r", str(rate), "-g", "2"])
        try:
            check_with_tools(name, out, samples, video, audio, (96, 64), rate, channels)
        except AssertionError as e:
            sys.exit("%s: %s" % (name, e))
        print("%s: ok" % name)
    print("%d passed, 0 failed" % len(table))


# --- kill -9, a full file system, large files -------------------------------------------

def wait_for_line(proc, text, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], deadline - time.monotonic())
        if not ready:
            break
        line = proc.stdout.readline()
        if not line:
            break
        if line.decode().strip() == text:
            return
    sys.exit("no %r from %s" % (text, proc.args))


def case_kill():
    video = make_video("k.h264", frames=40, extra=("-profile:v", "baseline"))
    audio = make_audio("k.aac", seconds=1.5)
    out = path("killed.mp4")
    log = out + ".log"
    proc = subprocess.Popen([FEED, out, "-l", log, "-v", video, "-a", audio, "-k", "25"],
                            stdout=subprocess.PIPE)
    wait_for_line(proc, "waiting", 60)
    proc.kill()
    proc.wait()
    assert proc.returncode == -signal.SIGKILL, proc.returncode
    media = mp4_layout.check_unfinished(out)
    written = expected_samples(log, video, audio)
    assert sum(1 for s in written if s[0] == "V") == 25
    assert media == b"".join(body for _, body, _ in written), "the samples written so far"
    print("1 passed, 0 failed")


def case_fullfs():
    video = make_video("f.h264", size="320x240", frames=90,
                       extra=("-profile:v", "baseline", "-qp", "4"), params="keyint=1")
    total = os.path.getsize(video)
    assert total > 768 * 1024, total
    mount = path("tiny")
    os.mkdir(mount)
    copy = path("full.mp4")
    # A file system of its own, in a mount namespace of its own, smaller than the stream;
    # -d records into the file itself, as the daemon does, so what a failed close left stays.
    script = ('mount -t tmpfs -o size=512k tmpfs "$1" && "$2" "$1/x.mp4" -d -v "$3" -l "$4"; '
              'rc=$?; cp "$1/x.mp4" "$5"; exit $rc')
    done = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", mount, FEED, video,
                           copy + ".log", copy], capture_output=True, timeout=120)
    out = done.stdout.decode()
    assert done.returncode == 1, (done.returncode, out, done.stderr)
    assert out.splitlines()[-1].endswith("close -1"), out
    assert "MP4 write failed" in out, out
    # The system's cause, which the library kept past the close.
    assert done.stderr.decode() == ("mp4_feed: %s/x.mp4: the recording failed: %s (MP4_Close "
                                    "reported a failure)\n"
                                    % (mount, os.strerror(errno.ENOSPC))), done.stderr
    data = open(copy, "rb").read()
    assert len(data) <= 512 * 1024
    assert data[:24] == mp4_layout.FTYP
    written = [s for s in expected_samples(copy + ".log", video, None)]
    if b"moov" in data:
        # The movie box fitted: every sample it lists is whole and readable.
        info = probe(copy, "-count_frames", "-show_streams")
        frames = int(info["streams"][0]["nb_read_frames"])
        assert 0 < frames < len(written), frames
        body = b"".join(b for _, b, _ in written[:frames])
        assert data[40:40 + len(body)] == body
        done = run(["ffmpeg", "-nostdin", "-v", "error", "-i", copy, "-f", "null", "-"])
        assert done.stderr == b"", done.stderr
        print("finished with %d of %d frames" % (frames, len(written)))
    else:
        # No room for the movie box: the samples written whole stay behind the header.
        media = mp4_layout.check_unfinished(copy) if data[24:28] == b"\0\0\0\1" else data[40:]
        assert len(media) > 0
        print("unfinished, %d bytes of samples" % len(media))
    print("1 passed, 0 failed")


def case_commit():
    video = make_video("c.h264", frames=10)
    place = path("commit")
    os.mkdir(place)
    out = os.path.join(place, "x.mp4")
    open(out, "wb").write(b"before")
    # A mount point cannot be renamed over (EBUSY): the recording's rename fails after the
    # close succeeded, in a mount namespace of its own.
    script = 'mount --bind "$1" "$1" && "$2" "$1" -v "$3" -l "$4"'
    done = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", out, FEED, video,
                           out + ".log"], capture_output=True, timeout=120)
    assert done.returncode == 1, (done.returncode, done.stdout, done.stderr)
    assert done.stdout.decode() == "video 10 audio 0 close 0\n", done.stdout
    assert done.stderr.decode() == "mp4_feed: %s: %s\n" % (out, os.strerror(errno.EBUSY)), done.stderr
    assert os.listdir(place) == ["x.mp4"], os.listdir(place)
    assert open(out, "rb").read() == b"before"
    print("1 passed, 0 failed")


def case_large(gib="2.2"):
    """Dummy samples of 64 MiB through the API until the file passes the size, then ffprobe
    reads every packet back where it was written."""
    target = int(float(gib) * (1 << 30))
    out = path("large.mp4")
    try:
        done = run([FEED, out, "-b", str(64 << 20), "-c", str(target // (64 << 20) + 1)],
                   timeout=600)
        size = os.path.getsize(out)
        assert size > target, size
        data_head = open(out, "rb").read(48)
        wide = size >= (1 << 32)
        info = probe(out, "-show_streams", "-show_packets")
        packets = info["packets"]
        count = target // (64 << 20) + 1
        assert len(packets) == count, len(packets)
        first = 40
        for i, p in enumerate(packets):
            assert int(p["pos"]) == first + i * int(p["size"]), p
        with open(out, "rb") as f:
            if wide:
                # past 4 GiB: the 64-bit media-data header stays and the offsets are "co64"
                assert data_head[24:32] == bytes.fromhex("00000001") + b"mdat", data_head.hex()
            else:
                assert data_head[24:40] == bytes.fromhex("00000008") + b"free" \
                    + struct.pack(">I", size_of_mdat(f)) + b"mdat", data_head.hex()
        print("%s: %d bytes, %d packets" % (gib, size, len(packets)))
    finally:
        if os.path.exists(out):
            os.unlink(out)
    print("1 passed, 0 failed")


def size_of_mdat(f):
    f.seek(32)
    return struct.unpack(">I", f.read(4))[0]


CASES = {"layout": case_layout, "tools": case_tools, "kill": case_kill, "fullfs": case_fullfs,
         "commit": case_commit, "large": case_large}

if __name__ == "__main__":
    CASES[sys.argv[1]](*sys.argv[2:])
