#!/usr/bin/python3
"""End-to-end recordings of the real vexactl on the simulated appliance: camera and tone
recorded with "ENC=on+NAME" ... "ENC=off" and read back by the tools users trust, audio
against video at every frame rate, a recording that gets no frames, names that leave the
working directory, names whose file cannot be made, starts refused while a recording runs,
and a recording onto a full file system.

Run as: e2e_record.py CASE   (VEXA_ROOT and VEXA_BIN set by the test runner; the cases
fullfs and names_not_created inside a mount namespace of its own, e.g. under unshare -m). The daemon runs at
640x480 (index 4), snapshot_gaps at 1920x1080 (index 0), with the simulated camera at 30
frames a second (rates: 60, 30, 20 and 15), codec and microphone (a 1 kHz tone).
"""
import array
import json
import os
import re
import struct
import subprocess
import sys
import time

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "boxlet"))
import mp4_layout  # noqa: E402
from e2e_camera import read_stamp  # noqa: E402
from e2e_daemon import (BIN, HANG, ROOT, VEXACTL, check, command, fail, raw_command,  # noqa: E402
                        run_case)
from e2e_session import (log_entries, log_lines, probe_file, send, start_daemon,  # noqa: E402
                         wait_log)
from e2e_stream import ZORN, Receiver, check_connection  # noqa: E402

WIDTH, HEIGHT, FPS = 640, 480, 30
TONE_HZ = 1000  # the simulated microphone's default source
RECORD_SECONDS = 10
CLOSED = "--> Finish MP4 Close()"
# A recording's layout: video first (audio waits for it), AAC-LC at 44100 Hz in stereo.
EXPECT = {"width": WIDTH, "height": HEIGHT, "first": "video", "video": {"timescale": 1000},
          "audio": {"timescale": 44100, "rate": 44100, "config": bytes.fromhex("1210")}}
INCOMPLETE = "--> The recording is incomplete: a write to the file failed"
CREATED = "==>> The file creation is success for MP4(H264/AAC) recoding"


def run(args, timeout=120):
    r = subprocess.run(args, capture_output=True, timeout=timeout)
    check(r.returncode == 0, "%s: status %d: %s" % (args[0], r.returncode, r.stderr[-2000:]))
    return r


def record(name, seconds):
    """One recording of about `seconds` with every video unit logged; returns the wall
    clock's time before the session was asked for (so before its microphone opened) and the
    log's (time, text) entries of the session, from its audio's open (just before its start
    line) to its stop line."""
    created = "==>> The file creation is success for MP4(H264/AAC) recoding"
    before = sum(1 for t in log_lines() if t == created)
    send("ENC=,log=1000000")  # a line per unit, with its time; kept above 0 all session
    asked = time.time()
    send("ENC=on+" + name)
    wait_log(created, count=before + 1)
    time.sleep(seconds)  # the recording's length, not a check
    send("ENC=off")
    wait_log(CLOSED, timeout=HANG, count=before + 1)
    entries = log_entries()
    start = max(i for i, (_, t) in enumerate(entries) if t == "==== Encoding Start ====")
    stop = next(i for i in range(start, len(entries))
                if entries[i][1].startswith("====>> Encoding Stop : "))
    first = start  # this session's audio open, logged just before the start line
    while first > 0 and not entries[first - 1][1].startswith("====>> Encoding Stop : "):
        first -= 1
        if entries[first][1].startswith("Start the audio recoding"):
            break
    else:
        first = start
    return asked, entries[first:stop + 1]


def units(session):
    """The units handed on during the session, in order: (seconds, type, bytes) with type 1
    an I-frame, 2 a P-frame, 3 audio (4 free bytes and whole ADTS frames)."""
    out = []
    for stamp, text in session:
        m = re.match(r"SendToSocket\(ftype:([123]), bufsize:(\d+)\)", text)
        if m:
            out.append((stamp, int(m.group(1)), int(m.group(2))))
    return out


AAC_FRAME_S = 1024 / 44100.0


def audio_behind(audio, packets, origin, what):
    """For each audio unit (seconds, type, bytes) handed on to a recording, in order: (its
    time since `origin`, how far the audio handed on by then is behind that time). The
    units' bytes are the file's AAC packets (`packets`, their sizes) with a 7-byte header
    each: every unit whole packets, all of them in the units."""
    behind, at = [], 0
    for stamp, _, size in audio:
        left = size - 4
        while left > 0 and at < len(packets):
            left -= packets[at] + 7
            at += 1
        check(left == 0, "%s: an audio unit of %d bytes is not whole packets" % (what, size))
        behind.append((stamp - origin, stamp - origin - at * AAC_FRAME_S))
    check(at == len(packets), "%s: %d packets, %d in the units" % (what, len(packets), at))
    return behind


def least_behind(behind):
    """The least the audio was behind over the first second and over the last second (see
    pace_allowed)."""
    span = behind[-1][0]
    return (min(s for t, s in behind if t <= 1.0), min(s for t, s in behind if t >= span - 1.0))


