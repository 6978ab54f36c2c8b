#!/usr/bin/python3
"""A receiver of the appliance's media stream, written from the wire format alone.

Transports (one per run):
  zorn PATH          listen on a local stream socket at PATH (the daemon connects)
  tcp-listen PORT    listen on 127.0.0.1:PORT (the daemon's TCP client connects)
  tcp-connect PORT   connect to 127.0.0.1:PORT, retrying (the daemon's TCP server)
  udp PORT [GROUP]   take datagrams on PORT (joining the multicast GROUP on 192.168.0.1)

Stream framing: each connection begins with the parameter sets (two units of kind 0 whose
payloads are an SPS and a PPS), then units whose first is an I-frame; a unit is a 5-byte
header (0, 0, kind | length bits 16-18, length bits 8-15, length bits 0-7; kind 0x08
I-frame, 0x00 P-frame or parameter sets, 0x10 audio) and its payload. Datagram framing:
each datagram starts with a head byte (0x80 first of a unit, 0x40 last, a 6-bit counter);
the first also carries bytes 1-3 of a 4-byte frame header, then payload.

Each connection's video is rebuilt as Annex-B H.264 (conn<N>.h264) and its audio as ADTS
AAC (conn<N>.aac) under --out; a JSON report (--report) lists per connection the units, the
framing errors found and, with --decode, what ffprobe decodes from the two files.

Options: --connections N (serve N connections in turn, default 1), --max-units N (close a
connection after N units), --max-frames N (close a connection after N I- and P-frames),
--rate B (read at most B bytes per second until SIGUSR1), --seconds S (stop after S
seconds, or at SIGTERM; a UDP receiver first takes the datagrams already delivered),
--ready FILE (created once listening).
"""
import argparse
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time

KINDS = {0x00: "P", 0x08: "I", 0x10: "audio"}
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)  # Linux's, where Python lacks it
FULL_SPEED = False  # set by SIGUSR1: --rate no longer applies


def full_speed(*_):
    global FULL_SPEED
    FULL_SPEED = True


class Deadline:
    """When the receiver stops: after --seconds, or at once on SIGTERM (the report is
    still written)."""

    def __init__(self, seconds):
        self.end = time.monotonic() + seconds
        signal.signal(signal.SIGTERM, self.stop)

    def stop(self, *_):
        self.end = 0

    def left(self):
        return self.end - time.monotonic()

    def passed(self):
        return self.left() <= 0


class Connection:
    """What one connection delivered, checked as it arrives."""

    def __init__(self, index, out, stream_framing):
        self.index = index
        self.stream_framing = stream_framing
        self.units = {"I": 0, "P": 0, "audio": 0, "sets": 0}
        self.bytes = 0
        self.errors = []
        self.started = False  # first I-frame seen
        self.sets_seen = 0
        self.order = []  # the first kinds, for the report
        self.datagrams = []  # sizes of the datagrams (UDP)
        self.h264_path = os.path.join(out, "conn%d.h264" % index)
        self.aac_path = os.path.join(out, "conn%d.aac" % index)
        self.h264 = open(self.h264_path, "wb")
        self.aac = open(self.aac_path, "wb")

    def note(self, what):
        if len(self.order) < 12:
            self.order.append(what)

    def error(self, text):
        if len(self.errors) < 20:
            self.errors.append(text)

    def frames(self):
        return self.units["I"] + self.units["P"]

    def unit(self, kind, payload):
        self.bytes += len(payload)
        if kind not in KINDS:
            self.error("unknown kind 0x%02x" % kind)
            return
        if self.stream_framing and self.sets_seen < 2:
            # The parameter-set record comes first: an SPS, then a PPS.
            want = 7 if self.sets_seen == 0 else 8
            if kind != 0x00 or not payload or (payload[0] & 0x1F) != want:
                self.error("unit %d before the parameter sets" % sum(self.units.values()))
                return
            self.sets_seen += 1
            self.units["sets"] += 1
            self.note("SPS" if want == 7 else "PPS")
            self.h264.write(b"\0\0\0\1" + payload)
            return
        if not self.started and kind != 0x08:
            self.error("a %s unit before the first I-frame" % KINDS[kind])
            return
        if kind == 0x08:
            self.started = True
        self.note(KINDS[kind])
        if kind == 0x10:
            if len(payload) < 7 or payload[0] != 0xFF or (payload[1] & 0xF0) != 0xF0:
                self.error("audio unit without an ADTS header")
            self.units["audio"] += 1
            self.aac.write(payload)
        else:
            self.units[KINDS[kind]] += 1
            self.h264.write(b"\0\0\0\1" + payload)

    def close(self):
        self.h264.close()
        self.aac.close()

    def report(self, decode):
        r = {"units": self.units, "bytes": self.bytes, "errors": self.errors,
             "first": self.order, "h264": self.h264_path, "aac": self.aac_path}
        if self.datagrams:
            r["datagram_max_first"] = max(self.datagrams[:20])
            r["datagram_max_last"] = max(self.datagrams[-20:])
        if decode:
            r["video"] = probe(self.h264_path, "v:0", ["width", "height", "codec_name",
                                                       "nb_read_frames"], count=True)
            r["audio"] = probe(self.aac_path, "a:0", ["codec_name", "sample_rate", "channels",
                                                      "profile"])
        return r


