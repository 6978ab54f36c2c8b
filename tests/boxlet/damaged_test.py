#!/usr/bin/python3
"""End-to-end checks of boxlet-tool on what is no whole MP4 and on covers that are no whole
picture:
  cuts    a short sound file, with its movie box last and first, cut short at many points
          (around every box boundary and inside every box), and an empty file, 7 random
          bytes and a directory: every command refuses with status 1, no output, one line
          "boxlet-tool: FILE: cause" (set-tag's ends "; the file is as it was"), the file
          as it was and nothing left beside it; only
          dump and tags of a movie box that is whole (its media data cut) list it as they
          list the whole file. What optimize and set-tag write on the whole files holds no
          box larger than its container
  tails   fewer than 8 stray bytes after the last box (other tools' files have them; ffmpeg
          and GStreamer read them): every command reads the file as it reads it without them,
          optimize leaves them out and set-tag never leaves them between two boxes; a box cut
          short with such a tail is refused as before
  covers  set-tag FILE cover PIC takes whole JPEG, PNG and BMP files (made by ImageMagick)
          and refuses empty, random, cut and damaged ones, and a missing PIC or a directory,
          naming PIC; the MP4 is then as it was
"""
import concurrent.futures
import errno
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import box_walker  # noqa: E402
import mp4_layout  # noqa: E402
from recording_test import WORK, path, run  # noqa: E402

TOOL = os.path.join(os.environ.get("VEXA_BIN", ""), "boxlet-tool")
RANDOM7 = bytes.fromhex("8f13a702e45bc9")


def sound(name, faststart):
    out = path(name)
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=8000", "-t", "0.5", "-c:a", "aac", "-b:a", "16k"] +
        (["-movflags", "+faststart"] if faststart else []) + [out])
    return out


