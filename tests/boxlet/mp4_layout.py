#!/usr/bin/python3
"""An MP4 checker of its own (it shares nothing with the library) for the recordings the
player format defines: walks the file box by box and asserts its layout byte for byte, with
the time fields (creation and modification times) masked.

check_recording(path, expect) raises AssertionError naming the first difference and
returns what it found (tracks with their sample tables) for further checks.
"""
import struct

FTYP = bytes.fromhex("00000018") + b"ftypisom" + bytes(4) + b"isommp42"
IDENTITY = bytes.fromhex("00010000" "00000000" "00000000"
                         "00000000" "00010000" "00000000"
                         "00000000" "00000000" "40000000")
MODEL = b"QM-R5/K2"


class Box:
    def __init__(self, data, start, size, header, kind):
        self.data, self.start, self.size, self.header, self.type = data, start, size, header, kind

    @property
    def payload(self):
        return self.data[self.start + self.header:self.start + self.size]

    @property
    def end(self):
        return self.start + self.size

    def children(self, skip=0):
        return walk(self.data, self.start + self.header + skip, self.end)

    def child(self, kind, skip=0):
        found = [b for b in self.children(skip) if b.type == kind]
        assert len(found) == 1, "%s: %d %s boxes" % (self.type, len(found), kind)
        return found[0]


def walk(data, start, end):
    boxes = []
    pos = start
    while pos < end:
        assert pos + 8 <= end, "box header cut at %d" % pos
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            header = 16
        assert size >= header and pos + size <= end, "bad box size %d at %d" % (size, pos)
        boxes.append(Box(data, pos, size, header, kind.decode("latin-1")))
        pos += size
    return boxes


def full_box(box, version=0, flags=0):
    p = box.payload
    assert p[0] == version and int.from_bytes(p[1:4], "big") == flags, \
        "%s version/flags %s" % (box.type, p[:4].hex())
    return p[4:]


def table(box, columns, count_offset=0):
    """Entries of a full box holding a count and rows of 32-bit columns."""
    p = full_box(box)[count_offset:]
    count = struct.unpack(">I", p[:4])[0]
    rows = p[4:]
    assert len(rows) == 4 * columns * count, "%s: %d entries in %d bytes" % (box.type, count,
                                                                          len(rows))
    values = struct.unpack(">%dI" % (columns * count), rows)
    return [values[i * columns:(i + 1) * columns] for i in range(count)]


def check_header(box, fixed_after_times, version=0):
    """mvhd/tkhd/mdhd: creation and modification times masked, the rest exact."""
    p = full_box(box, version, box_flags(box))
    width = 8 if version else 4
    rest = p[2 * width:]
    assert rest == fixed_after_times, "%s fields %s != %s" % (box.type, rest.hex(),
                                                             fixed_after_times.hex())


def box_flags(box):
    return int.from_bytes(box.payload[1:4], "big")


def u32(v):
    return struct.pack(">I", v)


