#!/usr/bin/python3
"""End-to-end checks of the MP4 library's write side through boxlet-tool, on ffmpeg-made files
with the movie box at the end and at the front (+faststart):
  fullfs     set-tag and optimize on a full file system (a tmpfs of its own): status 1, the
             system's cause, the file byte for byte as it was and read by GStreamer, exiftool
             (no warning), ffprobe and boxlet-tool; no output or temporary file left
  short      set-tag and optimize whose writes fall short at the file size limit (EFBIG)
  lookalike  boxes whose names differ from the movie box, user data or metadata box only in
             case ("MOOV", "mOov", "UDTA", "Meta", "TRAK"): the tag is written and read back,
             the tracks, samples and the other box stay
  causes     the one-line causes: a file the user may not write, a read-only file system, a
             layout refused for its one reason, paths up to the system's limit and one byte
             past it
  outputs    optimize into a device that fills up (/dev/full), a FIFO (it cannot seek), a device
             that takes anything (/dev/null), the input's own name and a symlink to it; in
             place through a symlink whose file lies on another file system: the file is
             replaced from a temporary file beside it, synced before the rename, the link kept
  large      (soak) the recorder's own recording past 4 GiB (64-bit chunk tables) optimised:
             every packet of the same size and data, the media-data box in the 16-byte form
"""
import json
import os
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import e2e_common  # noqa: E402
import mp4_layout  # noqa: E402
from read_test import TOOL, format_tags, gstreamer_opens, tool, top_level  # noqa: E402
from recording_test import FEED, WORK, path, run  # noqa: E402

LONG_VALUE = "x" * 20000
passed = 0


def sound_file(name, faststart=False):
    """A 1-second 176x144 H.264 + AAC file that carries a title already."""
    out = path(name)
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc=size=176x144:rate=25", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=44100", "-t", "1", "-c:v", "libx264", "-pix_fmt",
         "yuv420p", "-c:a", "aac", "-metadata", "title=Before"] +
        (["-movflags", "+faststart"] if faststart else []) + [out])
    return out


def layouts():
    return {"moov last": sound_file("last.mp4"), "moov first": sound_file("first.mp4", True)}


def boxlet_view(target):
    """What boxlet-tool reads of a file: tags, tracks and every sample of both tracks."""
    return (tool("tags", target), tool("info", target), tool("samples", target, "1"),
            tool("samples", target, "2"))


def check_readable(name, target, view):
    """Every reader takes the file without complaint, and boxlet-tool reads what it read."""
    assert gstreamer_opens(target, "video") and gstreamer_opens(target, "audio"), name
    exif = json.loads(run(["exiftool", "-j", "-Warning", "-Title", target]).stdout)[0]
    assert "Warning" not in exif, (name, exif)
    done = run(["ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams",
                target])
    assert done.stderr == b"", (name, done.stderr)
    assert len(json.loads(done.stdout)["streams"]) == 2, name
    assert boxlet_view(target) == view, name


def count(label):
    global passed
    passed += 1
    print("ok", label)


# A tmpfs of its own in a mount namespace of its own: the source copied in as f.mp4, the rest
# filled up but for `room` bytes, the tool run with {d} for the folder; then the file and
# the folder's names are handed out.
FULL_SCRIPT = r'''
d="$1"; src="$2"; keep="$3"; room="$4"; shift 4
mount -t tmpfs -o size=512k tmpfs "$d" || exit 99
cp "$src" "$d/f.mp4" || exit 98
dd if=/dev/zero of="$d/fill" bs=4k 2>/dev/null
truncate -s "-$room" "$d/fill" || exit 97
"$@"; rc=$?
cp "$d/f.mp4" "$keep"; ls "$d" > "$keep.names"
exit $rc
'''


def on_full_fs(source, room, *args):
    mount = tempfile.mkdtemp(dir=WORK)
    keep = path("kept.mp4")
    argv = [a.format(d=mount) for a in args]
    done = subprocess.run(["unshare", "-m", "sh", "-c", FULL_SCRIPT, "sh", mount, source, keep,
                           str(room), TOOL] + argv, capture_output=True, timeout=120)
    assert done.returncode < 90, (done.returncode, done.stderr)
    names = open(keep + ".names").read().split()
    os.rmdir(mount)
    return done.returncode, done.stderr.decode(), keep, names, mount