# What the audio handed on by a unit may lack of what the microphone captured by then, on a
# machine however busy: the capture's buffer not yet read (two periods of 2048 frames; a
# reader later than that overruns, and the time lost comes back as silence at its next good
# read, which the log tells), the block the audio thread has read but not yet put into the
# ring, and a partial AAC frame waiting in the encoder. The camera thread takes all the ring
# holds at every frame, so nothing else is owed.
PENDING_S = (2 * 2048 + 1024 + 1024) / 44100.0
LOST = re.compile(r"(Capture|Ring) overrun #\d+: (\d+) ms of audio")


def silences(entries):
    """The silences the log says filled lost audio among `entries`, in seconds (each figure
    cut to the millisecond)."""
    return [(int(m.group(2)) + 1) / 1000.0 for _, t in entries for m in [LOST.search(t)] if m]


def most_owed(entries):
    """The most an overrun among `entries` left owed at once beyond PENDING_S: the capture's
    lost time until its silence; for the ring's, its second of audio not drained as well."""
    return max([(int(m.group(2)) + 1) / 1000.0 + (1.0 if m.group(1) == "Ring" else 0.0)
                for _, t in entries for m in [LOST.search(t)] if m] + [0.0])


def pace_allowed(interval, entries):
    """How far apart the least lags of the first and the last second may be: the audio
    handed on by a unit is what the microphone captured by then less what is still owed
    (PENDING_S at most, and the time an overrun lost until its silence fills it at the next
    good read, which fills all that was lost before it: most_owed), and over a second the
    least of that is some value between nothing and the most owed, on the first second as on
    the last. The slack of a frame interval takes the wait between a frame's drain of the ring
    and its unit's log line; the log's stamps are cut to the millisecond. A reader that falls
    behind falls further behind every second (15 fps drained one run a frame lags 62.5 ms more
    each second), and audio lost without its silence stays behind from then on."""
    return PENDING_S + interval + 0.002 + most_owed(entries)


def video_units_after(index):
    """The video units logged after log entry `index`."""
    return [u for u in units(log_entries()[index:]) if u[1] != 3]


def wait_video_units(index, count):
    end = time.monotonic() + HANG
    while len(video_units_after(index)) < count:
        check(time.monotonic() < end, "fewer than %d video units after entry %d" % (count, index))
        time.sleep(0.02)


def frame_interval_ms(session):
    """What the session encodes of the camera's frames: one of every skip + 1."""
    skip = next(int(t.split("=")[-1]) for _, t in session if t.startswith("ENC=,skip="))
    return 1000.0 * (max(skip, 0) + 1) / FPS


