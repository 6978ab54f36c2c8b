#!/usr/bin/python3
"""The daemon's EDID unit against Debian's edid-decode, over real TVs' EDIDs.

For every EDID file in the fixture directory, vexa-edid prints what the unit answers (HDMI
vendor block, YCbCr, deep colour, xvYCC colorimetry, CEC physical address, every VIC of its
video-format table) and edid-decode decodes the same file. The answers must agree, except
where the unit's own rules decide otherwise. Each such rule is a row of DIFFERENCES below:
a difference is accepted only when the edid-decode text shows the rule's condition, and a
rule that explains nothing fails the run, so the table stays true.

Run as: edid_decode_compare.py FIXTURE_DIR   (VEXA_BIN and VEXA_ROOT set by the runner).
"""
import os
import re
import subprocess
import sys

BIN = os.environ["VEXA_BIN"]
VEXA_EDID = os.path.join(BIN, "vexa-edid")


def run(*args):
    r = subprocess.run(list(args), capture_output=True, timeout=60)
    return r.returncode, r.stdout.decode("latin-1")


# ---- edid-decode's view -------------------------------------------------------------------

class Block:
    def __init__(self, number, kind):
        self.number, self.kind = number, kind
        self.revision = None
        self.lines = []


def parse_decode(text):
    """Blocks of edid-decode's output, and the extension count the base block declares."""
    blocks, declared = [], 0
    for line in text.splitlines():
        m = re.match(r"^Block (\d+), (.*):$", line)
        if m:
            blocks.append(Block(int(m.group(1)), m.group(2)))
            continue
        if not blocks:
            continue
        b = blocks[-1]
        b.lines.append(line)
        m = re.match(r"^  Revision: (\d+)", line)
        if m:
            b.revision = int(m.group(1))
        m = re.match(r"^  Extension blocks: (\d+)", line)
        if m and b.number == 0:
            declared = int(m.group(1))
    return blocks, declared


def section(block, title):
    """The lines of one data block (indented below its title line) of a CTA block."""
    out, inside = [], False
    for line in block.lines:
        if re.match(r"^  \S", line):
            inside = line.strip().startswith(title)
            continue
        if inside:
            out.append(line.strip())
    return out


def is_cta(b):
    return b.kind.startswith("CTA-861")


def facts(blocks):
    """What edid-decode says, as the unit's answers would say it."""
    f = {"hdmi": 0, "colorspace rgb": 1, "colorspace ycbcr444": 0, "colorspace ycbcr422": 0,
         "depth 24": 1, "depth 30": 0, "depth 36": 0, "colorimetry xvycc601": 0,
         "colorimetry xvycc709": 0, "cec": "none", "vics": set()}
    for b in blocks:
        if not is_cta(b):
            continue
        text = "\n".join(b.lines)
        if "Supports YCbCr 4:4:4" in text:
            f["colorspace ycbcr444"] = 1
        if "Supports YCbCr 4:2:2" in text:
            f["colorspace ycbcr422"] = 1
        for line in section(b, "Video Data Block"):
            m = re.match(r"^VIC\s+(\d+):", line)
            if m:
                f["vics"].add(int(m.group(1)))
        vsdb = section(b, "Vendor-Specific Data Block (HDMI), OUI 00-0C-03")
        if any(l.startswith("Vendor-Specific Data Block (HDMI)") for l in
               (x.strip() for x in b.lines)) and not f["hdmi"]:
            f["hdmi"] = 1
            for line in vsdb:
                m = re.match(r"^Source physical address: (\S+)", line)
                if m:
                    f["cec"] = m.group(1)
                if line == "DC_30bit":
                    f["depth 30"] = 1
                if line == "DC_36bit":
                    f["depth 36"] = 1
        for line in section(b, "Colorimetry Data Block"):
            if line == "xvYCC601":
                f["colorimetry xvycc601"] = 1
            if line == "xvYCC709":
                f["colorimetry xvycc709"] = 1
    return f


def detailed_timings(blocks):
    """(hactive, vactive per field, hblank, vblank per field, clock MHz, interlaced) of
    every DTD."""
    out = []
    for b in blocks:
        lines = b.lines
        for i, line in enumerate(lines):
            m = re.match(r"^\s+DTD\s+\d+:\s+(\d+)x(\d+)(i?)\s+\S+ Hz.*?(\d+\.\d+) MHz", line)
            if not m or i + 2 >= len(lines):
                continue
            h = re.findall(r"(Hfront|Hsync|Hback)\s+(\d+)", lines[i + 1])
            v = re.findall(r"(Vfront|Vsync|Vback)\s+(\d+)", lines[i + 2])
            hblank = sum(int(n) for _, n in h)
            vblank = sum(int(n) for _, n in v)
            vactive = int(m.group(2)) // (2 if m.group(3) else 1)
            out.append((int(m.group(1)), vactive, hblank, vblank, float(m.group(4)),
                        bool(m.group(3))))
    return out


def established_640x480_60(blocks):
    return any("DMT 0x04:   640x480    59.940476 Hz" in l for l in blocks[0].lines) if blocks else False


# ---- the unit's video-format table --------------------------------------------------------

def format_table():
    rc, out = run(VEXA_EDID, "--table")
    assert rc == 0, out
    rows = []
    for line in out.splitlines():
        w = line.split()
        d = dict(zip(w[5::2], w[6::2]))
        rows.append({"vics": (int(w[3]), int(w[4])), "htotal": int(d["htotal"]),
                     "hblank": int(d["hblank"]), "vtotal": int(d["vtotal"]),
                     "vblank": int(d["vblank"]), "interlaced": int(d["interlaced"]),
                     "clock": int(d["clock"])})
    return rows