def case_fullfs():
    for name, source in layouts().items():
        before = open(source, "rb").read()
        view = boxlet_view(source)
        # The new movie box does not fit: the room runs out after the end of the file, before
        # the movie box the file had turns into padding.
        rc, err, kept, names, mount = on_full_fs(source, 0, "set-tag", "{d}/f.mp4", "comment",
                                                 LONG_VALUE)
        assert rc == 1, (name, rc, err)
        assert err == "boxlet-tool: %s/f.mp4: No space left on device; the file is as it was\n" \
            % mount, (name, err)
        assert open(kept, "rb").read() == before, name
        assert names == ["f.mp4", "fill"], names
        check_readable(name + " after a failed tag", kept, view)
        count("set-tag on a full disk, " + name)

        # Optimize with a little room: some of the output is written, then none is left.
        for args, named, tail in ((["{d}/f.mp4", "{d}/o.mp4"], "o.mp4", ""),
                                  (["{d}/f.mp4"], "f.mp4", "; the file is as it was")):
            rc, err, kept, names, mount = on_full_fs(source, 8192, "optimize", *args)
            assert rc == 1, (name, args, rc, err)
            want = "boxlet-tool: %s/%s: No space left on device%s\n" % (mount, named, tail)
            assert err == want, (name, err)
            assert open(kept, "rb").read() == before, name
            assert names == ["f.mp4", "fill"], (name, args, names)
            count("optimize %s on a full disk, %s" % ("in place" if len(args) == 1 else "to OUT",
                                                      name))


def limited(size):
    """Writes past `size` bytes fail with EFBIG (the signal that would end the tool ignored)."""
    def pre():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return pre