def decoded_stamps(path, width=WIDTH):
    """The camera's frame numbers, read from the top rows of every decoded picture."""
    rows = 16
    # Every picture once, whatever its duration (no frames repeated for a constant rate).
    r = run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-fps_mode",
             "passthrough", "-vf", "crop=%d:%d:0:0" % (width, rows), "-pix_fmt", "rgb24",
             "-f", "rawvideo", "-"])
    size = width * rows * 3
    check(len(r.stdout) % size == 0, "decoded %d bytes" % len(r.stdout))
    stamps = []
    for at in range(0, len(r.stdout), size):
        stamp = read_stamp(Image.frombytes("RGB", (width, rows), r.stdout[at:at + size]))
        check(stamp is not None and stamp[0] == 0,
              "picture %d carries no stamp of camera 0: %s" % (at // size, stamp))
        stamps.append(stamp[1])
    return stamps


# Silence the daemon put in place of lost audio: at least this many samples in a row within
# QUIET of zero, which the tone at half of full scale never is for more than one.
SILENT_RUN, QUIET = 16, 64
# An AAC frame on either side of a silence carries the encoder's transition (and the tone's
# phase jumps there): left out of the periods.
EDGE = 2048


def tone_stretches(x):
    """The (start, end) sample ranges of `x` that hold the tone: between the silences that
    filled lost audio, less EDGE at either side."""
    stretches, start, quiet = [], 0, 0
    for i, v in enumerate(x):
        if -QUIET <= v <= QUIET:
            quiet += 1
            if quiet == SILENT_RUN:
                stretches.append((start, i + 1 - SILENT_RUN))
        else:
            if quiet >= SILENT_RUN:
                start = i
            quiet = 0
    if quiet < SILENT_RUN:
        stretches.append((start, len(x)))
    return [(a + EDGE, b - EDGE) for a, b in stretches if b - a > 3 * EDGE]


def tone_frequency(path):
    """Both channels' frequency from the periods between their rising zero crossings over
    the decoded recording. A capture overrun on a busy machine puts silence in place of the
    time lost, and the tone's phase jumps across it: only the periods within the stretches of
    tone between silences count (tone_stretches). Their median is taken and the periods near
    it averaged; nearly all of them must be near it."""
    r = run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a", "-f", "s16le",
             "-acodec", "pcm_s16le", "-ar", "44100", "-ac", "2", "-"])
    pcm = array.array("h", r.stdout)
    if sys.byteorder != "little":
        pcm.byteswap()
    result = []
    for channel in (0, 1):
        x = pcm[channel::2]
        check(len(x) > 44100, "%d samples of audio" % len(x))
        peak = max(abs(v) for v in x)
        check(peak > 8000, "channel %d peak %d: no tone" % (channel, peak))
        periods = []
        for a, b in tone_stretches(x):
            # Rising crossings, placed between the two samples around them.
            ups = [i + x[i] / (x[i] - x[i + 1]) for i in range(a, b - 1) if x[i] < 0 <= x[i + 1]]
            periods += [q - p for p, q in zip(ups, ups[1:])]
        periods.sort()
        check(len(periods) > 100, "channel %d: %d periods" % (channel, len(periods)))
        median = periods[len(periods) // 2]
        near = [p for p in periods if abs(p - median) <= median * 0.02]
        check(len(near) >= len(periods) * 0.95, "channel %d: periods %s ... %s" % (
            channel, periods[:5], periods[-5:]))
        result.append(44100.0 * len(near) / sum(near))
    return result


# ---- cases -------------------------------------------------------------------------------

def case_clip():
    """About 10 s of camera and tone: the streams, their durations against the session's
    frames, the tone, the camera's frame numbers in order, the file's layout byte for byte
    and a clean decode."""
    d = start_daemon(".4", FPS)
    try:
        asked, session = record("clip.mp4", RECORD_SECONDS)
        check(d.stop() == 0, "daemon status")
    finally:
        d.kill()
    path = os.path.join(ROOT, "clip.mp4")

    streams, err = probe_file(path, "codec_type,codec_name,profile,width,height,sample_rate,"
                                    "channels,nb_frames,duration")
    check(not err.strip(), "ffprobe complained: %s" % err)
    v, a = streams.get("video", {}), streams.get("audio", {})
    check(v.get("codec_name") == "h264" and (v.get("width"), v.get("height")) == (WIDTH, HEIGHT),
          "video %s" % v)
    check(a.get("codec_name") == "aac" and a.get("profile") == "LC"
          and a.get("sample_rate") == "44100" and a.get("channels") == 2, "audio %s" % a)
    frames = int(v["nb_frames"])
    video_s, audio_s = float(v["duration"]), float(a["duration"])

    # The player layout, byte for byte.
    try:
        found = mp4_layout.check_recording(path, EXPECT)
    except AssertionError as e:
        fail("layout: %s" % e)
    check(found["video"]["count"] == frames, "layout found %d video samples" %
          found["video"]["count"])
    check(found["video"]["sync"] is None or found["video"]["sync"][0] == 1, "first sample key")

    # A video sample lasts from its frame's hand-over to the next one's, and the last frame
    # taken is held back unrecorded (its duration is unknown), so the video lasts from the
    # first recorded frame's hand-over to the held frame's: the times of those two units in
    # the log. Those differ from the daemon's own millisecond clock only by the log's
    # rounding and whatever preempts the camera thread between the line and the clock read,
    # far below the one frame interval allowed. Counting back from the held frame finds the
    # first recorded one: the first I-frame handed on after the file was made (or the one
    # just before the line that tells so), however many frames the machine's pace gave.
    interval = frame_interval_ms(session) / 1000.0
    handed = units(session)
    video = [i for i, u in enumerate(handed) if u[1] != 3]
    check(len(video) > frames, "%d video units logged, %d recorded" % (len(video), frames))
    first, held = handed[video[-1 - frames]], handed[video[-1]]
    made = len(units(session[:[t for _, t in session].index(CREATED)]))
    keys = [i for i in video if handed[i][1] == 1]
    starts = [i for i in keys if i < made][-1:] + [i for i in keys if i >= made][:1]
    check(video[-1 - frames] in starts, "the recording begins at unit %d, not at an I-frame "
          "around the file's creation (units %s): %s" % (video[-1 - frames], starts,
                                                          handed[:9]))
    span = held[0] - first[0]
    check(abs(video_s - span) <= interval,
          "video %.3f s, the session's frames %.3f s" % (video_s, span))
    # All of it lies between the start and the stop lines (stamped by the same clock).
    wall = session[-1][0] - session[0][0]
    check(video_s <= wall + 0.002, "video %.3f s longer than the session's %.3f s" % (video_s,
                                                                                   wall))
    # Audio is recorded from the second recorded frame on, every unit up to the stop, each
    # whole. It keeps the clock's pace: the least lag of the first second and of the last
    # agree within what the capture may still owe (pace_allowed). It is never ahead of what
    # the microphone captured since it was opened, after the session was asked for (the
    # log's stamps are cut to the millisecond).
    behind = audio_behind([u for u in handed[video[-frames] + 1:] if u[1] == 3],
                          found["audio"]["sizes"], first[0], "clip")
    early, late = least_behind(behind)
    allowed = pace_allowed(interval, session)
    opened = min(asked, first[0]) - 0.002
    check(all(lag >= opened - first[0] for _, lag in behind) and abs(late - early) <= allowed,
          "the audio behind the clock by %.1f ms in the first second, %.1f ms in the last (at "
          "most %.1f ms apart), %.1f ms at the least (the session asked for %.1f ms before "
          "the first frame)" % (1000 * early, 1000 * late, 1000 * allowed,
                                1000 * min(lag for _, lag in behind), 1000 * (first[0] - asked)))
    # Its length: no more than the microphone captured from its opening to the last read
    # (the held frame's, or a later audio unit's: a read held up on a busy machine takes what
    # came meanwhile), plus a frame interval and a capture period. The audio is shorter where the
    # threads ran late at the end, which the pace above tells from loss.
    end_read = max([held[0]] + [u[0] for u in handed[video[-frames] + 1:] if u[1] == 3])
    longest = end_read - opened
    check(audio_s <= longest + interval + 2048 / 44100.0,
          "audio %.3f s, the session's frames %.3f s (its reads %.3f s)" % (audio_s, span,
                                                                           longest))

    tone = tone_frequency(path)
    for channel, hz in enumerate(tone):
        check(abs(hz - TONE_HZ) <= TONE_HZ * 0.005, "channel %d: a tone of %.1f Hz" % (channel,
                                                                                   hz))

    stamps = decoded_stamps(path)
    check(len(stamps) == frames, "%d pictures decoded, %d frames" % (len(stamps), frames))
    bad = [i for i in range(1, len(stamps)) if stamps[i] <= stamps[i - 1]]
    check(not bad, "camera frames out of order at %s: %s" % (bad[:5], stamps[:40]))

    # The frames' durations are the camera thread's own intervals, which vary on a loaded
    # machine; ffmpeg's null output would round them to its 1/frame-rate time base, where a
    # short interval collides with the next and it complains of the order it made itself.
    # In the file's own time base a complaint is the file's.
    r = run(["ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", path, "-enc_time_base", "-1",
             "-f", "null", "-"])
    check(r.stdout == b"" and r.stderr == b"", "the decoder said %r" % r.stderr)
    print("recorded %d frames, video %.3f s, audio %.3f s, the frames' span %.3f s, the audio "
          "behind by %.1f/%.1f ms, asked %.1f ms before the first frame, tone %.2f/%.2f Hz, "
          "camera frames %d to %d" % (frames, video_s, audio_s, span, 1000 * early, 1000 * late,
                                      1000 * (first[0] - asked), tone[0], tone[1], stamps[0],
                                      stamps[-1]))


# What a TV reconnect may add to a frame's wait beyond the longest one away from it: the
# reconnect's waits for the cable and the TV (a second) must not be among it.
RECONNECT_MARGIN = 0.5


def case_hotplug():
    """A recording through a TV unplug and plug: the reconnect's waits for the cable and the
    TV (about a second) hold up no camera frame, so no video sample of the file lasts longer
    than the longest hand-over gap away from the reconnect plus RECONNECT_MARGIN."""
    d = start_daemon(".4", FPS)
    try:
        send("ENC=,log=1000000")  # a line per unit, with its time
        send("ENC=on+hotplug.mp4")
        wait_log(CREATED)
        begin = [t for _, t in log_entries()].index(CREATED)
        wait_log("-> I:")  # the recording has begun
        wait_video_units(begin, 15)  # frames before the unplug
        connects = d.text().count("LCD FB phys:")  # the end of every connect
        unplugged = time.time()
        for verb, event in (("unplug", "HDMI State Change : offline:0"),
                            ("plug", "HDMI State Change : online:1")):
            r = subprocess.run([os.path.join(BIN, "vexa-sim"), "tv", verb], capture_output=True,
                               timeout=HANG)
            check(r.returncode == 0, "tv %s: %r" % (verb, r))
            d.wait_for(event, HANG)
        end = time.monotonic() + HANG
        while d.text().count("LCD FB phys:") == connects:
            check(time.monotonic() < end, "the TV did not connect again:\n" + d.text()[-3000:])
            time.sleep(0.02)
        connected = time.time()
        wait_video_units(len(log_entries()), 15)  # frames after the connect
        send("ENC=off")
        wait_log(CLOSED, timeout=HANG)
        check(d.stop() == 0, "daemon status")
    finally:
        d.kill()
    handed = [u[0] for u in units(log_entries()[begin:]) if u[1] != 3]
    away = [b - a for a, b in zip(handed, handed[1:]) if b < unplugged or a > connected]
    check(len(away) >= 20, "%d hand-over gaps away from the reconnect" % len(away))
    r = run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
             "packet=duration_time", "-of", "csv=p=0", os.path.join(ROOT, "hotplug.mp4")])
    durations = [float(t) for t in r.stdout.decode().split()]
    check(len(durations) >= 15, "%d video samples" % len(durations))
    # A connect that held the camera up would leave a sample of a second or more.
    longest, bound = max(durations), max(away) + RECONNECT_MARGIN
    check(longest <= bound, "a video sample of %.3f s, the longest gap away from the reconnect "
          "%.3f s: the camera waited for the TV" % (longest, max(away)))
    print("%d video samples, the longest %.3f s; away from the reconnect at most %.3f s" % (
        len(durations), longest, max(away)))