def check_trak(trak, kind, expect, track_id, movie_duration_of):
    """One track; returns (samples, sizes, offsets, sync list, durations)."""
    tkhd = trak.child("tkhd")
    mdia = trak.child("mdia")
    mdhd, hdlr, minf = mdia.child("mdhd"), mdia.child("hdlr"), mdia.child("minf")
    assert [b.type for b in mdia.children()] == ["mdhd", "hdlr", "minf"]
    timescale = expect["timescale"]
    stbl = minf.child("stbl")
    stts = table(stbl.child("stts"), 2)
    durations = [d for n, d in stts for _ in range(n)]
    media_duration = sum(durations)
    assert all(d != 0xFFFFFFFF for _, d in stts), stts

    # mdhd: time scale, duration, language 0, reserved 0
    check_header(mdhd, u32(timescale) + u32(media_duration) + bytes(4))
    assert hdlr.payload == bytes(8) + kind.encode() + bytes(12) + b"\0", hdlr.payload.hex()
    tkhd_duration = media_duration * 1000 // timescale
    volume = b"\x01\x00" if kind == "soun" else b"\x00\x00"
    width_height = (u32(expect["width"] << 16) + u32(expect["height"] << 16)
                    if kind == "vide" else bytes(8))
    assert box_flags(tkhd) == 1, "tkhd flags"
    check_header(tkhd, u32(track_id) + bytes(4) + u32(tkhd_duration) + bytes(12) + volume
                 + bytes(2) + IDENTITY + width_height)
    movie_duration_of.append(tkhd_duration)

    minf_types = [b.type for b in minf.children()]
    if kind == "vide":
        assert minf_types == ["vmhd", "dinf", "stbl"], minf_types
        assert minf.child("vmhd").payload == bytes.fromhex("00000001") + bytes(8)
    else:
        assert minf_types == ["smhd", "dinf", "stbl"], minf_types
        assert minf.child("smhd").payload == bytes(8)
    dinf = minf.child("dinf")
    assert dinf.payload == bytes.fromhex("0000001c6472656600000000000000010000000c75726c2000000001"), \
        dinf.payload.hex()

    types = [b.type for b in stbl.children()]
    sync = None
    if "stss" in types:
        sync = [row[0] for row in table(stbl.child("stss"), 1)]
    expected_types = ["stsd", "stts", "stsz", "stsc", "stco"] + (["stss"] if sync else [])
    assert types == expected_types, types
    stsz = full_box(stbl.child("stsz"))
    fixed, count = struct.unpack(">II", stsz[:8])
    sizes = [fixed] * count if fixed else list(struct.unpack(">%dI" % count, stsz[8:]))
    assert len(stsz) == (8 if fixed else 8 + 4 * count), "stsz length"
    assert len(durations) == count, "stts counts %d samples, stsz %d" % (len(durations), count)
    stsc = table(stbl.child("stsc"), 3)
    assert stsc == ([(1, 1, 1)] if count else []), stsc
    offsets = [row[0] for row in table(stbl.child("stco"), 1)]
    assert len(offsets) == count, "one chunk per sample"

    stsd = stbl.child("stsd")
    assert full_box(stsd)[:4] == u32(1), "one sample entry"
    entry = stsd.children(8)
    assert len(entry) == 1
    entry = entry[0]
    if kind == "vide":
        assert entry.type == "avc1", entry.type
        p = entry.payload
        assert p[:8] == bytes(6) + b"\0\1", "avc1 data reference"
        assert p[8:24] == bytes(16)
        assert struct.unpack(">HH", p[24:28]) == (expect["width"], expect["height"])
        assert p[28:42] == bytes.fromhex("0048000000480000000000000001"), p[28:42].hex()
        assert p[42:74] == b"AVC Coding" + bytes(22), p[42:74]
        assert p[74:78] == bytes.fromhex("0018ffff"), p[74:78].hex()
        avcc = entry.child("avcC", 78)
        check_avcc(avcc.payload, expect)
    else:
        assert entry.type == "mp4a", entry.type
        p = entry.payload
        assert p[:8] == bytes(6) + b"\0\1"
        rate = expect["rate"]
        assert p[8:28] == bytes(8) + bytes.fromhex("00020010") + bytes(4) \
            + struct.pack(">H", rate if rate <= 0xFFFF else 0) + bytes(2), p[8:28].hex()
        esds = entry.child("esds", 28)
        check_esds(esds.payload, expect, sizes, durations, timescale)
    return {"sizes": sizes, "offsets": offsets, "sync": sync, "durations": durations,
            "count": count}


