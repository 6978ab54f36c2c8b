#!/usr/bin/python3
"""The appliance's side of Airloader's five ports, for tests.

Records what it receives as JSON lines (--record) and misbehaves on request. Behaviours
given as comma lists apply to successive connections; the last one repeats.

  --upgrade   per connection on 35487: ok | reply:TEXT | split | late:MS | silent | close |
              close-after:N (close after N file bytes) | noaccept (listener whose queue is
              full, so connects hang) | refuse (no listener)   [ok]
  --status    on 25403: list (send the voices, close) | split (in pieces, close) |
              silent (send the voices, stay open) | refuse (no listener)   [list]
  --voices    the voice list text (escapes like \\x00 allowed)
  --percent   on 25405: accept:N (stop listening after N connections) | refuse   [accept:-1]
  --zip       on 25406: ok | never (never signal) | close (close without a signal) | refuse
  --pack      per connection on 25404: ok | close-after:N | refuse   [ok]
  --truncate  AFTER:SIZE:PATH: once AFTER bytes of an upgrade or a pack have arrived, cut
              the file PATH to SIZE bytes (a file cut while the program sends it); the
              listeners then take small receive buffers
"""
import argparse
import hashlib
import json
import os
import socket
import sys
import threading
import time

PORT_UPGRADE, PORT_STATUS, PORT_FILE, PORT_PERCENT, PORT_ZIP = 35487, 25403, 25404, 25405, 25406


class Recorder:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.out = open(path, "a", buffering=1) if path else sys.stdout
        self.start = time.monotonic()

    def __call__(self, event, **fields):
        fields["ev"] = event
        fields["t"] = round(time.monotonic() - self.start, 3)
        with self.lock:
            self.out.write(json.dumps(fields) + "\n")
            self.out.flush()


class Sequence:
    """Behaviours for successive connections; the last one repeats."""

    def __init__(self, text):
        self.items = text.split(",") if text else ["ok"]
        self.index = 0
        self.lock = threading.Lock()

    def next(self):
        with self.lock:
            item = self.items[min(self.index, len(self.items) - 1)]
            self.index += 1
            return item


def arg_of(mode, default=0):
    return int(mode.split(":", 1)[1]) if ":" in mode else default


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            break
        data += piece
    return data


def read_all(conn, limit=None, arrived=None):
    """Bytes until the peer closes (or limit bytes); also the reads' sizes. arrived(count)
    is called after each read."""
    data = bytearray()
    sizes = []
    while limit is None or len(data) < limit:
        want = 65536 if limit is None else min(65536, limit - len(data))
        try:
            piece = conn.recv(want)
        except ConnectionError:
            break
        if not piece:
            break
        data += piece
        sizes.append(len(piece))
        if arrived:
            arrived(len(data))
    return bytes(data), sizes