def video_times(path):
    """The presentation times of the file's video samples, in seconds, in order."""
    r = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
             "packet=pts_time", "-of", "csv=p=0", path])
    return sorted(float(t) for t in r.stdout.decode().split())


SNAP_W, SNAP_H = 1920, 1080
# The 54 bytes a snapshot begins with: top-down (negative height), 32 bits, no image size.
SNAP_HEADER = struct.pack("<2sIHHIIiiHHIIiiII", b"BM", 54 + SNAP_W * SNAP_H * 4, 0, 0, 54, 40,
                          SNAP_W, -SNAP_H, 1, 32, 0, 0, 0, 0, 0, 0)
# Beyond its own writing, what a snapshot may add to its frame's gap: the longest gap of the
# quiet stretch (the wait for a frame on this machine, as busy as it is) and this much more.
# A snapshot that holds the camera for a second or more fails; its cost is bench_imaging's.
SNAP_MARGIN = 0.5


def file_times(path):
    """The file's birth and last write on the system clock, in seconds; birth None where the
    file system keeps none."""
    r = run(["stat", "--format=%.9W %.9Y", path])
    birth, written = (float(t) for t in r.stdout.split())
    return (birth or None), written


def case_snapshot_gaps():
    """Four snapshots at 1920x1080 during a recording of every frame, after a quiet stretch:
    each is answered, its file holds the exact header and the camera's frame, opaque, and
    that frame goes on into the recording (unless the encoder logged a skip), its gap longer
    than the quiet stretch's longest by no more than the snapshot's own writing (the file's
    birth to its last write) and SNAP_MARGIN."""
    snaps = os.path.join(ROOT, "snaps")
    os.makedirs(snaps)
    d = start_daemon(".0", FPS)
    taken = []  # (path, request sent on the system clock)
    try:
        send("ENC=,skip=0")  # every camera frame recorded
        send("ENC=,log=1000000")  # a line per unit
        send("ENC=on+gaps.mp4")
        wait_log(CREATED)
        begin = [t for _, t in log_entries()].index(CREATED)
        # The quiet stretch: the recording starts at the first I-frame after the file was
        # made, so three of them later it holds at least two groups of 30 frames.
        wait_log("-> I:", timeout=60, count=3)
        for k in range(4):
            path = os.path.join(snaps, "s%d.bmp" % k)
            # On a connection of our own: the answer comes right after the file is
            # written, before the frame goes to the encoder. Written after the request
            # came and before its answer: not there before, whole at once after.
            check(not os.path.exists(path), "%s before the request" % path)
            sent = time.time()
            reply = raw_command("bmp=" + path)
            size = os.path.getsize(path) if os.path.exists(path) else None
            check(reply == b"Save BMP OK\n\0", "bmp %d: %r" % (k, reply))
            check(size == 54 + SNAP_W * SNAP_H * 4, "%s: %s bytes at the answer" % (path, size))
            taken.append((path, sent))
            wait_video_units(len(log_entries()), 12)  # frames between the snapshots
        wait_video_units(len(log_entries()), 30)
        send("ENC=off")
        wait_log(CLOSED, timeout=HANG)
        check(d.stop() == 0, "daemon status")
    finally:
        d.kill()

    recorded = os.path.join(ROOT, "gaps.mp4")
    times = video_times(recorded)
    stamps = decoded_stamps(recorded, SNAP_W)
    check(len(stamps) == len(times), "%d pictures decoded, %d samples" % (len(stamps),
                                                                          len(times)))
    check(len(video_units_after(begin)) > len(times), "fewer units logged than recorded")
    skipped = any(t.startswith("-> Skip, nSendQueue(") for _, t in log_entries()[begin:])
    found = []
    for path, sent in taken:
        with open(path, "rb") as f:
            data = f.read()
        check(len(data) == 54 + SNAP_W * SNAP_H * 4, "%s: %d bytes" % (path, len(data)))
        check(data[:54] == SNAP_HEADER, "%s: header %s" % (path, data[:54].hex()))
        check(data[57::4] == b"\xff" * (SNAP_W * SNAP_H), "%s: not opaque" % path)
        with Image.open(path) as img:
            stamp = read_stamp(img)
        check(stamp is not None and stamp[0] == 0, "%s: stamp %s" % (path, stamp))
        birth, written = file_times(path)
        if stamp[1] not in stamps:
            # Only a frame the encoder skipped (its queue half full on a busy machine, which
            # it logs) may be missing, and then it has no gap to measure.
            check(skipped, "%s: camera frame %d is not in the recording" % (path, stamp[1]))
            continue
        # Its own writing: the file's birth (or where the file system keeps none, the
        # request) to its last write.
        found.append((stamps.index(stamp[1]), max(0.0, written - (birth or sent))))
    check(found, "no snapshot's frame in the recording")
    first = found[0][0]
    check([i for i, _ in found] == sorted(set(i for i, _ in found)), "snapshots' frames %s" %
          [stamps[i] for i, _ in found])
    check(first >= 30, "%d frames before the first snapshot" % first)
    quiet = max(b - a for a, b in zip(times[:first], times[1:first]))
    at = [(times[i] - times[i - 1], cost) for i, cost in found]
    print("frame gaps: quiet stretch longest %.1f ms; at the snapshots %s ms" % (
        1000 * quiet, ", ".join("%.1f (written in %.1f)" % (1000 * g, 1000 * c) for g, c in at)))
    for gap, cost in at:
        check(gap <= quiet + cost + SNAP_MARGIN,
              "a snapshot's frame waited %.1f ms, its file written in %.1f ms, the quiet "
              "stretch's longest gap %.1f ms" % (1000 * gap, 1000 * cost, 1000 * quiet))