def check_avcc(p, expect):
    assert p[0] == 1, "configurationVersion"
    sps_list, pos = [], 6
    assert p[4] == 0xFF, "4-byte NAL lengths"
    nsps = p[5] & 0x1F
    assert p[5] & 0xE0 == 0xE0
    for _ in range(nsps):
        n = struct.unpack(">H", p[pos:pos + 2])[0]
        sps_list.append(p[pos + 2:pos + 2 + n])
        pos += 2 + n
    npps = p[pos]
    pos += 1
    pps_list = []
    for _ in range(npps):
        n = struct.unpack(">H", p[pos:pos + 2])[0]
        pps_list.append(p[pos + 2:pos + 2 + n])
        pos += 2 + n
    assert sps_list and p[1:4] == sps_list[0][1:4], "profile, compatibility, level of the SPS"
    if "sps" in expect:
        assert sps_list == expect["sps"], "avcC SPS list"
        assert pps_list == expect["pps"], "avcC PPS list"
    high = p[1] in (100, 110, 122, 144, 244, 44, 83, 86, 118, 128, 134, 135, 138, 139)
    if high:
        rest = p[pos:]
        assert len(rest) == 4 and rest[0] & 0xFC == 0xFC and rest[1] & 0xF8 == 0xF8 \
            and rest[2] & 0xF8 == 0xF8 and rest[3] == 0, "High-profile avcC fields %s" % rest.hex()
        assert rest[0] & 3 == expect.get("chroma", 1), "chroma format"
    else:
        assert pos == len(p), "bytes after the picture sets"