def case_short():
    for name, source in layouts().items():
        before = open(source, "rb").read()
        view = boxlet_view(source)
        target = path("limited.mp4")
        shutil.copy(source, target)
        # Room for the file as it is: the longer movie box falls short where the file ends.
        done = subprocess.run([TOOL, "set-tag", target, "name", LONG_VALUE], capture_output=True,
                              preexec_fn=limited(len(before)), timeout=120)
        assert done.returncode == 1, (name, done.returncode, done.stderr)
        assert done.stderr.decode() == \
            "boxlet-tool: %s: File too large; the file is as it was\n" % target, done.stderr
        assert open(target, "rb").read() == before, name
        check_readable(name + " after a short write", target, view)
        count("set-tag cut short, " + name)

        out = path("limited-out.mp4")
        done = subprocess.run([TOOL, "optimize", target, out], capture_output=True,
                              preexec_fn=limited(len(before) // 2), timeout=120)
        assert done.returncode == 1, (name, done.returncode, done.stderr)
        assert done.stderr.decode() == "boxlet-tool: %s: File too large\n" % out, done.stderr
        assert open(target, "rb").read() == before, name
        left = [n for n in os.listdir(WORK) if n.startswith("limited-out")]
        assert left == [], left
        count("optimize cut short, " + name)


def insert_first(data, parents, box):
    """The box put first into the box that the path of types names; every box around it
    grows. The file must keep its media before the movie box (no offset moves)."""
    data = bytearray(data)
    start, end, chain = 0, len(data), []
    for kind in parents:
        parent = next(b for b in mp4_layout.walk(data, start, end) if b.type == kind)
        chain.append(parent.start)
        start, end = parent.start + parent.header, parent.end
        if kind == "meta":
            start += 4  # a full box: version and flags first
    for at in chain:
        data[at:at + 4] = struct.pack(">I", struct.unpack(">I", data[at:at + 4])[0] + len(box))
    return bytes(data[:start] + box + data[start:])


def look_alike(kind):
    return struct.pack(">I4s", 16, kind) + b"look-ali"


def case_lookalike():
    source = layouts()["moov last"]
    data = open(source, "rb").read()
    top = mp4_layout.walk(data, 0, len(data))
    assert top[-1].type == "moov", [b.type for b in top]
    moov_at = top[-1].start
    rows = [
        ("mOov after the movie box", data + look_alike(b"mOov")),
        ("MOOV after the movie box", data + look_alike(b"MOOV")),
        ("MOOV before the movie box", data[:moov_at] + look_alike(b"MOOV") + data[moov_at:]),
        ("TRAK first in the movie box", insert_first(data, ["moov"], look_alike(b"TRAK"))),
        ("UDTA first in the movie box", insert_first(data, ["moov"], look_alike(b"UDTA"))),
        ("Meta first in the user data", insert_first(data, ["moov", "udta"],
                                                     look_alike(b"Meta"))),
        ("ILST first in the meta box", insert_first(data, ["moov", "udta", "meta"],
                                                    look_alike(b"ILST"))),
    ]
    for name, bytes_ in rows:
        target = path("alike.mp4")
        open(target, "wb").write(bytes_)
        tags, info, video, audio = boxlet_view(target)
        assert "name=Before" in tags.split("\n") and info.count("\n") == 3, (name, tags, info)
        tool("set-tag", target, "name", "Tagged")
        after = open(target, "rb").read()
        # Once in the boxes the file holds (the old movie box stays as padding).
        live = [b for b in mp4_layout.walk(after, 0, len(after)) if b.type != "free"]
        assert sum(after[b.start:b.end].count(b"look-ali") for b in live) == 1, name
        view = boxlet_view(target)
        assert view == (tags.replace("name=Before", "name=Tagged"), info, video, audio), \
            (name, view)
        title = format_tags(target)["title"]
        assert title == "Tagged", (name, title)
        optimized = path("alike-optimized.mp4")
        tool("optimize", target, optimized)
        assert boxlet_view(optimized)[0] == view[0], name
        assert [len(v.split("\n")) for v in boxlet_view(optimized)[2:]] == \
            [len(video.split("\n")), len(audio.split("\n"))], name
        count(name)


def case_causes():
    source = layouts()["moov last"]
    # A file of mode 0444 its owner may not write, but root may: as root the tool runs as a
    # user of its own, in a folder it may enter.
    folder = tempfile.mkdtemp()
    try:
        os.chmod(folder, 0o755)
        target = os.path.join(folder, "ro.mp4")
        shutil.copy(source, target)
        os.chmod(target, 0o444)
        user = e2e_common.lonely_uid() if os.geteuid() == 0 else None
        done = subprocess.run([TOOL, "set-tag", target, "name", "x"], capture_output=True,
                              preexec_fn=e2e_common.as_user(user), timeout=120)
        assert (done.returncode, done.stderr.decode()) == \
            (1, "boxlet-tool: %s: Permission denied; the file is as it was\n" % target), done
        assert open(target, "rb").read() == open(source, "rb").read()
        count("set-tag on a file the user may not write")
    finally:
        shutil.rmtree(folder)

    # A read-only file system, in a mount namespace of its own.
    mount = tempfile.mkdtemp(dir=WORK)
    script = ('mount -t tmpfs tmpfs "$1" && cp "$2" "$1/f.mp4" && mount -o remount,ro "$1" && '
              '"$3" set-tag "$1/f.mp4" name x; rc=$?; cmp -s "$2" "$1/f.mp4" || exit 99; exit $rc')
    done = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", mount, source, TOOL],
                          capture_output=True, timeout=120)
    assert (done.returncode, done.stderr.decode()) == \
        (1, "boxlet-tool: %s/f.mp4: Read-only file system; the file is as it was\n" % mount), done
    os.rmdir(mount)
    count("set-tag on a read-only file system")

    # A layout refused names its one reason.
    data = open(source, "rb").read()
    moov = next(b for b in mp4_layout.walk(data, 0, len(data)) if b.type == "moov")
    twice = path("twice.mp4")
    open(twice, "wb").write(data + data[moov.start:moov.end])
    done = run([TOOL, "set-tag", twice, "name", "x"], ok=(1,))
    assert done.stderr.decode() == \
        "boxlet-tool: %s: several movie boxes; the file is as it was\n" % twice, done.stderr
    done = run([TOOL, "optimize", twice, path("twice-out.mp4")], ok=(1,))
    assert done.stderr.decode() == \
        "boxlet-tool: %s: several movie boxes; nothing was written\n" % twice, done.stderr
    assert not os.path.exists(path("twice-out.mp4"))
    count("a refused layout names its reason")

    # Paths past the library's old 1280-byte buffer, up to the system's limit (4095 bytes
    # and the NUL); one byte more is refused as too long.
    limit = os.pathconf("/", "PC_PATH_MAX")
    folder = WORK

    def room():  # the file name that fills the path, whatever WORK's length
        return limit - 1 - len(folder) - 1

    while room() > 200:
        folder = os.path.join(folder, "d" * min(200, room() - 101))
        os.mkdir(folder)
    longest = os.path.join(folder, "f" * (room() - 4) + ".mp4")
    assert len(longest) == limit - 1, len(longest)
    shutil.copy(source, longest)
    tool("set-tag", longest, "name", "Long")
    assert "name=Long" in tool("tags", longest).split("\n")
    tool("optimize", longest)
    out = longest[:-4 - 16] + ".mp4"
    tool("optimize", longest, out)
    assert tool("tags", out) == tool("tags", longest)
    too_long = longest + "4"
    for args in (["set-tag", too_long, "name", "x"], ["optimize", longest, too_long]):
        done = run([TOOL] + args, ok=(1,))
        assert done.stderr.decode() == "boxlet-tool: %s: File name too long\n" % too_long, \
            (args, done.stderr)
    assert sorted(os.listdir(folder)) == sorted(os.path.basename(p) for p in (longest, out))
    count("paths up to the system's limit")


def packet_rows(target, tracks=("1", "2")):
    """(track, size, start, duration, sync) of every sample, in each track's order."""
    rows = []
    for track in tracks:
        for line in tool("samples", target, track).split("\n"):
            if line:
                rows.append((track,) + tuple(line.split()[2:]))
    return rows


def in_place_across_file_systems(source):
    """optimize LINK where LINK lies here and its file on a tmpfs of its own (a temporary file
    beside the link could not be renamed over the file), under strace: the status, the
    file's bytes afterwards, what the tmpfs holds, and the sync and rename calls."""
    mount = tempfile.mkdtemp(dir=WORK)
    link, log, keep = path("across.mp4"), path("across.strace"), path("across-kept.mp4")
    script = (
        'mount -t tmpfs -o size=4m tmpfs "$1" || exit 99; cp "$2" "$1/f.mp4" || exit 98; '
        'ln -s "$1/f.mp4" "$3" || exit 97; strace -f -qq -o "$4" '
        '-e trace=fsync,fdatasync,rename,renameat,renameat2 "$6" optimize "$3"; rc=$?; '
        'cp "$1/f.mp4" "$5"; ls -a "$1" > "$5.names"; exit $rc')
    # The leak checker of a sanitizer build cannot run under ptrace.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, (env.get("ASAN_OPTIONS"), "detect_leaks=0")))
    done = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", mount, source, link, log,
                           keep, TOOL], capture_output=True, timeout=120, env=env)
    assert done.returncode < 90, (done.returncode, done.stderr)
    names = open(keep + ".names").read().split()
    calls = [line.split(None, 1)[1] for line in open(log).read().splitlines()]
    os.rmdir(mount)
    return done, keep, names, calls, link, mount