def case_names_outside():
    """Names that climb out of the daemon's working directory are refused with a log line
    and start no session; nothing is written outside."""
    work = os.path.join(ROOT, "work")
    outside = os.path.join(ROOT, "outside")
    os.makedirs(work)
    os.makedirs(outside)
    os.chdir(work)
    d = start_daemon(".4", FPS)
    try:
        for name in ["../x.mp4", "sub/../../x.mp4", os.path.join(outside, "x.mp4"),
                     "/x-vexa-e2e-record.mp4"]:
            send("ENC=on+" + name)
            wait_log("VEXA Encoder On refused: recording name %s leaves the working directory"
                     % name)
        # A command after the refusals is carried out: the refusals are done with.
        snap = os.path.join(ROOT, "after.bmp")
        reply = command("bmp=" + snap)
        check(reply == b"Save BMP OK\n\0", "bmp after refusals: %r" % reply)
        check("==== Encoding Start ====" not in log_lines(), "a refused name started a session")
        check(d.stop() == 0, "daemon status")
    finally:
        d.kill()
    written = [p for p in (os.path.join(ROOT, "x.mp4"), os.path.join(outside, "x.mp4"),
                           "/x-vexa-e2e-record.mp4") if os.path.exists(p)]
    check(not written, "written outside: %s" % written)
    check(os.listdir(work) == [], "written inside: %s" % os.listdir(work))


