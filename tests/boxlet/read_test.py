#!/usr/bin/python3
"""End-to-end checks of the MP4 library's read side through boxlet-tool, against files that
ffmpeg makes and the project's own recordings:
  readback  samples (offset, size, times, sync) and track summaries agree with ffprobe
  optimize  moov first (mediainfo: streamable), moov unchanged but the chunk offsets, the
            media unchanged (framemd5); in place with the file's mode; refusals leave nothing
  metadata  every tag written here is read by ffprobe, exiftool and AtomicParsley; theirs
            are read here; the tagged file plays as before
  others    files of kinds the recordings never hold (AC-3 and E-AC-3, QuickTime PCM, a
            second audio track, text and timecode tracks): every track read back against
            ffprobe, optimised and tagged with nothing lost (ffmpeg and GStreamer read them)
  texts     QuickTime text items (ffmpeg's MOV) and a track's tags (GStreamer) listed; a tag
            set leaves no reader (ffprobe, exiftool, mediainfo) showing the old value
  largesize user data, its meta box and item list in the 16-byte header form (size 1 and a
            64-bit size): listed as ffprobe and exiftool list them, set where they read them,
            the boxes keeping their form
  theirs    tags set on files that carry tags of other tools (keyed "mdta" lists in MP4 and
            MOV, QuickTime text items and chapters, an iTunes file of many items, GStreamer's
            muxers): every tag they had is still read by ffprobe and exiftool, the new one
            too, the packets are unchanged, and a refused tag leaves the file as it was
"""
import json
import os
import re
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mp4_layout  # noqa: E402
from recording_test import WORK, feed, make_audio, make_video, path, probe, run  # noqa: E402

TOOL = os.path.join(os.environ.get("VEXA_BIN", ""), "boxlet-tool")
SRC = "testsrc=size=64x48:rate=10"
SINE = "sine=frequency=440:sample_rate=16000"
H264 = ["-c:v", "libx264", "-profile:v", "main", "-bf", "2", "-g", "5", "-pix_fmt", "yuv420p"]
AAC = ["-c:a", "aac", "-b:a", "24k"]


def tool(*args, ok=(0,)):
    return run([TOOL] + list(args), ok=ok).stdout.decode()


def ffmpeg_file(name, args, audio=True):
    out = path(name)
    inputs = ["-f", "lavfi", "-i", SRC] + (["-f", "lavfi", "-i", SINE] if audio else [])
    run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + inputs + ["-t", "1"] + args + [out])
    return out


def recording(name):
    out = path(name)
    feed(out, make_video(name + ".h264", frames=20), make_audio(name + ".aac", seconds=0.6))
    return out


def inputs():
    return {
        "h264_b_frames": ffmpeg_file("h264.mp4", H264 + AAC),
        "mpeg4_visual": ffmpeg_file("mpeg4.mp4", ["-c:v", "mpeg4"] + AAC),
        "faststart": ffmpeg_file("fast.mp4", H264 + AAC + ["-movflags", "+faststart"]),
        "quicktime": ffmpeg_file("qt.mov", H264 + AAC),
        "tagged": ffmpeg_file("tags.mp4", H264 + ["-metadata", "title=Theirs"], audio=False),
        "recording": recording("rec.mp4"),
    }


def packets(target, index):
    return [p for p in probe(target, "-show_packets")["packets"] if p["stream_index"] == index]


def samples(target, track):
    rows = [list(map(int, line.split())) for line in tool("samples", target, str(track)).split("\n")
            if line]
    return rows


def check_pcm(name, target, stream):
    """Uncompressed audio: one sample per frame, which ffprobe hands out in runs."""
    ours = samples(target, int(stream["id"], 16))
    frame = stream["channels"] * stream["bits_per_sample"] // 8
    assert len(ours) == int(stream["nb_frames"]), (name, len(ours), stream["nb_frames"])
    assert {row[2] for row in ours} == {frame}, (name, frame)
    theirs = packets(target, stream["index"])
    assert len(ours) * frame == sum(int(p["size"]) for p in theirs), name
    first = 0
    for p in theirs:
        assert (ours[first][1], ours[first][3]) == (int(p["pos"]), int(p["dts"])), (name, p)
        first += int(p["size"]) // frame