def cut_points(data):
    """Every box boundary of the file and the bytes around it (the header cut in its size, in
    its type, just after it), and the middle and last byte of every box."""
    points = set()
    pending = [(0, len(data))]
    while pending:
        start, end = pending.pop()
        at = start
        while at + 8 <= end:
            size, kind = struct.unpack(">I4s", data[at:at + 8])
            if size < 8 or at + size > end:
                break
            points.update(at + k for k in (0, 4, 8))
            points.update((at + size - 1, at + size // 2))
            offset = box_walker.child_offset(data, kind, at + 8, b"")
            if offset is not None and kind != b"meta":
                pending.append((at + 8 + offset, at + size))
            at += size
    return sorted(p for p in points if p < len(data))


def expected_cause(data, cut):
    """What the cut file lacks: no movie box (its header not all there), the movie box cut
    short, or with a whole movie box, the media data after it."""
    for box in mp4_layout.walk(data, 0, len(data)):
        if box.type != "moov":
            continue
        if cut < box.start + 8:
            return "no movie box"
        if cut < box.end:
            return "movie box cut short"
        return "media data cut short"
    raise AssertionError("no movie box in the sound file")


COMMANDS = [
    ("info", lambda f, o: ["info", f]),
    ("dump", lambda f, o: ["dump", f]),
    ("tags", lambda f, o: ["tags", f]),
    ("samples", lambda f, o: ["samples", f, "1"]),
    ("optimize", lambda f, o: ["optimize", f, o]),
    ("optimize in place", lambda f, o: ["optimize", f]),
    ("set-tag", lambda f, o: ["set-tag", f, "name", "Cut"]),
]
# What lists the movie box only, and so takes a file whose media data is cut.
TREE_ONLY = {"dump", "tags"}


def snapshot(target):
    if not os.path.lexists(target):
        return None
    if os.path.isdir(target):
        return ("dir", tuple(sorted(os.listdir(target))))
    return ("file", open(target, "rb").read())


def check_refused(label, argv, target, cause, place):
    # set-tag says that the file it was to change is as it was, once it could open it.
    if argv[0] == "set-tag" and argv[1] == target and cause != os.strerror(errno.EISDIR):
        cause += "; the file is as it was"
    before = snapshot(target)
    listing = sorted(os.listdir(place))
    done = subprocess.run([TOOL] + argv, capture_output=True, timeout=60)
    problems = []
    if done.returncode != 1:
        problems.append("status %d" % done.returncode)
    if done.stdout:
        problems.append("output %r" % done.stdout[:80])
    if done.stderr.decode(errors="replace") != "boxlet-tool: %s: %s\n" % (target, cause):
        problems.append("stderr %r, not %r" % (done.stderr, cause))
    if snapshot(target) != before:
        problems.append("the file changed")
    if sorted(os.listdir(place)) != listing:
        problems.append("left %s" % sorted(set(os.listdir(place)) - set(listing)))
    assert not problems, (label, argv, problems)


def nested_whole(target):
    out = []
    box_walker.walk(open(target, "rb").read(), 0, os.path.getsize(target), 1, b"", out)
    return [line for line in out if "malformed" in line]


def check_cut(place, data, cut, layout, listed):
    """Every command on the file cut there, in a folder of its own."""
    target = os.path.join(place, "in.m4a")
    out = os.path.join(place, "out.m4a")
    cause = expected_cause(data, cut)
    where = "%s cut at %d of %d" % (layout, cut, len(data))
    for label, argv in COMMANDS:
        open(target, "wb").write(data[:cut])
        if cause == "media data cut short" and label in TREE_ONLY:
            done = run([TOOL] + argv(target, out))
            if label == "tags":
                assert done.stdout == listed[label], (where, done.stdout)
            continue
        check_refused(where, argv(target, out), target, cause, place)
    os.unlink(target)


def case_cuts():
    place = os.path.join(WORK, "cuts")
    os.mkdir(place)
    target = os.path.join(place, "in.m4a")
    out = os.path.join(place, "out.m4a")
    workers = [os.path.join(place, "worker%d" % i) for i in range(4)]
    for folder in workers:
        os.mkdir(folder)
    for layout in ("movie box last", "movie box first"):
        source = sound(layout.replace(" ", "-") + ".m4a", layout.endswith("first"))
        data = open(source, "rb").read()
        listed = {}
        for label, argv in COMMANDS:
            shutil.copy(source, target)
            done = run([TOOL] + argv(target, out))
            listed[label] = done.stdout
            # What the rewrites make holds no box larger than its container.
            if label.startswith("optimize") or label == "set-tag":
                written = out if label == "optimize" else target
                assert nested_whole(written) == [], (layout, label, nested_whole(written))
            if os.path.exists(out):
                os.unlink(out)
        os.unlink(target)
        points = cut_points(data)
        # Four folders at a time, each cut point in one of them.
        with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
            runs = [pool.submit(lambda k: [check_cut(workers[k], data, cut, layout, listed)
                                           for cut in points[k::len(workers)]], k)
                    for k in range(len(workers))]
            for done in runs:
                done.result()
    # No MP4 at all.
    for name, make in (("empty", lambda p: open(p, "wb").close()),
                       ("random", lambda p: open(p, "wb").write(RANDOM7)),
                       ("directory", os.mkdir)):
        make(target)
        cause = "Is a directory" if name == "directory" else "no movie box"
        for label, argv in COMMANDS:
            check_refused(name, argv(target, out), target, cause, place)
        if name == "directory":
            os.rmdir(target)
        else:
            os.unlink(target)


def whole_boxes(target):
    """The top-level boxes, which must cover the file to its last byte."""
    data = open(target, "rb").read()
    return [b.type for b in mp4_layout.walk(data, 0, len(data))]


def case_tails():
    place = os.path.join(WORK, "tails")
    os.mkdir(place)
    target = os.path.join(place, "in.m4a")
    out = os.path.join(place, "out.m4a")
    for layout in ("movie box last", "movie box first"):
        source = sound(layout.replace(" ", "-") + ".m4a", layout.endswith("first"))
        data = open(source, "rb").read()
        read = [run([TOOL, c, source] + a).stdout for c, a in (("info", []), ("tags", []),
                                                                ("samples", ["1"]))]
        for tail in (b"\0", b"\0\0\0\1", b"moov\0\0\0"):
            where = "%s, %d stray bytes" % (layout, len(tail))
            open(target, "wb").write(data + tail)
            assert [run([TOOL, c, target] + a).stdout for c, a in (
                ("info", []), ("tags", []), ("samples", ["1"]))] == read, where
            run([TOOL, "optimize", target, out])
            assert whole_boxes(out) == ["ftyp", "moov", "mdat"], (where, whole_boxes(out))
            assert run([TOOL, "samples", out, "1"]).stdout.split(b"\n")[0].split()[2:] == \
                read[2].split(b"\n")[0].split()[2:], where
            run([TOOL, "optimize", target])
            assert whole_boxes(target) == ["ftyp", "moov", "mdat"], where
            open(target, "wb").write(data + tail)
            run([TOOL, "set-tag", target, "name", "Tailed"])
            boxes = whole_boxes(target)
            assert boxes[-1] in ("moov", "free"), (where, boxes)
            assert b"name=Tailed" in run([TOOL, "tags", target]).stdout.split(b"\n"), where
            title = run(["ffprobe", "-v", "error", "-show_entries", "format_tags=title", "-of",
                         "csv=p=0", target])
            assert (title.stdout, title.stderr) == (b"Tailed\n", b""), (where, title)
            assert sorted(os.listdir(place)) == ["in.m4a", "out.m4a"], os.listdir(place)
        # The last box cut short is refused, whatever follows it.
        last = mp4_layout.walk(data, 0, len(data))[-1]
        cut = data[:last.end - 10] + b"\0\0\0\1"
        cause = {"moov": "movie box cut short", "mdat": "media data cut short"}[last.type]
        for label, argv in COMMANDS:
            if label in TREE_ONLY and cause == "media data cut short":
                continue
            open(target, "wb").write(cut)
            check_refused(layout + " cut", argv(target, out), target, cause, place)
        os.unlink(out)


def pictures():
    """Whole pictures of each kind, made by ImageMagick."""
    made = {}
    for kind in ("jpg", "png", "bmp"):
        made[kind] = path("cover." + kind)
        run(["convert", "-size", "16x12", "gradient:red-blue", made[kind]])
    return made


def case_covers():
    place = os.path.join(WORK, "covers")
    os.mkdir(place)
    target = os.path.join(place, "in.m4a")
    source = sound("cover-source.m4a", False)
    made = pictures()
    for kind, picture in made.items():
        shutil.copy(source, target)
        run([TOOL, "set-tag", target, "cover", picture])
        assert run([TOOL, "tags", target]).stdout.decode().endswith(
            "cover=%d bytes\n" % os.path.getsize(picture)), kind
    jpeg, png, bmp = (open(made[k], "rb").read() for k in ("jpg", "png", "bmp"))
    # The last byte of the picture's IDAT data changed: its CRC no longer holds.
    idat = png.index(b"IDAT")
    length = struct.unpack(">I", png[idat - 4:idat])[0]
    bad_crc = png[:idat + 3 + length] + bytes([png[idat + 3 + length] ^ 1]) + \
        png[idat + 4 + length:]
    bad = [
        ("empty", b"", "not a JPEG, PNG or BMP"),
        ("random", RANDOM7, "not a JPEG, PNG or BMP"),
        ("text", b"a cover\n", "not a JPEG, PNG or BMP"),
        ("JPEG cut", jpeg[:len(jpeg) // 2],
         "not a JPEG, PNG or BMP: a JPEG cut short or damaged"),
        ("JPEG without its end", jpeg[:-2],
         "not a JPEG, PNG or BMP: a JPEG cut short or damaged"),
        ("PNG cut", png[:len(png) // 2], "not a JPEG, PNG or BMP: a PNG cut short or damaged"),
        ("PNG without its end", png[:-12],
         "not a JPEG, PNG or BMP: a PNG cut short or damaged"),
        ("PNG with a bad CRC", bad_crc, "not a JPEG, PNG or BMP: a PNG cut short or damaged"),
        ("BMP cut", bmp[:len(bmp) - 10],
         "not a JPEG, PNG or BMP: a BMP header that does not fit its size"),
        ("BMP header only", bmp[:54],
         "not a JPEG, PNG or BMP: a BMP header that does not fit its size"),
    ]
    picture = os.path.join(place, "cover.pic")
    for name, data, cause in bad:
        shutil.copy(source, target)
        open(picture, "wb").write(data)
        check_refused(name, ["set-tag", target, "cover", picture], picture, cause, place)
        assert open(target, "rb").read() == open(source, "rb").read(), name
    os.unlink(picture)
    shutil.copy(source, target)
    check_refused("missing", ["set-tag", target, "cover", picture], picture,
                  "No such file or directory", place)
    os.mkdir(picture)
    check_refused("directory", ["set-tag", target, "cover", picture], picture,
                  "Is a directory", place)
    assert open(target, "rb").read() == open(source, "rb").read()


if __name__ == "__main__":
    globals()["case_" + sys.argv[1]](*sys.argv[2:])
    print("ok")