def check_esds(p, expect, sizes, durations, timescale):
    assert p[:4] == bytes(4)
    config = expect["config"]
    # ES descriptor, decoder config, decoder specific info, SL config; 4-byte lengths
    es_len = 3 + 5 + 13 + 5 + len(config) + 5 + 1
    dc_len = 13 + 5 + len(config)
    assert p[4:12] == b"\x03\x80\x80\x80" + bytes([es_len]) + b"\0\0\0", p[4:12].hex()
    assert p[12:17] == b"\x04\x80\x80\x80" + bytes([dc_len])
    assert p[17] == 0x40 and p[18] == 0x15, "MPEG-4 audio, audio stream %s" % p[17:19].hex()
    buffer_size = int.from_bytes(p[19:22], "big")
    max_rate, avg_rate = struct.unpack(">II", p[22:30])
    assert buffer_size == (max(sizes) if sizes else 0), "bufferSizeDB"
    total = sum(durations)
    avg = -(-sum(sizes) * 8 * timescale // total) if total else 0
    assert abs(avg_rate - avg) <= 1, "avgBitrate %d != %d" % (avg_rate, avg)
    # the most bytes of samples starting within any one second
    starts, t = [], 0
    for d in durations:
        starts.append(t)
        t += d
    best, first, window = 0, 0, 0
    for last, size in enumerate(sizes):
        window += size
        while starts[last] - starts[first] >= timescale:
            window -= sizes[first]
            first += 1
        best = max(best, window)
    assert max_rate == best * 8, "maxBitrate %d != %d" % (max_rate, best * 8)
    assert p[30:35 + len(config)] == b"\x05\x80\x80\x80" + bytes([len(config)]) + config
    assert p[35 + len(config):] == b"\x06\x80\x80\x80\x01\x02", "SL config"


def check_recording(path, expect):
    """expect: width, height, timescale; "video": dict or None; "audio": dict or None;
    "first": which track came first ("video" or "audio")."""
    data = open(path, "rb").read()
    assert data[:24] == FTYP, "ftyp %s" % data[:24].hex()
    assert data[24:32] == bytes.fromhex("00000008") + b"free", "free box at 24"
    assert data[36:40] == b"mdat", "mdat at 32"
    mdat_size = struct.unpack(">I", data[32:36])[0]
    moov_at = 32 + mdat_size
    moov = walk(data, moov_at, moov_at + struct.unpack(">I", data[moov_at:moov_at + 4])[0])[0]
    assert moov.type == "moov", moov.type
    skip_at = moov.end
    skip = data[skip_at:skip_at + 264]
    assert skip[:8] == bytes.fromhex("00000108") + b"skip", skip[:8].hex()
    assert skip[8:240] == bytes(232) and skip[240:248] == MODEL and skip[248:] == bytes(16)
    free_at = skip_at + 264
    trailer_at = free_at + 8
    w, h = expect["width"], expect["height"]
    free = struct.pack("<I", 96) + b"free" + b"PIX " + struct.pack("<I", 5) + b"MP4V" \
        + struct.pack("<7I", w, h, 15, 0, 0, 0, 0) + struct.pack("<3I", 0, 0, trailer_at) \
        + b"MP3 " + struct.pack("<8I", 32000, 44100, 2, 0, 8, 0, 0, trailer_at)
    assert data[free_at:] == free, "player free box %s" % data[free_at:].hex()

    kinds = []
    if expect.get("video"):
        kinds.append("video")
    if expect.get("audio"):
        kinds.append("audio")
    if expect.get("first") == "audio":
        kinds.reverse()
    children = [b.type for b in moov.children()]
    assert children == ["mvhd", "iods"] + ["trak"] * len(kinds), children
    iods = moov.child("iods").payload
    audio_pl = 0x0F if expect.get("audio") else 0xFF
    video_pl = 0x7F if expect.get("video") else 0xFF
    assert iods == bytes(4) + bytes.fromhex("1080808007004fffff") + bytes([audio_pl, video_pl]) \
        + b"\xff", "iods %s" % iods.hex()

    found = {}
    durations = []
    for index, (kind, trak) in enumerate(zip(kinds, [b for b in moov.children()
                                                     if b.type == "trak"])):
        e = dict(expect[kind])
        e.setdefault("width", w)
        e.setdefault("height", h)
        found[kind] = check_trak(trak, "vide" if kind == "video" else "soun", e, index + 1,
                                 durations)
    movie_duration = max(durations) if durations else 0
    check_header(moov.child("mvhd"), u32(1000) + u32(movie_duration) + bytes.fromhex("00010000")
                 + bytes.fromhex("0100") + bytes(10) + IDENTITY + bytes(24)
                 + u32(len(kinds) + 1))

    # the samples tile the media data from offset 40, in the order they were written
    spans = sorted((o, s) for t in found.values() for o, s in zip(t["offsets"], t["sizes"]))
    pos = 40
    for offset, size in spans:
        assert offset == pos, "sample at %d, expected %d" % (offset, pos)
        pos += size
    assert pos == moov_at, "media data ends at %d, moov at %d" % (pos, moov_at)
    found["data"] = data
    return found


def check_unfinished(path):
    """A recording whose close never came: ftyp, the 64-bit media-data header with size 0,
    the samples, no movie box. Returns the bytes of the samples."""
    data = open(path, "rb").read()
    assert data[:24] == FTYP, "ftyp %s" % data[:24].hex()
    assert data[24:40] == bytes.fromhex("00000001") + b"mdat" + bytes(8), data[24:40].hex()
    assert b"moov" not in data[40:], "a movie box"
    return data[40:]


# Boxes whose payload is a list of boxes, for widen_headers (a "meta" is a full box in ISO
# files: its list starts after version and flags; QuickTime's starts with its handler).
_LISTS = {"moov", "trak", "mdia", "minf", "stbl", "udta", "meta", "ilst"}


def widen_headers(data, kinds):
    """The file with every box of a type in `kinds` inside the movie box (and the movie box
    itself when named) in the 16-byte header form: size 1, then a 64-bit size; the boxes
    around them grow. The movie box must be last, so that no chunk offset moves."""
    top = walk(data, 0, len(data))
    assert top[-1].type == "moov", [b.type for b in top]

    def rebuild(box, parent):
        body = data[box.start + box.header:box.end]
        if box.type in _LISTS or parent == "ilst":
            skip = 4 if box.type == "meta" and body[4:8] != b"hdlr" else 0
            start = box.start + box.header + skip
            body = body[:skip] + b"".join(rebuild(b, box.type)
                                          for b in walk(data, start, box.end))
        kind = box.type.encode("latin-1")
        if box.type in kinds:
            return struct.pack(">I4sQ", 1, kind, 16 + len(body)) + body
        return struct.pack(">I4s", 8 + len(body), kind) + body

    moov = top[-1]
    return data[:moov.start] + rebuild(moov, "")