def check_samples(name, target):
    for stream in probe(target, "-show_streams")["streams"]:
        if stream["disposition"].get("attached_pic"):
            continue
        if stream.get("codec_name", "").startswith("pcm_"):
            check_pcm(name, target, stream)
            continue
        track = int(stream["id"], 16)
        ours = samples(target, track)
        if stream["codec_type"] == "subtitle":
            # ffprobe leaves out the empty texts (a length of 0) that end each subtitle.
            ours = [row for row in ours if row[2] > 2]
        theirs = packets(target, stream["index"])
        assert len(ours) == len(theirs), (name, track, len(ours), len(theirs))
        first = int(theirs[0]["dts"])
        for i, ((number, offset, size, start, duration, sync), p) in enumerate(zip(ours, theirs)):
            got = (offset, size, start - ours[0][3], sync)
            want = (int(p["pos"]), int(p["size"]), int(p["dts"]) - first, int("K" in p["flags"]))
            assert got == want, (name, track, number, got, want)
            # ffprobe's own durations are smoothed; the decode times are the file's.
            if i + 1 < len(theirs):
                assert duration == int(theirs[i + 1]["dts"]) - int(p["dts"]), (name, number)


def check_info(name, target):
    lines = tool("info", target).split("\n")
    assert lines[0] == "Track\tType\tInfo", lines
    info = {int(line.split("\t")[0]): line for line in lines[1:] if line}
    for stream in probe(target, "-show_streams")["streams"]:
        line = info[int(stream["id"], 16)]
        m = re.match(r"(\d+)\t(audio|video)\t(.*), ([\d.]+) secs, (\d+) kbps, (.*)$", line)
        assert m, line
        codec = {"h264": "H264 ", "mpeg4": "MPEG-4 ", "aac": "MPEG-4 AAC LC"}[stream["codec_name"]]
        assert m.group(3).startswith(codec), (name, line)
        assert abs(float(m.group(4)) - float(stream["duration"])) < 0.0015, (name, line, stream)
        if m.group(2) == "audio":
            assert m.group(6) == "%s Hz" % stream["sample_rate"], (name, line)
        else:
            size, fps = m.group(6).split(" @ ")
            assert size == "%dx%d" % (stream["width"], stream["height"]), (name, line)
            num, den = map(int, stream["avg_frame_rate"].split("/"))
            assert abs(float(fps.split()[0]) - num / den) < 0.01 * num / den, (name, line)


def case_readback():
    for name, target in inputs().items():
        check_samples(name, target)
        check_info(name, target)
    # Media in fragments is not in the movie box's tables: its tree is read, but its samples
    # and summaries are refused, and so is a rewrite.
    frag = ffmpeg_file("frag.mp4", H264 + AAC + ["-movflags", "frag_keyframe+empty_moov"])
    for args in (["samples", frag, "1"], ["info", frag],
                 ["optimize", frag, path("frag-out.mp4")]):
        done = run([TOOL] + args, ok=(1,))
        assert done.stdout == b"", args
        assert done.stderr.decode() == "boxlet-tool: %s: movie fragments are not read\n" % frag
    assert not os.path.exists(path("frag-out.mp4"))
    dump = run([TOOL, "dump", frag]).stdout
    assert dump.startswith(b" type ftyp\n") and b"\n type moof\n" in dump, dump[:40]


def framemd5(target, copy=False):
    args = ["-map", "0:V?", "-map", "0:a?"] + (["-c", "copy"] if copy else [])
    return run(["ffmpeg", "-nostdin", "-v", "error", "-i", target] + args +
               ["-f", "framemd5", "-"]).stdout


def top_level(target):
    """The top-level boxes up to the end or to the first that is not one (the little-endian
    trailer of the player format)."""
    data = open(target, "rb").read()
    end = 0
    while end + 8 <= len(data):
        size = struct.unpack(">I", data[end:end + 4])[0]
        if size == 1:
            size = struct.unpack(">Q", data[end + 8:end + 16])[0]
        if size < 8 or end + size > len(data):
            break
        end += size
    return data, mp4_layout.walk(data, 0, end)


def moov_without_offsets(target):
    """The movie box with every chunk offset and the modification time zeroed."""
    data, boxes = top_level(target)
    moov = next(b for b in boxes if b.type == "moov")
    raw = bytearray(data[moov.start:moov.start + moov.size])

    def visit(start, end):
        for box in mp4_layout.walk(raw, start, end):
            body = box.start + box.header
            if box.type in ("trak", "mdia", "minf", "stbl"):
                visit(body, box.start + box.size)
            elif box.type in ("stco", "co64"):
                width = 4 if box.type == "stco" else 8
                count = struct.unpack(">I", raw[body + 4:body + 8])[0]
                raw[body + 8:body + 8 + width * count] = bytes(width * count)
            elif box.type == "mvhd":
                width = 8 if raw[body] == 1 else 4
                raw[body + 4 + width:body + 4 + 2 * width] = bytes(width)
    visit(8, len(raw))
    return bytes(raw)