def probe(path, stream, fields, count=False):
    if os.path.getsize(path) == 0:
        return {}
    cmd = ["ffprobe", "-v", "error", "-select_streams", stream]
    if count:
        cmd.append("-count_frames")
    cmd += ["-show_entries", "stream=" + ",".join(fields), "-of", "json", path]
    res = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    streams = json.loads(res.stdout or "{}").get("streams", [])
    out = streams[0] if streams else {}
    if res.stderr.strip():
        out["stderr"] = res.stderr.strip().splitlines()[:5]
    return out


class Reader:
    """Reads a stream connection, optionally at a limited rate."""

    def __init__(self, sock, rate, deadline):
        self.sock = sock
        self.rate = rate
        self.deadline = deadline
        self.buf = b""
        self.taken = 0
        self.t0 = time.monotonic()

    def need(self, n):
        while len(self.buf) < n:
            if self.deadline.passed():
                return None
            if self.rate and not FULL_SPEED:
                allowed = self.rate * (time.monotonic() - self.t0) - self.taken
                if allowed < 1:
                    time.sleep(0.005)
                    continue
                want = int(min(allowed, 4096))
            else:
                want = 65536
            self.sock.settimeout(max(0.05, min(0.2, self.deadline.left())))
            try:
                data = self.sock.recv(want)
            except socket.timeout:
                continue
            except OSError:
                return None
            if not data:
                return None
            self.taken += len(data)
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


def wanted(conn, n, args):
    """True while the connection is to be read on after its n units."""
    return ((args.max_units == 0 or n < args.max_units) and
            (args.max_frames == 0 or conn.frames() < args.max_frames))


def serve_stream(sock, conn, args, deadline):
    reader = Reader(sock, args.rate, deadline)
    n = 0
    while wanted(conn, n, args):
        head = reader.need(5)
        if head is None:
            return
        if head[0] != 0 or head[1] != 0 or head[2] & ~0x1F & 0xFF:
            conn.error("bad frame header %s" % head.hex())
            return
        kind = head[2] & 0x18
        if kind == 0x18:
            conn.error("audio and I-frame bits together")
            return
        length = ((head[2] & 7) << 16) | (head[3] << 8) | head[4]
        payload = reader.need(length)
        if payload is None:
            return
        conn.unit(kind, payload)
        n += 1