def listener(host, port, backlog=16, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if rcvbuf:
        # Set before listen, so the accepted connections keep it (no growing window).
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((host, port))
    s.listen(backlog)
    return s


def serve(sock, handler, record, port, limit=-1):
    count = 0
    while limit < 0 or count < limit:
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        count += 1
        record("accept", port=port, n=count)
        threading.Thread(target=handler, args=(conn, count), daemon=True).start()
    sock.close()
    record("stop-listening", port=port)


class Appliance:
    def __init__(self, args, record):
        self.args = args
        self.record = record
        self.upgrade = Sequence(args.upgrade)
        self.pack = Sequence(args.pack)
        self.zip_lock = threading.Lock()
        self.zip_waiting = []  # unzip connections waiting for their pack, oldest first
        self.cut = None
        if args.truncate:
            after, size, path = args.truncate.split(":", 2)
            self.cut = (int(after), int(size), path)

    def arrived(self, count):
        """Cuts the file of --truncate once enough of it has arrived (before reading on)."""
        if self.cut and count >= self.cut[0]:
            after, size, path = self.cut
            self.cut = None
            os.truncate(path, size)
            self.record("truncated", at=count, size=size)

    def on_upgrade(self, conn, n):
        mode = self.upgrade.next()
        rec = self.record
        with conn:
            header = read_exact(conn, 32)
            rec("upgrade-header", hex=header.hex(), mode=mode)
            if len(header) < 32:
                return
            length = int.from_bytes(header[10:18], "little")
            if mode == "silent":
                data, _ = read_all(conn)
                rec("upgrade-closed", length=len(data))
                return
            if mode == "close":
                rec("upgrade-closed", length=0)
                return
            if mode.startswith("reply:"):
                conn.sendall(mode[6:].encode("latin-1"))
            elif mode == "split":
                # The rest only once the program has closed on its one read of "ST", so that
                # a late read cannot find both pieces. A program still waiting for more gets
                # it after a while, and its upload goes on where it should have stopped.
                conn.sendall(b"ST")
                conn.settimeout(60)
                try:
                    conn.recv(1, socket.MSG_PEEK)
                except (socket.timeout, ConnectionError):
                    pass
                conn.settimeout(None)
                try:
                    conn.sendall(b"ART")
                except ConnectionError:
                    pass
            elif mode.startswith("late:"):
                time.sleep(arg_of(mode) / 1000.0)
                conn.sendall(b"START")
            else:
                conn.sendall(b"START")
            limit = arg_of(mode) if mode.startswith("close-after:") else None
            data, sizes = read_all(conn, limit, self.arrived)
            if limit is not None:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
            rec("upgrade-data", length=len(data), announced=length,
                sha256=hashlib.sha256(data).hexdigest(), largest=max(sizes or [0]))

    def on_status(self, conn, n):
        mode = self.args.status
        voices = self.args.voices.encode("latin-1").decode("unicode_escape").encode("latin-1")
        with conn:
            if mode == "split":
                for i in range(0, len(voices), 7):
                    conn.sendall(voices[i:i + 7])
                    time.sleep(0.05)
            else:
                conn.sendall(voices)
            self.record("status-sent", length=len(voices))
            if mode == "silent":
                data, _ = read_all(conn)
            self.record("status-closed")

    def on_percent(self, conn, n):
        with conn:
            data, _ = read_all(conn)
        self.record("percent-closed", n=n, bytes=list(data))

    def on_zip(self, conn, n):
        with self.zip_lock:
            self.zip_waiting.append((conn, n))
        try:
            while conn.recv(100):
                pass
        except OSError:
            pass
        with self.zip_lock:
            if (conn, n) in self.zip_waiting:
                self.zip_waiting.remove((conn, n))
        self.record("zip-closed", n=n)
        conn.close()

    def signal_unzip(self):
        """The pack arrived: unpack and tell the oldest waiting unzip channel."""
        with self.zip_lock:
            if not self.zip_waiting:
                return
            conn, n = self.zip_waiting.pop(0)
        mode = self.args.zip
        try:
            if mode == "ok":
                time.sleep(0.2)
                conn.sendall(b"unzip done")
                self.record("unzip-signal", n=n)
            elif mode == "close":
                conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def on_pack(self, conn, n):
        mode = self.pack.next()
        limit = arg_of(mode) if mode.startswith("close-after:") else None
        data, _ = read_all(conn, limit, self.arrived)
        if limit is not None:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
        conn.close()
        self.record("pack-closed", n=n, length=len(data), sha256=hashlib.sha256(data).hexdigest(),
                    mode=mode)
        if limit is None:
            threading.Thread(target=self.signal_unzip, daemon=True).start()


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="192.168.0.1")
    p.add_argument("--record")
    p.add_argument("--ready")
    p.add_argument("--upgrade", default="ok")
    p.add_argument("--status", default="list")
    p.add_argument("--voices", default="")
    p.add_argument("--percent", default="accept:-1")
    p.add_argument("--zip", default="ok")
    p.add_argument("--pack", default="ok")
    p.add_argument("--truncate")
    args = p.parse_args()
    record = Recorder(args.record)
    app = Appliance(args, record)
    threads = []

    # A file cut while it is sent: with small receive buffers, what the program has read of
    # the file stays within a few buffers of what has arrived here, whatever the load.
    rcvbuf = 4096 if args.truncate else None

    def start(port, handler, limit=-1, backlog=16):
        s = listener(args.host, port, backlog, rcvbuf)
        threads.append(threading.Thread(target=serve, args=(s, handler, record, port, limit),
                                        daemon=True))
        return s

    if args.upgrade == "refuse":
        pass
    elif args.upgrade == "noaccept":
        # A listener whose accept queue one connection of our own fills: later connects hang.
        s = listener(args.host, PORT_UPGRADE, 0)
        filler = socket.create_connection((args.host, PORT_UPGRADE))
        time.sleep(0.1)
        threads.append(threading.Thread(target=lambda: (time.sleep(3600), filler), daemon=True))
        _ = s
    else:
        start(PORT_UPGRADE, app.on_upgrade)
    if args.status != "refuse":
        start(PORT_STATUS, app.on_status)
    if args.percent != "refuse":
        start(PORT_PERCENT, app.on_percent, arg_of(args.percent, -1))
    if args.zip != "refuse":
        start(PORT_ZIP, app.on_zip)
    if args.pack != "refuse":
        start(PORT_FILE, app.on_pack)
    for t in threads:
        t.start()
    record("ready")
    if args.ready:
        open(args.ready, "w").close()
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