def case_start_refused():
    """A start refused while a recording runs is answered with its log line, so the client,
    which ends with 104 after every command, prints why: a second name, the server variant
    and a name that leaves the working directory. The running recording goes on and is the
    only file; a start taken is answered with nothing."""
    work = os.path.join(ROOT, "work")
    os.makedirs(work)
    os.chdir(work)
    d = start_daemon(".4", FPS)
    try:
        r = subprocess.run([VEXACTL, "ENC=on+first.mp4"], capture_output=True, timeout=HANG)
        check((r.returncode, r.stdout) == (104, b""), "the start taken: %r" % (r,))
        wait_log(CREATED)
        for arg, note in [
                ("ENC=on+second.mp4", "VEXA Encoder On refused: a session is running"),
                ("ENC=ON-second.mp4", "VEXA Encoder2 On refused: a session is running"),
                ("ENC=on+../x.mp4", "VEXA Encoder On refused: recording name ../x.mp4 leaves "
                                    "the working directory")]:
            r = subprocess.run([VEXACTL, arg], capture_output=True, timeout=HANG)
            check((r.returncode, r.stdout, r.stderr) ==
                  (104, (note + "\n").encode(), b"Lost connection to VEXA - Maybe Done!!\n"),
                  "%s: %r" % (arg, r))
            check(note in log_lines(), "%s: not logged" % arg)
        wait_log("-> I:", count=2)  # frames went into the running recording
        send("ENC=off")
        wait_log(CLOSED)
        check(log_lines().count(CREATED) == 1, "files created: %s" % log_lines())
        check(d.stop() == 0, "daemon status")
    finally:
        d.kill()
    check(os.listdir(work) == ["first.mp4"], "files: %s" % os.listdir(work))
    check(not os.path.exists(os.path.join(ROOT, "x.mp4")), "written outside")


def case_names_not_taken():
    """A name whose first byte is not above 0x40 is not taken: the session streams without
    recording, and the answer and the log say so and why; a name taken afterwards creates
    its file (removed again when no sample came before the stop)."""
    work = os.path.join(ROOT, "work")
    os.makedirs(work)
    os.chdir(work)
    why = (" not taken: a name must begin with a byte above 0x40 (a letter), not a digit, "
           "\"/\", \".\" or a blank; streaming without recording")
    d = start_daemon(".4", FPS)
    try:
        for name in ["2026-12-17.mp4", ".clip.mp4", os.path.join(work, "x.mp4")]:
            note = "VEXA Encoder On: recording name %s%s" % (name, why)
            reply = command("ENC=on+" + name)
            check(reply == (note + "\n\0").encode(), "answer to %s: %r" % (name, reply))
            wait_log(note)
            send("ENC=off")
        reply = command("ENC=on+clip.mp4")
        check(reply == b"", "a taken name is answered: %r" % reply)
        wait_log(CREATED)
        send("ENC=off")
        check(d.stop() == 0, "daemon status")
    finally:
        d.kill()
    check(log_lines().count(CREATED) == 1, "files created: %d" % log_lines().count(CREATED))
    check(os.listdir(work) in ([], ["clip.mp4"]), "files: %s" % os.listdir(work))