def case_outputs():
    source = layouts()["moov last"]
    data = open(source, "rb").read()
    rows = packet_rows(source)
    listing = sorted(os.listdir(WORK))

    def refused(out, cause):
        done = run([TOOL, "optimize", source, out], ok=(1,))
        assert done.stderr.decode() == "boxlet-tool: %s: %s\n" % (out, cause), done.stderr
        assert open(source, "rb").read() == data
        assert sorted(os.listdir(WORK)) == listing, os.listdir(WORK)

    refused("/dev/full", "No space left on device")
    assert stat.S_ISCHR(os.stat("/dev/full").st_mode)
    count("a device that fills up")

    fifo = path("fifo")
    os.mkfifo(fifo)
    listing = sorted(os.listdir(WORK))
    reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
    refused(fifo, "Illegal seek")
    assert reader.communicate(timeout=60)[0] == b""
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    count("a FIFO gets nothing")

    done = run([TOOL, "optimize", source, "/dev/null"])
    assert done.stderr == b"" and stat.S_ISCHR(os.stat("/dev/null").st_mode)
    count("a device that takes anything")

    for name, out in (("the input's own name", None), ("a symlink to the input", "link.mp4")):
        target = path("self.mp4")
        open(target, "wb").write(data)
        os.chmod(target, 0o640)
        if out:
            os.symlink("self.mp4", path(out))
        tool("optimize", target, path(out) if out else target)
        _, boxes = top_level(target)
        assert [b.type for b in boxes] == ["ftyp", "moov", "mdat"], (name, boxes)
        assert packet_rows(target) == rows, name
        assert os.stat(target).st_mode & 0o7777 == 0o640, name
        if out:
            assert os.readlink(path(out)) == "self.mp4", name
            os.unlink(path(out))
        assert sorted(os.listdir(WORK)) == sorted(listing + ["self.mp4"]), name
        os.unlink(target)
        count("optimize IN OUT with OUT " + name)

    done, kept, names, calls, link, mount = in_place_across_file_systems(source)
    assert done.returncode == 0 and done.stderr == b"", done
    assert os.readlink(link) == mount + "/f.mp4", os.readlink(link)
    _, boxes = top_level(kept)
    assert [b.type for b in boxes] == ["ftyp", "moov", "mdat"], boxes
    assert packet_rows(kept) == rows
    assert names == [".", "..", "f.mp4"], names
    renames = [i for i, c in enumerate(calls) if c.startswith("rename")]
    assert len(renames) == 1 and ", \"%s/f.mp4\"" % mount in calls[renames[0]] and \
        '"%s/tmp' % mount in calls[renames[0]], calls
    assert any(c.startswith(("fdatasync(", "fsync(")) for c in calls[:renames[0]]), calls
    count("in place through a symlink to another file system")