def serve_udp(sock, conn, args, deadline):
    unit = None
    expect_len = 0
    kind = 0
    last_counter = None
    step = None
    n = 0
    while wanted(conn, n, args):
        # Once stopped, the datagrams already delivered are still taken, then it ends.
        stopped = deadline.passed()
        sock.settimeout(0 if stopped else max(0.05, min(0.2, deadline.left())))
        try:
            dgram = sock.recv(65536)
        except (socket.timeout, BlockingIOError):
            if stopped:
                return
            continue
        if not dgram:
            continue
        if len(conn.datagrams) < 1000000:
            conn.datagrams.append(len(dgram))
        head = dgram[0]
        counter = head & 0x3F
        if head & 0x80:
            if unit is not None:
                conn.error("a unit was cut (%d of %d bytes)" % (len(unit), expect_len))
            if len(dgram) < 4 or counter != 0:
                conn.error("bad first datagram head %02x" % head)
                unit = None
                continue
            kind = dgram[1] & 0x18
            expect_len = ((dgram[1] & 7) << 16) | (dgram[2] << 8) | dgram[3]
            unit = bytearray(dgram[4:])
            last_counter, step = 0, None
        elif unit is None:
            continue  # joined in the middle of a unit
        else:
            d = (counter - last_counter) & 0x3F
            if step is None and d in (1, 2):
                step = d
            if d != step:
                conn.error("datagram counter %d after %d" % (counter, last_counter))
            last_counter = counter
            unit += dgram[1:]
        if head & 0x40:
            if len(unit) != expect_len:
                conn.error("unit of %d bytes, header said %d" % (len(unit), expect_len))
            conn.unit(kind, bytes(unit))
            unit = None
            n += 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("transport", choices=["zorn", "tcp-listen", "tcp-connect", "udp"])
    ap.add_argument("where")
    ap.add_argument("group", nargs="?")
    ap.add_argument("--out", default=".")
    ap.add_argument("--report")
    ap.add_argument("--ready")
    ap.add_argument("--decode", action="store_true")
    ap.add_argument("--connections", type=int, default=1)
    ap.add_argument("--max-units", type=int, default=0)
    ap.add_argument("--max-frames", type=int, default=0)
    ap.add_argument("--rate", type=int, default=0)
    ap.add_argument("--seconds", type=float, default=30.0)
    args = ap.parse_args()
    deadline = Deadline(args.seconds)
    signal.signal(signal.SIGUSR1, full_speed)
    os.makedirs(args.out, exist_ok=True)

    if args.transport == "udp":
        lsock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Seconds of the stream, so a receiver held up by a busy machine loses no datagram
        # (beyond the system's limit only as root).
        try:
            lsock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
        except OSError:
            lsock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        lsock.bind(("0.0.0.0", int(args.where)))
        if args.group:
            mreq = struct.pack("4s4s", socket.inet_aton(args.group), socket.inet_aton("192.168.0.1"))
            lsock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    elif args.transport == "zorn":
        if os.path.exists(args.where):
            os.unlink(args.where)
        lsock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        lsock.bind(args.where)
        lsock.listen(4)
    elif args.transport == "tcp-listen":
        lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        lsock.bind(("127.0.0.1", int(args.where)))
        lsock.listen(4)
    else:
        lsock = None
    if args.rate and lsock is not None and args.transport != "udp":
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    if args.ready:
        open(args.ready, "w").close()

    conns = []
    for index in range(args.connections):
        if deadline.passed():
            break
        if args.transport == "udp":
            conn = Connection(index, args.out, stream_framing=False)
            serve_udp(lsock, conn, args, deadline)
        else:
            sock = None
            while sock is None and not deadline.passed():
                if lsock is None:
                    try:
                        sock = socket.create_connection(("127.0.0.1", int(args.where)), timeout=1)
                    except OSError:
                        time.sleep(0.05)
                else:
                    lsock.settimeout(0.2)
                    try:
                        sock, _ = lsock.accept()
                    except socket.timeout:
                        pass
            if sock is None:
                break
            if args.rate:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            conn = Connection(index, args.out, stream_framing=True)
            serve_stream(sock, conn, args, deadline)
            sock.close()
        conn.close()
        conns.append(conn)
    report = {"connections": [c.report(args.decode) for c in conns]}
    text = json.dumps(report, indent=1)
    if args.report:
        with open(args.report + ".tmp", "w") as f:
            f.write(text)
        os.rename(args.report + ".tmp", args.report)
    else:
        print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