def case_names_not_created():
    """Names whose file cannot be made (a missing folder, a folder's own name, a read-only
    folder) are answered as a name not taken is, with the system's cause, and logged; each
    session streams on, to a receiver on "zorn", and no file appears. The client prints the
    answer and ends with 104, as after every command the daemon answers and closes. Runs in
    a mount namespace of its own (unshare -m) for the read-only bind mount."""
    work = os.path.join(ROOT, "work")
    os.makedirs(os.path.join(work, "adir"))
    ro = os.path.join(work, "ro")
    os.makedirs(ro)
    run(["mount", "--bind", ro, ro])
    run(["mount", "-o", "remount,bind,ro", ro])
    os.chdir(work)
    cases = [("nodir/x.mp4", "No such file or directory"), ("adir", "Is a directory"),
             ("ro/x.mp4", "Read-only file system")]
    d = start_daemon(".4", FPS)  # it makes the socket directory
    rx = Receiver("zorn", ZORN, "--connections", str(len(cases)))
    try:
        for n, (name, cause) in enumerate(cases, 1):
            note = ("VEXA Encoder On: recording %s not created: %s; streaming without recording"
                    % (name, cause))
            frames = sum(1 for t in log_lines() if t.startswith("-> I:"))
            r = subprocess.run([VEXACTL, "ENC=on+" + name], capture_output=True, timeout=HANG)
            check((r.returncode, r.stdout) == (104, (note + "\n").encode()),
                  "%s: status %d, %r" % (name, r.returncode, r.stdout))
            wait_log(note)
            wait_log("-> ZORN connection is OK", count=n)
            wait_log("-> I:", count=frames + 2)  # the session streams on
            send("ENC=off")
            wait_log("====>> Encoding Stop : ", count=n)
        failed = "==>> The file creation is fail for MP4(H264/AAC) recoding"
        check(log_lines().count(failed) == len(cases), "creations: %s" % log_lines())
        check(d.stop() == 0, "daemon status")
        conns = rx.report()["connections"]
    finally:
        d.kill()
        rx.kill()
        os.chdir(ROOT)
    check(len(conns) == len(cases), "%d connections" % len(conns))
    for conn in conns:
        check_connection(conn)
    files = sorted(os.path.relpath(os.path.join(p, f), work) for p, _, fs in os.walk(work)
                   for f in fs)
    check(files == [], "files made: %s" % files)


def case_fullfs():
    """A recording onto a tiny file system with little room left: the close logs the failed
    write and the daemon goes on serving commands."""
    mount = os.path.join(ROOT, "tiny")
    os.makedirs(mount)
    # Private to this process's mount namespace: it goes when the namespace does.
    run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", mount])
    with open(os.path.join(mount, "filler"), "wb") as f:
        f.write(bytes(248 * 1024))
    room = os.statvfs(mount).f_bavail * os.statvfs(mount).f_frsize
    check(0 < room <= 8 * 1024, "%d bytes left" % room)
    os.chdir(mount)
    d = start_daemon(".4", FPS)
    try:
        send("ENC=on+full.mp4")
        wait_log("==>> The file creation is success for MP4(H264/AAC) recoding")
        # An I-frame that comes after the file was opened is recorded with what follows it;
        # the statistics line of the next I-frame counts the bytes of that group of
        # pictures, all queued for the file by then. They must be far more than the room.
        created = "==>> The file creation is success for MP4(H264/AAC) recoding"
        gop = None
        end = time.monotonic() + HANG
        while gop is None:
            check(time.monotonic() < end, "no statistics lines:\n%s" % "\n".join(log_lines()))
            lines = log_lines()
            stats = [re.match(r"-> I:\d+/\d+, GOP\(\d+\):(\d+)/", t)
                     for t in lines[lines.index(created):]]
            stats = [int(m.group(1)) for m in stats if m]
            gop = stats[1] if len(stats) > 1 else None
            time.sleep(0.02)
        check(gop > 2 * room, "%d bytes of the first pictures, %d bytes of room" % (gop, room))
        send("ENC=off")
        wait_log(CLOSED, timeout=HANG)
        wait_log(INCOMPLETE)
        check(os.path.getsize("full.mp4") <= room, "%d bytes written" % os.path.getsize("full.mp4"))
        # Still serving: a snapshot outside the full file system, then a clean exit.
        snap = os.path.join(ROOT, "after.bmp")
        reply = command("bmp=" + snap)
        check(reply == b"Save BMP OK\n\0", "bmp after the failure: %r" % reply)
        check(d.stop() == 0, "daemon status")
        check(log_lines().count(INCOMPLETE) == 1, "the failure logged more than once")
    finally:
        d.kill()
        os.chdir(ROOT)


def camera_fps(node="/dev/video0"):
    with open(os.path.join(ROOT, "sim/state.json")) as f:
        return json.load(f)["devices"].get(node, {}).get("fps")


# How long each rate records: at 15 fps long enough that a reader falling behind as one run
# of the ring a frame does (62.5 ms a second) is behind by more than twice what pace_allowed
# lets the ends differ by.
RATE_SECONDS = {60: 4, 30: 4, 20: 4, 15: 10}