def check_optimized(name, source, result):
    data, boxes = top_level(result)
    kinds = [b.type for b in boxes]
    assert kinds[:2] == ["ftyp", "moov"] and kinds[-1] == "mdat", (name, kinds)
    streamable = run(["mediainfo", "--Inform=General;%IsStreamable%", result]).stdout.strip()
    assert streamable == b"Yes", (name, streamable)
    assert framemd5(result) == framemd5(source), name
    assert framemd5(result, copy=True) == framemd5(source, copy=True), name
    assert moov_without_offsets(result) == moov_without_offsets(source), name


def case_optimize():
    files = inputs()
    for name in ("h264_b_frames", "quicktime", "recording", "faststart"):
        source = files[name]
        result = path(name + "-optimized" + os.path.splitext(source)[1])
        tool("optimize", source, result)
        check_optimized(name, source, result)

    # In place: the result replaces the file, keeps its mode, and leaves no temporary file.
    place = os.path.join(WORK, "inplace")
    os.mkdir(place)
    target = os.path.join(place, "rec.mp4")
    shutil.copy(files["recording"], target)
    os.chmod(target, 0o640)
    tool("optimize", target)
    check_optimized("in place", files["recording"], target)
    assert os.stat(target).st_mode & 0o7777 == 0o640
    assert os.listdir(place) == ["rec.mp4"], os.listdir(place)

    # Refused: chunks that lie past the end of the file (a cut copy). Nothing changes.
    cut = os.path.join(place, "cut.mp4")
    data = open(files["h264_b_frames"], "rb").read()
    _, boxes = top_level(files["h264_b_frames"])
    mdat = next(b for b in boxes if b.type == "mdat")
    moov = next(b for b in boxes if b.type == "moov")
    assert mdat.start < moov.start
    # The movie box moved before a media box cut in half.
    damaged = (data[:mdat.start] + data[moov.start:moov.start + moov.size] +
               data[mdat.start:mdat.start + mdat.size // 2])
    open(cut, "wb").write(damaged)
    tool("optimize", cut, ok=(1,))
    assert open(cut, "rb").read() == damaged
    assert sorted(os.listdir(place)) == ["cut.mp4", "rec.mp4"], os.listdir(place)


OURS = [("name", "Boxlet Title"), ("writer", "Wri"), ("album", "Alb"), ("artist", "Art"),
        ("tool", "Tl"), ("comment", "Cmt"), ("year", "2024"), ("grouping", "Grp"),
        ("genre", "Rock"), ("track", "3/12"), ("disk", "1/2"), ("tempo", "120"),
        ("compilation", "1"), ("cover", None), ("MyKey", "My value")]


def case_metadata():
    target = recording("tagged.mp4")
    before = framemd5(target)
    picture = path("cover.png")
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc=size=32x32", "-frames:v", "1", picture])
    cover_size = os.path.getsize(picture)
    for name, value in OURS:
        tool("set-tag", target, name, value or picture)
    tool("set-tag", target, "year", "20245", ok=(1,))

    expected = ["%s=%s" % (n, v) for n, v in OURS if n not in ("cover", "MyKey")]
    expected += ["cover=%d bytes" % cover_size, "----:MyKey=My value"]
    assert tool("tags", target).split("\n")[:-1] == expected, tool("tags", target)

    done = run(["ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams", target])
    assert done.stderr == b"", done.stderr
    result = json.loads(done.stdout)
    tags = result["format"]["tags"]
    want = {"title": "Boxlet Title", "composer": "Wri", "album": "Alb", "artist": "Art",
            "encoder": "Tl", "comment": "Cmt", "date": "2024", "grouping": "Grp",
            "genre": "Rock", "track": "3/12", "disc": "1/2", "compilation": "1",
            "MyKey": "My value"}
    assert {k: tags.get(k) for k in want} == want, tags
    pictures = [s for s in result["streams"] if s["disposition"].get("attached_pic")]
    assert [s["codec_name"] for s in pictures] == ["png"], result["streams"]

    exif = json.loads(run(["exiftool", "-j", "-Title", "-Composer", "-Album", "-Artist",
                           "-Encoder", "-Comment", "-ContentCreateDate", "-Grouping", "-Genre",
                           "-TrackNumber", "-DiskNumber", "-BeatsPerMinute", "-Compilation",
                           "-CoverArt", "-MyKey", target]).stdout)[0]
    exif.pop("SourceFile")
    assert exif == {"Title": "Boxlet Title", "Composer": "Wri", "Album": "Alb", "Artist": "Art",
                    "Encoder": "Tl", "Comment": "Cmt", "ContentCreateDate": 2024,
                    "Grouping": "Grp", "Genre": "Rock", "TrackNumber": "3 of 12",
                    "DiskNumber": "1 of 2", "BeatsPerMinute": 120, "Compilation": "Yes",
                    "CoverArt": "(Binary data %d bytes, use -b option to extract)" % cover_size,
                    "MyKey": "My value"}, exif

    atoms = run(["AtomicParsley", target, "-t"]).stdout.decode("utf-8").lstrip("\ufeff")
    assert atoms.split("\n")[:-1] == [
        'Atom "\u00a9nam" contains: Boxlet Title', 'Atom "\u00a9wrt" contains: Wri',
        'Atom "\u00a9alb" contains: Alb', 'Atom "\u00a9ART" contains: Art',
        'Atom "\u00a9too" contains: Tl', 'Atom "\u00a9cmt" contains: Cmt',
        'Atom "\u00a9day" contains: 2024', 'Atom "\u00a9grp" contains: Grp',
        'Atom "gnre" contains: Rock', 'Atom "trkn" contains: 3 of 12',
        'Atom "disk" contains: 1 of 2', 'Atom "tmpo" contains: 120',
        'Atom "cpil" contains: true', 'Atom "----" [com.apple.iTunes;MyKey] contains: My value',
        'Atom "covr" contains: 1 piece of artwork'], atoms

    # The media are as before, and the file is still read without complaint.
    assert framemd5(target) == before
    check_samples("tagged recording", target)

    # Theirs, read here: AtomicParsley's items, a text genre among them.
    theirs = path("theirs.mp4")
    shutil.copy(recording("plain.mp4"), theirs)
    run(["AtomicParsley", theirs, "--title", "T", "--artist", "A", "--genre", "Chiptune",
         "--tracknum", "2/9", "--year", "1999", "--artwork", picture, "--overWrite"])
    listed = sorted(tool("tags", theirs).split("\n")[:-1])
    assert [t for t in listed if not t.startswith("tool=")] == sorted([
        "name=T", "artist=A", "genre=Chiptune", "track=2/9", "year=1999",
        "cover=%d bytes" % cover_size]), listed


def make(name, inputs, args):
    out = path(name)
    run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + inputs + ["-t", "1"] + args + [out])
    return out


def gstreamer_opens(target, pad):
    """GStreamer's demuxer finds the stream and hands out its packets."""
    done = subprocess.run(["gst-launch-1.0", "-q", "filesrc", "location=" + target, "!",
                           "qtdemux", "name=d", "d.%s_0" % pad, "!", "fakesink"],
                          capture_output=True, timeout=60)
    return done.returncode == 0


def case_others():
    video = ["-f", "lavfi", "-i", SRC]
    sine48 = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
    sine16 = ["-f", "lavfi", "-i", SINE]
    subtitles = path("subs.srt")
    open(subtitles, "w").write("1\n00:00:00,000 --> 00:00:00,500\nHello\n\n"
                               "2\n00:00:00,500 --> 00:00:01,000\nWorld\n")
    files = {
        "ac3": make("ac3.mp4", video + sine48, H264 + ["-c:a", "ac3", "-b:a", "64k"]),
        "eac3": make("eac3.mov", video + sine48, H264 + ["-c:a", "eac3", "-b:a", "64k"]),
        "pcm mono": make("mono.mov", sine16, ["-c:a", "pcm_s16le"]),
        "pcm stereo": make("stereo.mov", sine16, ["-ac", "2", "-c:a", "pcm_s16be"]),
        "tracks": make("tracks.mp4",
                       video + sine16 + ["-f", "lavfi", "-i", "sine=sample_rate=8000", "-i",
                                         subtitles],
                       ["-map", "0", "-map", "1", "-map", "2", "-map", "3"] + H264 + AAC +
                       ["-c:s", "mov_text", "-timecode", "00:00:01:00"]),
    }
    gst = path("gst.mov")
    run(["gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=10", "samplesperbuffer=1600", "!",
         "audio/x-raw,format=S16LE,rate=16000,channels=2", "!", "qtmux", "!", "filesink",
         "location=" + gst])
    files["pcm gstreamer"] = gst
    # The classic form of the same mono file: a fixed size of 1 that counts frames.
    classic = bytearray(open(files["pcm mono"], "rb").read())
    at = classic.find(b"stsz")
    assert classic[at + 8:at + 12] == struct.pack(">I", 2)
    classic[at + 8:at + 12] = struct.pack(">I", 1)
    files["pcm classic"] = path("classic.mov")
    open(files["pcm classic"], "wb").write(classic)

    kinds = [s["codec_tag_string"] for s in probe(files["tracks"], "-show_streams")["streams"]]
    assert kinds == ["avc1", "mp4a", "mp4a", "tx3g", "tmcd"], kinds
    for name, target in files.items():
        check_samples(name, target)
        result = path("optimized-" + os.path.basename(target))
        tool("optimize", target, result)
        check_optimized(name, target, result)
    for name, entry, target in (("ac3", "ac-3", files["ac3"]), ("eac3", "ec-3", files["eac3"])):
        lines = tool("info", target).split("\n")
        assert re.match(r"\d+\taudio\t%s, [\d.]+ secs, \d+ kbps, 48000 Hz$" % entry,
                        lines[-2]), lines
        optimized = path("optimized-" + os.path.basename(target))
        assert gstreamer_opens(target, "audio") and gstreamer_opens(optimized, "audio"), name
        # Tagged in place: the sample entry stays, the media are as before.
        before = framemd5(target)
        tool("set-tag", target, "name", "Theirs")
        assert framemd5(target) == before, name
        assert "name=Theirs" in tool("tags", target).split("\n"), name
        assert gstreamer_opens(target, "audio"), name
        check_samples(name + " tagged", target)

    # Every refusal of the tool says why.
    ac3 = files["ac3"]
    missing = path("missing.mp4")
    for args, code, why in (
            (["samples", ac3, "9"], 1, "%s: no track 9" % ac3),
            (["samples", ac3, "0"], 2, "samples: 0 is no track id (1 to 65535)"),
            (["samples", missing, "1"], 1, "%s: No such file or directory" % missing),
            (["set-tag", ac3, "year", "20245"], 1,
             "%s: a year has exactly 4 characters: 20245" % ac3),
            (["set-tag", ac3, "track", "x"], 1,
             "%s: track takes NUMBER/TOTAL up to 65535: x" % ac3),
            (["set-tag", ac3, "disk", "1/65536"], 1,
             "%s: disk takes NUMBER/TOTAL up to 65535: 1/65536" % ac3),
            (["optimize", ac3, path("none/out.mp4")], 1,
             "%s: No such file or directory" % path("none/out.mp4"))):
        done = run([TOOL] + args, ok=(code,))
        assert done.stderr.decode() == "boxlet-tool: %s\n" % why, (args, done.stderr)
    assert run([TOOL, "samples"], ok=(2,)).stderr.startswith(b"usage: boxlet-tool ")


def format_tags(target):
    tags = probe(target, "-show_format")["format"].get("tags", {})
    return {k: v for k, v in tags.items() if k not in ("major_brand", "minor_version",
                                                      "compatible_brands")}


def exif_tags(target):
    """exiftool's tags of the metadata groups, by group and name."""
    done = run(["exiftool", "-j", "-G1", "-a", "-s", target])
    found = json.loads(done.stdout)[0]
    return {k: v for k, v in found.items()
            if k.split(":")[0] in ("Keys", "ItemList", "UserData", "XMP-dc")}


def chapters(target):
    return [(c["start_time"], c["tags"]) for c in probe(target, "-show_chapters")["chapters"]]


def udta_children(target):
    data, boxes = top_level(target)
    moov = next(b for b in boxes if b.type == "moov")
    udta = next(b for b in moov.children() if b.type == "udta")
    return [b.type for b in udta.children()]


def box(kind, payload):
    return struct.pack(">I4s", 8 + len(payload), kind.encode("latin-1")) + payload


def meta_to_movie_box(target):
    """Moves the user data's meta box into the movie box in the form phones write it: no
    version and flags, its handler first; the user data goes when nothing else is in it. The
    movie box is last, so no chunk offset moves."""
    data, boxes = top_level(target)
    moov = boxes[-1]
    assert moov.type == "moov" and moov.end == len(data), [b.type for b in boxes]
    children, meta = [], None
    for child in moov.children():
        if child.type != "udta":
            children.append(data[child.start:child.end])
            continue
        rest = [b for b in child.children() if b.type != "meta"]
        meta = child.child("meta")
        if rest:
            children.append(box("udta", b"".join(data[b.start:b.end] for b in rest)))
    assert meta.payload[:4] == bytes(4) and meta.payload[8:12] == b"hdlr"
    children.append(box("meta", meta.payload[4:]))
    open(target, "wb").write(data[:moov.start] + box("moov", b"".join(children)))


def metas(target):
    """The meta boxes of the movie box and of its user data."""
    data, boxes = top_level(target)
    moov = next(b for b in boxes if b.type == "moov")
    found = [b.type for b in moov.children() if b.type == "meta"]
    for udta in (b for b in moov.children() if b.type == "udta"):
        found += ["udta." + b.type for b in udta.children() if b.type == "meta"]
    return found


def check_tagged(name, target, changes, ffprobe_new, exif_new):
    """Sets each tag in turn; afterwards ffprobe and exiftool read every tag the file had
    (but those set) and the new ones, and the packets are those of before."""
    before = (format_tags(target), exif_tags(target), framemd5(target, copy=True),
              chapters(target))
    for tag, value in changes:
        tool("set-tag", target, tag, value)
    tags, exif = format_tags(target), exif_tags(target)
    for key, value in ffprobe_new.items():
        assert tags.get(key) == value, (name, key, tags)
    for key, value in before[0].items():
        if key not in ffprobe_new:
            assert tags.get(key) == value, (name, key, before[0], tags)
    for key, value in exif_new.items():
        assert exif.get(key) == value, (name, key, exif)
    for key, value in before[1].items():
        if key not in exif_new:
            assert exif.get(key) == value, (name, key, before[1], exif)
    assert framemd5(target, copy=True) == before[2], name
    assert chapters(target) == before[3], name


def case_theirs():
    video = ["-f", "lavfi", "-i", SRC]
    sine = ["-f", "lavfi", "-i", SINE]
    keyed = ["-metadata", "title=Their Title", "-metadata", "artist=Their Artist",
             "-metadata", "location=+48.8577+002.2950/", "-metadata", "com.example.custom=Cv",
             "-metadata", "custom2=C2", "-metadata", "comment=Their Comment",
             "-movflags", "use_metadata_tags"]
    # ffmpeg's files, and one with its meta box moved into the movie box as phones keep it.
    for name, ext, phone in (("keyed", "mp4", False), ("keyed", "mov", False),
                             ("phone", "mov", True)):
        target = make(name + "." + ext, video + sine, H264 + AAC + keyed)
        assert udta_children(target)[0] == "meta"
        if phone:
            meta_to_movie_box(target)
            assert metas(target) == ["meta"], metas(target)
            assert format_tags(target)["title"] == "Their Title", format_tags(target)
            assert exif_tags(target)["Keys:Title"] == "Their Title", exif_tags(target)
        label = name + " " + ext
        check_tagged(label, target, [("artist", "Boxlet Artist"), ("writer", "W")],
                     {"artist": "Boxlet Artist", "composer": "W"},
                     {"Keys:Artist": "Boxlet Artist", "Keys:Composer": "W"})
        assert tool("tags", target).split("\n")[:-1] == [
            "name=Their Title", "artist=Boxlet Artist", "location=+48.8577+002.2950/",
            "com.example.custom=Cv", "custom2=C2", "comment=Their Comment",
            "tool=" + format_tags(target)["encoder"], "writer=W"], label
        # The tags stay in the phone's list: no second one in the user data.
        assert metas(target) == (["meta"] if phone else ["udta.meta"]), (label, metas(target))
        # No key stands for a track number: refused, the file as it was.
        data = open(target, "rb").read()
        done = run([TOOL, "set-tag", target, "track", "1/2"], ok=(1,))
        assert done.stderr.decode() == (
            "boxlet-tool: %s: its tags are keyed by name (handler \"mdta\"), where "
            "track has no key or the keys cannot be read; nothing was changed\n" % target)
        assert open(target, "rb").read() == data

    # QuickTime text items and chapters beside the item list: one meta box, whatever the
    # number of writes.
    meta = path("chapters.txt")
    open(meta, "w").write(";FFMETADATA1\ntitle=Their Title\n[CHAPTER]\nTIMEBASE=1/1000\n"
                          "START=0\nEND=500\ntitle=One\n[CHAPTER]\nTIMEBASE=1/1000\n"
                          "START=500\nEND=1000\ntitle=Two\n")
    mov = make("text.mov", video + sine + ["-i", meta],
               ["-map", "0", "-map", "1", "-map_metadata", "2", "-map_chapters", "2"] + H264 +
               AAC + ["-metadata", "artist=Their Artist"])
    items = udta_children(mov)
    assert {"\xa9nam", "\xa9ART", "chpl"} <= set(items) and "meta" not in items, items
    # The text item takes the title too: no reader shows the old one.
    check_tagged("text mov", mov, [("name", "One"), ("name", "Two")], {"title": "Two"},
                 {"ItemList:Title": "Two", "UserData:Title": "Two"})
    assert udta_children(mov) == items + ["meta"]
    assert tool("tags", mov).split("\n")[:-1] == [
        "name=Two", "\u00a9ART=Their Artist", "\u00a9nam=Two",
        "\u00a9swr=" + format_tags(mov)["encoder"]], tool("tags", mov)

    # An iTunes file of many items: each listed with its value, or its code and length (the
    # media kind 10, a TV show, is one byte that reads as a line end: it is no text).
    many = make("many.m4a", sine, AAC + sum([["-metadata", "%s=%s" % kv] for kv in (
        ("title", "T"), ("artist", "A"), ("album_artist", "AA"), ("composer", "C"),
        ("album", "Al"), ("date", "2021"), ("comment", "Cm"), ("genre", "Rock"),
        ("copyright", "Cp"), ("grouping", "G"), ("lyrics", "Ly"), ("description", "De"),
        ("synopsis", "Sy"), ("show", "Sh"), ("episode_id", "Ep"), ("network", "Nw"),
        ("keywords", "Kw"), ("episode_sort", "3"), ("season_number", "2"), ("media_type", "10"),
        ("hd_video", "1"), ("gapless_playback", "1"), ("compilation", "1"), ("track", "3/12"),
        ("disc", "1/2"), ("tmpo", "120"))], []))
    listed = tool("tags", many).split("\n")[:-1]
    assert [t for t in listed if not t.startswith("tool=")] == [
        "name=T", "artist=A", "aART=AA", "writer=C", "album=Al", "year=2021", "comment=Cm",
        "genre=Rock", "cprt=Cp", "grouping=G", "\u00a9lyr=Ly", "desc=De", "ldes=Sy", "tvsh=Sh",
        "tven=Ep", "tvnn=Nw", "keyw=Kw", "tves=4 bytes", "tvsn=4 bytes", "stik=1 bytes",
        "hdvd=1 bytes", "pgap=1 bytes", "compilation=1", "track=3/12", "disk=1/2",
        "tempo=120"], listed
    check_tagged("many items", many, [("artist", "Boxlet Artist")], {"artist": "Boxlet Artist"},
                 {"ItemList:Artist": "Boxlet Artist"})

    # GStreamer's muxers, taking the tags of an ffmpeg file (qtmux adds an XMP box).
    source = make("gst-source.mp4", video + sine,
                  H264 + AAC + ["-metadata", "title=Their Title", "-metadata", "album=Al"])
    for muxer in ("qtmux", "mp4mux"):
        target = path("gst-%s.mp4" % muxer)
        run(["gst-launch-1.0", "-q", "filesrc", "location=" + source, "!", "qtdemux", "!",
             muxer, "!", "filesink", "location=" + target], timeout=60)
        assert "meta" in udta_children(target), muxer
        check_tagged(muxer, target, [("artist", "Boxlet Artist")], {"artist": "Boxlet Artist"},
                     {"ItemList:Artist": "Boxlet Artist"})
        assert gstreamer_opens(target, "video"), muxer


def metadata_headers(target):
    """The header length (8 or 16) of the movie box's udta, of its meta and of its ilst."""
    data, boxes = top_level(target)
    udta = next(b for b in next(b for b in boxes if b.type == "moov").children()
                if b.type == "udta")
    meta = udta.child("meta")
    return udta.header, meta.header, meta.child("ilst", 4).header


def case_largesize():
    source = make("largesize-source.mp4", ["-f", "lavfi", "-i", SRC, "-f", "lavfi", "-i", SINE],
                  H264 + AAC + ["-metadata", "title=Their Title", "-metadata",
                                "artist=Their Artist"])
    listed = tool("tags", source)
    data = open(source, "rb").read()
    for kinds in (["udta"], ["ilst"], ["udta", "meta", "ilst"]):
        target = path("largesize.mp4")
        open(target, "wb").write(mp4_layout.widen_headers(data, kinds))
        form = tuple(16 if k in kinds else 8 for k in ("udta", "meta", "ilst"))
        assert metadata_headers(target) == form, (kinds, metadata_headers(target))
        tags, exif = format_tags(target), exif_tags(target)
        assert (tags["title"], tags["artist"]) == ("Their Title", "Their Artist"), (kinds, tags)
        assert (exif["ItemList:Title"], exif["ItemList:Artist"]) == \
            ("Their Title", "Their Artist"), (kinds, exif)
        assert tool("tags", target) == listed, (kinds, tool("tags", target))
        before = framemd5(target, copy=True)
        tool("set-tag", target, "name", "Boxlet Title")
        assert format_tags(target)["title"] == "Boxlet Title", kinds
        assert exif_tags(target)["ItemList:Title"] == "Boxlet Title", kinds
        assert tool("tags", target) == listed.replace("name=Their Title", "name=Boxlet Title")
        assert metadata_headers(target) == form, (kinds, metadata_headers(target))
        assert framemd5(target, copy=True) == before, kinds
        optimized = path("largesize-optimized.mp4")
        tool("optimize", target, optimized)
        assert tool("tags", optimized) == tool("tags", target), kinds
        assert metadata_headers(optimized) == form, kinds


def mediainfo_general(target):
    """mediainfo's texts about the whole file."""
    done = run(["mediainfo", "--Output=JSON", target])
    general = [t for t in json.loads(done.stdout)["media"]["track"] if t["@type"] == "General"]
    return {k: v for k, v in general[0].items() if isinstance(v, str)}


def all_values(target):
    """Every tag value that ffprobe (the file's and its streams'), exiftool and mediainfo
    show."""
    shown = list(format_tags(target).values())
    for stream in probe(target, "-show_streams")["streams"]:
        shown += list(stream.get("tags", {}).values())
    shown += [str(v) for v in exif_tags(target).values()]
    return shown + list(mediainfo_general(target).values())


def case_texts():
    """QuickTime text items of ffmpeg's MOV muxer, and GStreamer's tags in a track's user data:
    listed by tags; a tag set on a key a text item holds leaves no reader showing the old
    value."""
    video = ["-f", "lavfi", "-i", SRC]
    sine = ["-f", "lavfi", "-i", SINE]
    mov = make("texts.mov", video + sine, H264 + AAC + [
        "-metadata", "title=Their Title", "-metadata", "artist=Their Artist",
        "-metadata", "comment=Their Comment"])
    encoder = format_tags(mov)["encoder"]
    old = {"\u00a9nam": "Their Title", "\u00a9ART": "Their Artist",
           "\u00a9cmt": "Their Comment", "\u00a9des": "Their Comment", "\u00a9swr": encoder}
    order = udta_children(mov)
    assert set(old) <= set(order) and "meta" not in order, order
    assert tool("tags", mov).split("\n")[:-1] == ["%s=%s" % (c, old[c]) for c in order], order
    assert set(old.values()) <= set(all_values(mov)), all_values(mov)
    for tag, value in (("name", "N"), ("artist", "A"), ("comment", "C"), ("tool", "T")):
        tool("set-tag", mov, tag, value)
    new = {"\u00a9nam": "N", "\u00a9ART": "A", "\u00a9cmt": "C", "\u00a9des": "C",
           "\u00a9swr": "T"}
    assert tool("tags", mov).split("\n")[:-1] == [
        "name=N", "artist=A", "comment=C", "tool=T"] + ["%s=%s" % (c, new[c]) for c in order]
    tags = format_tags(mov)
    assert (tags["title"], tags["artist"], tags["comment"], tags["encoder"]) == (
        "N", "A", "C", "T"), tags
    info = mediainfo_general(mov)
    assert (info["Title"], info["Performer"], info["Comment"]) == ("N", "A", "C"), info
    shown = all_values(mov)
    assert not set(old.values()) & set(shown), shown
    assert udta_children(mov) == order + ["meta"], udta_children(mov)

    # GStreamer keeps a stream's tags in its track's user data: listed as that track's; a tag
    # set is the file's, the track's own stay.
    gst = path("gst-track.mp4")
    run(["gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=10", "!", "lamemp3enc", "!",
         "taginject", "tags=title=GstTitle,artist=GstArtist", "!", "mp4mux", "!",
         "filesink", "location=" + gst], timeout=60)
    listed = tool("tags", gst).split("\n")[:-1]
    assert listed[:2] == ["track1:artist=GstArtist", "track1:name=GstTitle"], listed
    assert all(line.startswith("track1:") for line in listed), listed
    tool("set-tag", gst, "name", "N")
    assert tool("tags", gst).split("\n")[:-1] == ["name=N"] + listed
    assert format_tags(gst)["title"] == "N", format_tags(gst)
    exif = exif_tags(gst)
    assert exif["ItemList:Title"] == "N", exif
    done = run(["exiftool", "-j", "-G1", "-a", "-s", gst])
    assert json.loads(done.stdout)[0]["Track1:Title"] == "GstTitle"
    assert gstreamer_opens(gst, "audio")


if __name__ == "__main__":
    globals()["case_" + sys.argv[1]](*sys.argv[2:])
    print("ok")