def case_large():
    """The recorder's 4.5 GB recording optimised: needs about 10 GB of free disk."""
    need = 10 << 30
    free = shutil.disk_usage(WORK).free
    assert free >= need, "large: %d bytes free in %s, %d needed" % (free, WORK, need)
    recording, out = path("large.mp4"), path("large-optimized.mp4")
    run([FEED, recording, "-b", "5000000", "-c", "900"], timeout=1800)
    assert os.path.getsize(recording) > 4.5e9
    head = open(recording, "rb").read(40)
    assert head[24:32] == bytes.fromhex("00000001") + b"mdat", head.hex()
    before = packet_rows(recording, ("1",))
    run([TOOL, "optimize", recording, out], timeout=1800)
    data_top = []
    with open(out, "rb") as f:
        at, size = 0, os.path.getsize(out)
        while at < size:
            f.seek(at)
            header = f.read(16)
            length, kind = struct.unpack(">I4s", header[:8])
            wide = length == 1
            if wide:
                length = struct.unpack(">Q", header[8:16])[0]
            data_top.append((kind.decode(), wide, length))
            at += length
        assert at == size, (at, size)
    assert [(k, w) for k, w, _ in data_top] == [("ftyp", False), ("moov", False),
                                               ("mdat", True)], data_top
    assert data_top[2][2] > 1 << 32, data_top
    assert packet_rows(out, ("1",)) == before
    # ffprobe's packets: each as large, as key and with the same data, one after the other
    # from the start of the new media data.
    packets = []
    for target in (recording, out):
        done = run(["ffprobe", "-v", "error", "-of", "csv=p=0", "-show_data_hash", "CRC32",
                    "-show_entries", "packet=size,pos,flags,data_hash", target], timeout=1800)
        assert done.stderr == b"", done.stderr
        packets.append([line.split(",") for line in done.stdout.decode().split("\n") if line])
        os.unlink(target)
    assert len(packets[0]) == 900, len(packets[0])
    assert [p[:1] + p[2:] for p in packets[0]] == [p[:1] + p[2:] for p in packets[1]]
    at = data_top[0][2] + data_top[1][2] + 16
    for size, pos, _, _ in packets[1]:
        assert int(pos) == at, (pos, at)
        at += int(size)
    count("a recording past 4 GiB optimised")


if __name__ == "__main__":
    globals()["case_" + sys.argv[1]]()
    print("%d passed, 0 failed" % passed)