def case_rates():
    """A recording at every frame rate the daemon takes, every camera frame encoded: the
    audio keeps the video's pace. The camera thread takes all the ring holds at each frame,
    so the audio it has handed on by a frame is what the microphone captured up to then,
    less what is still owed on the way (pace_allowed): the least lag behind the log's clock
    over the first second and over the last agree within that, however busy the machine,
    and the audio is never ahead of what the microphone captured since it was opened. The
    audio's units are matched byte for byte with the file's packets (ffprobe); the
    durations ffprobe gives are printed, not bounded: the held frame's and the last read's
    wake-ups move them apart by what the machine's load makes of them."""
    done = []
    d = start_daemon(".4", FPS)
    try:
        send("ENC=,skip=0")
        for fps in (60, 30, 20, 15):
            send("fps=%d" % fps)
            end = time.monotonic() + HANG  # the state is published a little after a change
            while camera_fps() != fps:
                check(time.monotonic() < end, "the camera is not at %d fps" % fps)
                time.sleep(0.05)
            name = "rate%d.mp4" % fps
            asked, session = record(name, RATE_SECONDS[fps])
            path = os.path.join(ROOT, name)
            streams, err = probe_file(path, "codec_type,nb_frames,duration")
            check(not err.strip(), "ffprobe complained about %s: %s" % (name, err))
            frames = int(streams["video"]["nb_frames"])
            video_s = float(streams["video"]["duration"])
            audio_s = float(streams["audio"]["duration"])
            r = run(["ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                     "packet=size", "-of", "csv=p=0", path])
            packets = [int(t) for t in r.stdout.decode().split()]

            # The units of the recording, as in the clip case: from the first recorded frame
            # (counting back from the held one); audio from the unit after the second.
            handed = units(session)
            video = [i for i, u in enumerate(handed) if u[1] != 3]
            check(len(video) > frames > 2, "%d fps: %d video units logged, %d recorded" %
                  (fps, len(video), frames))
            origin = handed[video[-1 - frames]][0]
            audio = [u for u in handed[video[-frames] + 1:] if u[1] == 3]
            shortfall = audio_behind(audio, packets, origin, "%d fps" % fps)
            check(abs(audio_s - len(packets) * AAC_FRAME_S) < 0.001,
                  "%d fps: %d packets, %.3f s" % (fps, len(packets), audio_s))
            first, last = least_behind(shortfall)
            allowed = pace_allowed(1.0 / fps, session)
            least = min(lag for _, lag in shortfall)
            opened = min(asked, origin) - 0.002
            done.append("%d fps: video %.3f s (%d frames), audio %.3f s, the audio behind by "
                        "%.1f ms in the first second, %.1f ms in the last, %.1f ms at the "
                        "least, silences for lost audio %s ms" % (
                            fps, video_s, frames, audio_s, 1000 * first, 1000 * last,
                            1000 * least, [round(1000 * t) for t in silences(session)]))
            check(abs(last - first) <= allowed, "%s (at most %.1f ms apart)" % (
                done[-1], 1000 * allowed))
            check(least >= opened - origin, "%s: ahead of the microphone, opened at most %.1f ms "
                  "before the first frame" % (done[-1], 1000 * (origin - opened)))
        check(d.stop() == 0, "daemon status")
    finally:
        d.kill()
    print("; ".join(done))


def case_no_frames():
    """A recording that gets no frame (the camera stalls for the whole session) leaves no
    file behind and the log says so; the next recording is made as usual and kept."""
    d = start_daemon(".4", FPS)
    try:
        sim = os.path.join(BIN, "vexa-sim")
        d.wait_for("Cam(/dev/video0) Open is successed")
        run([sim, "camera", "0", "stall", "on"])
        # Frames captured before the stall are all taken once the camera thread gives up on
        # the device: from then on none comes.
        d.wait_for("[CAM-IN]Wait Error, Do Reopen !")
        send("ENC=on+empty.mp4")
        wait_log("==>> The file creation is success for MP4(H264/AAC) recoding")
        check(os.path.exists("empty.mp4"), "no file was created")
        send("ENC=off")
        wait_log(CLOSED, timeout=HANG)
        wait_log("--> The recording empty.mp4 got no frames: the file is removed")
        check(not os.path.exists("empty.mp4"), "the file without frames is still there")
        run([sim, "camera", "0", "stall", "off"])
        end = time.monotonic() + HANG  # frames again: a snapshot is taken from one
        while raw_command("bmp=" + os.path.join(ROOT, "after.bmp")) != b"Save BMP OK\n\0":
            check(time.monotonic() < end, "no frames after the stall:\n" + d.text()[-3000:])
        _, session = record("after.mp4", 2)
        check(any(u[1] == 1 for u in units(session)), "no I-frame after the stall")
        check(d.stop() == 0, "daemon status")
    finally:
        d.kill()
    streams, err = probe_file("after.mp4")
    check(not err.strip() and int(streams["video"]["nb_frames"]) > 0, "after.mp4: %s %s" % (
        streams, err))
    lines = log_lines()
    check(sum(1 for t in lines if "got no frames" in t) == 1, "more than one file removed")


if __name__ == "__main__":
    run_case(globals(), ROOT)