TABLE = format_table()


def row_of(vic):
    for r in TABLE:
        if vic in r["vics"]:
            return r
    return None


def dtd_matches(row, dtd):
    """The unit's detailed-timing rule: blanking and active sizes equal (per field for an
    interlaced row), pixel clocks equal in their hundreds of 10 kHz (whole MHz)."""
    hactive, vactive, hblank, vblank, clock, _ = dtd
    div = 2 if row["interlaced"] else 1
    return (hblank == row["hblank"] and vblank == row["vblank"] // div and
            hactive == row["htotal"] - row["hblank"] and
            vactive == (row["vtotal"] - row["vblank"]) // div and
            int(round(clock * 100)) // 100 == row["clock"] // 100)


# ---- where the unit decides otherwise -----------------------------------------------------

def vic_value(key, f):
    return 1 if int(key.split()[1]) in f["vics"] else 0


def block_map_missing(blocks, declared):
    return declared >= 2 and len(blocks) > 1 and not blocks[1].kind.startswith("Block Map")


# Each rule: (name, reason, applies(key, ours, theirs, ctx) -> bool). `key` is the answer's
# name ("vic 16", "colorspace ycbcr444") or "refused" for an EDID the unit refuses.
DIFFERENCES = [
    ("interlaced detailed timing for a progressive format",
     "The detailed-timing comparison looks at the sizes per field and not at the interlace "
     "flag, so an interlaced timing (1440x480i: 240 lines a field) also stands for the "
     "progressive format of that field size (VIC 8/9, 1440x240).",
     lambda k, o, t, c: k.startswith("vic ") and o == "1" and t == "0" and
     not row_of(int(k.split()[1]))["interlaced"] and
     any(d[5] and dtd_matches(row_of(int(k.split()[1])), d) for d in c["dtds"])),
    ("format from a detailed timing",
     "A format is supported also when a detailed timing of the base block or of a timing "
     "extension describes it (IsContainVideoDTD), not only when a short video descriptor "
     "lists its VIC.",
     lambda k, o, t, c: k.startswith("vic ") and o == "1" and t == "0" and
     any(dtd_matches(row_of(int(k.split()[1])), d) for d in c["dtds"])),
    ("640x480 from the established timings",
     "Row 0 (VIC 1, 640x480 at 60 Hz) is supported when the base block's established "
     "timings list 640x480 at 60 Hz.",
     lambda k, o, t, c: k == "vic 1" and o == "1" and t == "0" and c["est640"]),
    ("several extensions without a block map",
     "An EDID with two or more extensions whose first extension is not a block map is "
     "refused as a whole; edid-decode decodes every block.",
     lambda k, o, t, c: k == "refused" and
     "first extension block is not block map" in o and block_map_missing(c["blocks"],
                                                                          c["declared"])),
]


def main():
    fixtures = sys.argv[1]
    used = {name: 0 for name, _, _ in DIFFERENCES}
    failures, compared = [], 0
    for name in sorted(os.listdir(fixtures)):
        if not name.endswith(".bin"):
            continue
        path = os.path.join(fixtures, name)
        rc, ours_text = run(VEXA_EDID, path)
        drc, decoded = run("edid-decode", path)
        blocks, declared = parse_decode(decoded)
        ctx = {"blocks": blocks, "declared": declared, "dtds": detailed_timings(blocks),
               "est640": established_640x480_60(blocks)}
        if rc == 1:
            compared += 1
            m = re.search(r"CheckSum fail : (\d+)th EDID Block", ours_text)
            if m:
                # Both must find the same block's checksum wrong.
                bad = [b.number for b in blocks if any("(should be" in l for l in b.lines)]
                if int(m.group(1)) not in bad:
                    failures.append("%s: refused (%s), edid-decode finds bad checksums in %s"
                                    % (name, ours_text.strip(), bad))
                continue
            rule = next((n for n, _, ok in DIFFERENCES if ok("refused", ours_text, "", ctx)),
                        None)
            if rule is None:
                failures.append("%s: refused: %s" % (name, ours_text.strip()))
            else:
                used[rule] += 1
                print("%s: refused: %s (%s)" % (name, ours_text.strip(), rule))
            continue
        if rc != 0:
            failures.append("%s: vexa-edid status %d: %s" % (name, rc, ours_text))
            continue
        ours = dict(line.rsplit(" ", 1) if not line.startswith("cec ") else line.split(" ", 1)
                    for line in ours_text.splitlines())
        theirs = facts(blocks)
        for key, value in ours.items():
            want = str(vic_value(key, theirs)) if key.startswith("vic ") else str(theirs[key])
            if value == want:
                continue
            rule = next((n for n, _, ok in DIFFERENCES if ok(key, value, want, ctx)), None)
            if rule is None:
                failures.append("%s: %s: vexa-edid %s, edid-decode %s" % (name, key, value, want))
            else:
                used[rule] += 1
                print("%s: %s: vexa-edid %s, edid-decode %s (%s)" % (name, key, value, want, rule))
        compared += 1
    for name, count in used.items():
        if count == 0:
            failures.append("rule %r explains no difference: drop it from the table" % name)
    print("%d EDIDs compared" % compared)
    if failures:
        print("\n".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
