#!/usr/bin/python3
"""End-to-end runs of Airloader against the simulated appliance service.

Each scenario runs in a network namespace of its own whose loopback holds the appliance's
address 192.168.0.1, so the program keeps its built-in address and parallel runs do not
share ports. Usage: airloader_e2e.py SCENARIO (needs root for `ip netns`).
"""
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "appliance_sim.py")
ADDRESS = "192.168.0.1"
STATUS, LIST, PROGRESS = 1005, 1009, 1002
# How long a wait for what the program or the appliance does at once may last: a hang guard
# only, generous for a loaded machine and the sanitizers, never what a scenario checks.
HANG = 60
# The program's guard on a blocking call, and what a time it shows or keeps may take beyond
# the wait it stands for: the program's answer to the command that started it (the machine's
# pace at that moment) and 3 s more, less than one more guard.
GUARD = 5.0
SLACK = 3.0
COUNTRIES = ["Arabic", "AustralianEnglish", "BelgianDutch", "Brazilian", "British",
             "CanadianFrench", "Catalan", "Czech", "Danish", "Finnish", "French", "German",
             "Greek", "IndianEnglish", "Italian", "MandarinChinese", "Norwegian", "Polish",
             "Portuguese", "Russian", "Spanish", "Swedish", "Turkish", "USEnglish", "USSpanish"]


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def sh(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def payload(size, seed):
    return random.Random(seed).randbytes(size)


def upgrade_file(size, edition=b"ADV", codes=(b"C1", b"C2", b"C3"), code4=b"K44", maker=b"VURM"):
    trailer = (maker + b"\0QUIB_" + edition + b"\0\0\0" + b"".join(codes) + b"\0" + code4 +
               b"\0\0\0\0")
    assert len(trailer) == 30
    return payload(size - 30, size) + trailer


def upgrade_header(size, edition_code, codes=(b"C1", b"C2", b"C3")):
    return (b"VURM" + b"QUIB" + b"\0\0" + size.to_bytes(8, "little") + b"\0\x01\0" +
            bytes([edition_code]) + b"\0\x02" + b"".join(codes) + b"\xff\xff")


class Run:
    """One namespace with the simulated appliance and one Airloader, driven line by line."""

    def __init__(self, name, sim_args=(), env=None, sysctls=()):
        self.ns = "air-%s-%d" % (name, os.getpid())
        self.sysctls = list(sysctls)
        self.dir = tempfile.mkdtemp(prefix="airloader-")
        self.record = os.path.join(self.dir, "record.jsonl")
        self.sim_args = list(sim_args)
        self.env = dict(os.environ, **(env or {}))
        self.lines = []  # (monotonic time, text)
        self.cond = threading.Condition()
        self.cursor = 0
        self.replies = 0
        self.ended = False
        self.sim = self.app = None
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.work)

    def __enter__(self):
        sh("ip", "netns", "add", self.ns)
        try:
            sh("ip", "netns", "exec", self.ns, "ip", "link", "set", "lo", "up")
            sh("ip", "netns", "exec", self.ns, "ip", "addr", "add", ADDRESS + "/32", "dev", "lo")
            for setting in self.sysctls:
                sh("ip", "netns", "exec", self.ns, "sysctl", "-qw", setting)
            ready = os.path.join(self.dir, "ready")
            self.sim = subprocess.Popen(
                ["ip", "netns", "exec", self.ns, "/usr/bin/python3", SIM, "--host", ADDRESS,
                 "--record", self.record, "--ready", ready] + self.sim_args)
            deadline = time.monotonic() + HANG
            while not os.path.exists(ready):
                check(time.monotonic() < deadline and self.sim.poll() is None, "sim did not start")
                time.sleep(0.05)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def start(self, wrap=(), stderr=None):
        """Starts the program, under the command `wrap` when given (strace), its standard
        error into the file `stderr` when given."""
        binary = os.path.join(os.environ["VEXA_BIN"], "Airloader")
        self.app = subprocess.Popen(["ip", "netns", "exec", self.ns] + list(wrap) + [binary],
                                    cwd=self.work,
                                    env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=stderr, text=True, encoding="latin-1")
        threading.Thread(target=self._reader, daemon=True).start()
        self.wait_line(r"^DIALOG 102$")

    def _reader(self):
        for line in self.app.stdout:
            with self.cond:
                self.lines.append((time.monotonic(), line.rstrip("\n")))
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def output_read(self, timeout=HANG):
        """Waits until every line the program wrote has been read (it has ended)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not self.ended:
                left = deadline - time.monotonic()
                check(left > 0, "the program's output did not end")
                self.cond.wait(left)

    def __exit__(self, *exc):
        for p in (self.app, self.sim):
            if p and p.poll() is None:
                p.kill()
                p.wait()
        subprocess.run(["ip", "netns", "del", self.ns], stderr=subprocess.DEVNULL)
        if exc and exc[0] is not None:
            sys.stderr.write("--- Airloader output ---\n")
            for _, line in self.lines[-80:]:
                sys.stderr.write(line[:300] + "\n")
            sys.stderr.write("--- appliance record ---\n")
            for e in self.events():
                sys.stderr.write(json.dumps(e)[:300] + "\n")
        shutil.rmtree(self.dir, ignore_errors=True)

    def send(self, command):
        self.app.stdin.write(command + "\n")
        self.app.stdin.flush()

    def wait_line(self, pattern, timeout=HANG, advance=True, cursor="cursor"):
        """The first output line from the cursor on that matches; moves the cursor past it.
        Answers to commands have a cursor of their own, as they may come after the trace
        lines that the command caused."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(getattr(self, cursor), len(self.lines)):
                    m = regex.search(self.lines[i][1])
                    if m:
                        if advance:
                            setattr(self, cursor, i + 1)
                        return self.lines[i][0], m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("no line matching %r within %ss" % (pattern, timeout))
                self.cond.wait(left)

    def command(self, command, expect="OK"):
        self.send(command)
        word = command.split()[0]
        _, m = self.wait_line(r"^(OK|ERR) %s\b(.*)$" % word, cursor="replies")
        check(m.group(1) == expect, "%s answered %s%s" % (command, m.group(1), m.group(2)))
        return m.group(2).strip()

    def timed(self, command):
        """Sends a command that starts something; returns when it was sent and how long the
        program took to answer it."""
        sent = time.monotonic()
        self.command(command)
        return sent, time.monotonic() - sent

    def answer_time(self):
        """How long the program takes to answer a dump now."""
        sent = time.monotonic()
        self.dump()
        return time.monotonic() - sent

    def dump(self):
        self.send("dump")
        _, m = self.wait_line(r"^DUMP (.*)$", cursor="replies")
        return json.loads(m.group(1))

    def box(self, timeout=HANG):
        t, m = self.wait_line(r"^MSGBOX (.*)$", timeout)
        return t, json.loads(m.group(1))

    def text(self, control=STATUS, timeout=HANG):
        t, m = self.wait_line(r"^TEXT %d (.*)$" % control, timeout)
        return t, json.loads(m.group(1))

    def all_lines(self, pattern):
        regex = re.compile(pattern)
        with self.cond:
            return [(t, m) for t, line in self.lines for m in [regex.search(line)] if m]

    def events(self, kind=None):
        try:
            with open(self.record) as f:
                evs = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [e for e in evs if kind is None or e["ev"] == kind]

    def wait_event(self, kind, count=1, timeout=HANG):
        deadline = time.monotonic() + timeout
        while True:
            evs = self.events(kind)
            if len(evs) >= count:
                return evs
            check(time.monotonic() < deadline, "no %d %s events within %ss" % (count, kind, timeout))
            time.sleep(0.05)

    def exit_code(self, timeout=HANG):
        try:
            return self.app.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("Airloader did not end")

    def put(self, name, data):
        path = os.path.join(self.work, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.app.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cells(state):
    rows = state["dialogs"][0]["controls"][5]["rows"]
    return [r["cells"][1] for r in rows]


# --- scenarios -------------------------------------------------------------------------------

def scenario_dialog():
    with Run("dialog", ["--status", "refuse"]) as r:
        r.start()
        state = r.dump()
        check(state["commonControls"] == 255, "common controls 0xFF")
        dlg = state["dialogs"][0]
        check((dlg["id"], dlg["caption"], dlg["font"], dlg["size"]) ==
              (102, "Airloader", ["MS Shell Dlg", 8], [616, 410]), "dialog template")
        check(dlg["iconBig"] and dlg["iconSmall"], "icons set")
        ctl = {c["id"]: c for c in dlg["controls"]}
        check([c["id"] for c in dlg["controls"]] == [1000, 1001, 1002, 1005, 1004, 1009],
              "tab order")
        expect = {1000: ("Upload file", [7, 7, 315, 79], 1, ["Tahoma", 500]),
                  1001: ("Exit", [7, 324, 315, 79], 1, ["Tahoma", 500]),
                  1002: ("", [7, 248, 315, 79], 1, ["", 0]),
                  1005: ("", [7, 172, 313, 69], 1, ["Tahoma", 250]),
                  1004: ("Upload TTS", [7, 90, 315, 79], 0, ["Tahoma", 500]),
                  1009: ("", [324, 7, 285, 396], 1, ["Tahoma", 150])}
        for cid, (text, rect, visible, font) in expect.items():
            c = ctl[cid]
            check((c["text"], c["rect"], c["visible"], c["font"]) == (text, rect, visible, font),
                  "control %d: %r" % (cid, c))
        check(ctl[1002]["range"] == [0, 100] and ctl[1002]["pos"] == 0, "progress range")
        lst = ctl[1009]
        check(lst["columns"] == [["Country", 2, 200], ["status", 2, 200]], "columns")
        check([row["cells"] for row in lst["rows"]] == [[c, ""] for c in COUNTRIES], "rows")
        check(not any(row["selected"] or row["focused"] for row in lst["rows"]), "no selection")
        tip = state["tooltips"][0]
        check(tip["tools"] == [[1000, "button1"], [1001, "button2"]], "tooltip tools")
        check((tip["background"], tip["textColor"]) == (0, 0xFFFFFF), "tooltip colours")
        check(state["messageBoxes"] == [], "no message box at start")

        # A refusing appliance is retried, but not in a busy loop.
        cpu0 = r.cpu_seconds()
        time.sleep(3)
        check(r.cpu_seconds() - cpu0 < 0.5, "status retries must not spin")

        check(r.command("click 1004", "ERR") == "not visible", "hidden button cannot be clicked")
        r.command("command 1004")
        check(r.box()[1] == "No one selected", "no selection")
        r.wait_line(r"^ENABLE 1009 1$")
        r.command("click 1000")
        check(r.box()[1] == "Can't access to upgrade file. Please check the upgrade file",
              "no upgrade file")
        state = r.dump()
        check(state["dialogs"][0]["controls"][5]["enabled"] == 1, "list enabled again")
        check(state["tooltips"][0]["relayed"] > 0, "messages relayed to the tooltip")
        r.command("escape")
        check(r.exit_code() == 0, "Esc ends the program")


def scenario_status_list():
    voices = r" Nizar Leila Lisa Julia Marcia Lucy Peter Heather Ryan Rosa\x00Rodrigo Ipek"
    with Run("status", ["--status", "split", "--voices", voices]) as r:
        r.start()
        for _ in range(4):
            r.wait_line(r'^CELL 1009 \d+ 1 "Installed"$')
        r.wait_event("status-closed")
        time.sleep(0.5)
        got = cells(r.dump())
        want = ["Installed" if i in (0, 3, 4, 23) else "" for i in range(25)]
        check(got == want, "installed rows %r" % got)


def scenario_status_silent():
    with Run("silent", ["--status", "silent", "--voices", " Ipek"]) as r:
        started = time.monotonic()  # the list cannot be sent before the program runs
        r.start()
        r.wait_event("status-sent")
        t, _ = r.wait_line(r'^CELL 1009 22 1 "Installed"$')
        check(t - started >= GUARD - 0.2, "the list is read until 5 s of silence (%.2f)" % (
            t - started))


def scenario_upgrade_ok():
    with Run("upok", ["--status", "refuse"]) as r:
        data = upgrade_file(2500, edition=b"ADV")
        r.put("TR260K_9.bin", upgrade_file(100, edition=b"pro"))
        r.put("TR260K_10.bin", data)
        os.mkdir(os.path.join(r.work, "TR260K_99.bin"))
        r.start()
        r.command("click 1000")
        _, text = r.text()
        check(text == "Uploading file is finished successfully", "final text %r" % text)
        header = r.wait_event("upgrade-header")[0]
        check(header["hex"] == upgrade_header(2500, 2).hex(), "header %s" % header["hex"])
        up = r.wait_event("upgrade-data")[0]
        check(up["length"] == 2500 and up["sha256"] == hashlib.sha256(data).hexdigest(),
              "file bytes")
        steps = [int(m.group(1)) for _, m in r.all_lines(r"^POS 1002 (\d+)$")]
        check(steps == [40, 81, 100], "progress %r" % steps)
        check(r.dump()["messageBoxes"] == [], "no message box")


def scenario_upgrade_replies():
    cases = [("reply:STARTING", True), ("reply:start", False), ("reply:STAR", False),
             ("split", False), ("late:1000", True), ("close", False)]
    with Run("replies", ["--status", "refuse", "--upgrade", ",".join(c for c, _ in cases)]) as r:
        r.put("TR260K_1.bin", upgrade_file(3000, edition=b"std"))
        r.start()
        busy = r'^MSGBOX "already uploading\.\.\."$'
        for n, (mode, ok) in enumerate(cases, 1):
            pattern = (r'^TEXT 1005 "Uploading file is finished successfully"$' if ok
                       else r'^MSGBOX "Wrong upgrade file!"$')
            # The last upload's thread ends a moment after its text or box: a click before
            # that is refused as a second upload, and is given again.
            while True:
                r.command("click 1000")
                _, m = r.wait_line(busy + "|" + pattern)
                if not re.match(busy, m.group(0)):
                    break
                time.sleep(0.05)
            r.wait_event("upgrade-header", n)
            if ok:
                r.wait_event("upgrade-data", sum(1 for _, good in cases[:n] if good))
        header = r.events("upgrade-header")[0]["hex"]
        check(header == upgrade_header(3000, 0xFF).hex(), "edition std gives 0xFF")
        check(len(r.events("upgrade-header")) == len(cases), "one connection per click")


def scenario_upgrade_files():
    with Run("files", ["--status", "refuse", "--upgrade", "late:1500"]) as r:
        r.start()
        access = "Can't access to upgrade file. Please check the upgrade file"
        r.command("click 1000")
        check(r.box()[1] == access, "no file: TR260K_0.bin is tried")
        r.put("TR260K_007.bin", upgrade_file(100))
        r.command("click 1000")
        check(r.box()[1] == access, "TR260K_007.bin opens TR260K_7.bin")
        os.remove(os.path.join(r.work, "TR260K_007.bin"))
        r.put("TR260K_3.bin", upgrade_file(100)[:29])
        r.command("click 1000")
        check(r.box()[1] == "Wrong upgrade file.", "29 bytes")
        r.put("TR260K_3.bin", upgrade_file(100, maker=b"VURN"))
        r.command("click 1000")
        check(r.box()[1] == "Wrong upgrade file.", "bad maker word")
        r.put("TR260K_99999999999.bin", upgrade_file(100))  # does not fit: not counted
        r.put("TR260K_3.bin", upgrade_file(5000, edition=b"Pro"))
        r.command("click 1000")
        r.wait_event("upgrade-header")
        r.command("click 1000")
        check(r.box()[1] == "already uploading...", "second upgrade refused")
        r.command("command 1004")
        check(r.box()[1] == "Already uploading", "voice packs refused during an upgrade")
        r.text()
        check(r.events("upgrade-header")[0]["hex"] == upgrade_header(5000, 1).hex(), "Pro is 1")
        check(r.wait_event("upgrade-data")[0]["length"] == 5000, "TR260K_3.bin sent")


# How many times a scenario whose check bounds a time from above runs before it fails.
TRIES = 3


def in_time(what, attempt):
    """Runs attempt() until it is in time, up to TRIES times: it returns None when what it
    timed kept its bound, else how late it was. A burst of other work can stall the program
    once; a wait that runs too long, or one sat out where none belongs, is late every
    time."""
    late = []
    for _ in range(TRIES):
        got = attempt()
        if got is None:
            return
        late.append(got)
    raise Failure("%s late every time: %s" % (what, "; ".join(late)))


def upgrade_fails(name, mode, text, guards):
    """One upgrade against an appliance in the given mode ends with the box text after
    `guards` of the program's 5 s guards (0 or 1) from the click: no sooner, and no later
    than the program's answer to the click and SLACK more (in_time)."""
    def attempt():
        with Run(name, ["--status", "refuse", "--upgrade", mode]) as r:
            r.put("TR260K_1.bin", upgrade_file(100))
            r.start()
            t0, answer = r.timed("click 1000")
            t, got = r.box()
            check(got == text, got)
            took = t - t0
            check(took >= guards * GUARD - 0.3, "%s after %.2f s" % (text, took))
            if took <= guards * GUARD + answer + SLACK:
                return None
            return "after %.2f s (the click answered in %.2f s)" % (took, answer)
    in_time(text, attempt)


def scenario_upgrade_refused():
    # Refused at once: another error than the time-out.
    upgrade_fails("refused", "refuse", "Can't connect to server. #2", 0)


def scenario_upgrade_silent():
    upgrade_fails("upsilent", "silent", "Can't upload file. 1", 1)


def scenario_upgrade_connect_timeout():
    upgrade_fails("upconn", "noaccept", "Can't connect to server. #2", 1)


def scenario_upgrade_lost():
    with Run("uplost", ["--status", "refuse", "--upgrade", "close-after:20000"]) as r:
        r.put("TR260K_1.bin", upgrade_file(4 << 20))
        r.start()
        r.command("click 1000")
        check(r.box()[1] == "Lost connection.", "lost connection box")
        check(r.text()[1] == "Lost connection.", "lost connection text")


def scenario_exit_during_upload():
    def attempt():
        with Run("exit", ["--status", "refuse", "--upgrade", "late:10000"]) as r:
            r.put("TR260K_1.bin", upgrade_file(100))
            r.start()
            r.command("click 1000")
            r.wait_event("upgrade-header")
            # At once: sooner than a guard (5 s) or the appliance's late answer (10 s) would
            # let the upload go, allowing for the machine's pace as the program's answer
            # shows it (in_time).
            answer = r.answer_time()
            sent = time.monotonic()
            r.send("click 1001")
            check(r.exit_code() == 0, "Exit ends the program with 0")
            took = time.monotonic() - sent
            # A guard's end on the way shows its message box.
            r.output_read()
            boxed = r.all_lines(r"^MSGBOX ")
            if took <= answer + SLACK and not boxed:
                return None
            return "Exit took %.2f s (a command's answer %.2f s)%s" % (
                took, answer, ", a message box before it" if boxed else "")
    in_time("Exit during an upload", attempt)


def scenario_tts_two():
    with Run("tts2", ["--status", "refuse"]) as r:
        pack03 = payload(600000, 3)
        r.put("TTSPack/TTSPack03.bin", pack03)
        r.put("TTSPack/TTSPack25.bin", b"")
        r.start()
        r.command("select 1009 24 2")
        started, _ = r.timed("command 1004")
        r.wait_line(r"^ENABLE 1009 0$")
        packs = []
        for row, name in ((2, "BelgianDutch"), (24, "USSpanish")):
            r.wait_line(r'^TEXT 1005 "%s \\r\\nSending"$' % name)
            r.wait_line(r'^CELL 1009 %d 1 "Installing"$' % row, advance=False)
            r.wait_line(r'^TEXT 1005 "%s \\r\\nUnzipping"$' % name)
            r.wait_line(r'^CELL 1009 %d 1 "Installed"$' % row)
            r.wait_line(r'^TEXT 1005 "%s \\r\\nUnzip done"$' % name)
            _, m = r.wait_line(r'^TEXT 1005 "%s Install Complete\. \\r\\n(\d+) Minutes (\d+) '
                               r'seconds"$' % name)
            packs.append(60 * int(m.group(1)) + int(m.group(2)))
        r.wait_line(r"^ENABLE 1009 1$")
        t, m = r.wait_line(r'^TEXT 1005 "All file Complete\. \\r\\n(\d+) Minutes (\d+) seconds"$')
        total = 60 * int(m.group(1)) + int(m.group(2))
        # A pack's time is measured before its last 2 s pause: at least its 3 s of fixed
        # waits. The packs and their pauses lie within the total, which lies within what
        # passed here from the command to its line (whole seconds, rounded down).
        check(all(p >= 3 for p in packs), "pack times %s" % packs)
        check(sum(packs) + 2 * len(packs) <= total + 1, "pack times %s, total %d" % (packs,
                                                                                   total))
        check(total <= t - started + 1, "total %d s, %.1f s passed" % (total, t - started))
        connects = [int(m.group(1)) for _, m in r.all_lines(r"^CONNECT 192\.168\.0\.1 (\d+)$")]
        check(connects == [25405, 25406, 25404] * 2, "connection order %r" % connects)
        check(len(r.events("accept")) == 6, "six connections accepted")
        percents = [e["bytes"] for e in r.events("percent-closed")]
        check(percents == [[255, 43, 87, 100, 0], [255, 0]], "percent bytes %r" % percents)
        packs = r.events("pack-closed")
        check([p["length"] for p in packs] == [600000, 0], "pack lengths")
        check(packs[0]["sha256"] == hashlib.sha256(pack03).hexdigest(), "pack bytes")
        order = sorted((e["t"], e["ev"]) for e in r.events()
                       if e["ev"] in ("pack-closed", "zip-closed", "percent-closed"))
        check([ev for _, ev in order] == ["pack-closed", "zip-closed", "percent-closed"] * 2,
              "close order %r" % order)
        steps = [int(m.group(1)) for _, m in r.all_lines(r"^POS 1002 (\d+)$")]
        check(steps == [43, 87, 100, 0, 0] or steps == [43, 87, 100, 0], "progress %r" % steps)
        state = r.dump()
        got = cells(state)
        check(got == ["Installed" if i in (2, 24) else "" for i in range(25)], "cells %r" % got)
        rows = state["dialogs"][0]["controls"][5]["rows"]
        check(rows[24]["focused"] and rows[24]["selected"] and rows[2]["selected"], "selection")
        check(state["dialogs"][0]["controls"][5]["ensuredVisible"] == 24, "scrolled into view")
        check(state["focus"] == 1009 and state["messageBoxes"] == [], "focus, no boxes")


def scenario_tts_percent_order():
    # The dialog's thread is busy while the percents are posted and the last 0 is sent: the
    # 0 must still come last on the percent channel.
    with Run("ttsorder", ["--status", "refuse"]) as r:
        r.put("TTSPack/TTSPack05.bin", payload(5 * 262144, 5))
        r.start()
        r.command("select 1009 4")
        r.command("command 1004")
        r.wait_line(r'^TEXT 1005 "British \\r\\nSending"$')
        r.command("stall 1500")
        r.wait_line(r'^CELL 1009 4 1 "Installed"$')
        percents = r.wait_event("percent-closed")[0]["bytes"]
        check(percents == [255, 20, 40, 60, 80, 100, 0], "percent bytes %r" % percents)


def scenario_tts_fail_second():
    with Run("ttsfail", ["--status", "refuse", "--percent", "accept:1"]) as r:
        r.put("TTSPack/TTSPack01.bin", payload(1000, 1))
        r.put("TTSPack/TTSPack02.bin", payload(1000, 2))
        r.start()
        r.command("select 1009 0 1")
        r.command("command 1004")
        check(r.box()[1] == "Can't connect Quib PORT_PERCENT", "percent channel refused")
        r.wait_line(r"^ENABLE 1009 1$")
        r.wait_line(r'^TEXT 1005 "All file Complete\.')
        got = cells(r.dump())
        check(got == ["Installed", "Install fail"] + [""] * 23, "cells %r" % got)


def scenario_tts_transfer_fail():
    def attempt():
        with Run("ttsxfer", ["--status", "refuse", "--pack", "close-after:300000,ok"]) as r:
            r.put("TTSPack/TTSPack01.bin", payload(3 << 20, 1))
            r.start()
            r.command("select 1009 0")
            _, answer = r.timed("command 1004")
            check(r.box()[1] == "connection lost.", "pack connection lost")
            lost = r.wait_event("pack-closed")[0]["t"]
            r.wait_line(r'^CELL 1009 0 1 "Install fail"$')
            r.wait_line(r'^TEXT 1005 "All file Complete\.')
            closed = r.wait_event("percent-closed")[0]
            check(closed["bytes"][0] == 255 and 0 not in closed["bytes"][1:] and
                  100 not in closed["bytes"], "no end percent %r" % closed["bytes"])
            zip_closed = r.wait_event("zip-closed")[0]["t"]
            # Closed at once, not after a guard's wait (the appliance's times; in_time).
            if zip_closed - lost > answer + SLACK:
                return "channels closed %.2f s after the loss (a command's answer %.2f s)" % (
                    zip_closed - lost, answer)
            time.sleep(0.3)
            # A pack file that is missing fails the same way.
            r.command("select 1009 1")
            r.command("command 1004")
            check(r.box()[1] == "Can't open TTS file.", "missing pack")
            r.wait_line(r'^CELL 1009 1 1 "Install fail"$')
            r.wait_line(r'^TEXT 1005 "All file Complete\.')
            check(not r.all_lines(r'"Installed"'), "a failed pack is never shown installed")
            return None
    in_time("The channels' close after a lost pack", attempt)


def scenario_tts_unzip_never():
    def attempt():
        with Run("ttsunzip", ["--status", "refuse", "--zip", "never"],
                 env={"AIRLOADER_UNZIP_WAIT_MS": "5000"}) as r:
            r.put("TTSPack/TTSPack01.bin", payload(1000, 1))
            r.start()
            r.command("select 1009 0")
            started, answer = r.timed("command 1004")
            t0, _ = r.wait_line(r'^TEXT 1005 "Arabic \\r\\nUnzipping"$')
            t1, _ = r.wait_line(r'^CELL 1009 0 1 "Install fail"$')
            # The 5 s wait and the two 500 ms pauses after it: no sooner than that after the
            # command, and bounded after the wait began (in_time).
            check(t1 - started >= GUARD + 1 - 0.3, "unzip wait %.2f s after the command" % (
                t1 - started))
            r.wait_line(r'^TEXT 1005 "All file Complete\.')
            check(not r.all_lines(r'"Installed"'), "never shown installed")
            if t1 - t0 <= GUARD + 1 + answer + SLACK:
                return None
            return "Install fail %.2f s after Unzipping (a command's answer %.2f s)" % (
                t1 - t0, answer)
    in_time("The unzip wait", attempt)


# --- files that cannot be read whole ---------------------------------------------------------

def traced(path, inject, calls="read"):
    """The command that runs a program with strace's injection into its calls on one file
    (each thread counts its own calls on it from 1): "error=EIO:when=3" fails the third,
    "retval=0:when=3" makes it the file's end."""
    return ["strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-P",
            os.path.realpath(path), "-e", "trace=" + calls, "-e", "inject=%s:%s" % (calls, inject)]


# The leak checker of a sanitizer build cannot run under strace.
UNTRACED = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
EIO = os.strerror(5)


def needs_strace():
    if not shutil.which("strace"):
        print("needs strace: skipped")
        sys.exit(77)


def each(cases, run):
    """run(*case) for every case; the failures of all of them, if any, in one."""
    failed = []
    for case in cases:
        try:
            run(*case)
        except Failure as e:
            failed.append(str(e))
    check(not failed, "; ".join(failed))


def check_prefix(got, data, sent, what):
    """What the appliance got is exactly the first `sent` bytes of the file."""
    check((got["length"], got["sha256"]) == (sent, hashlib.sha256(data[:sent]).hexdigest()),
          "%s: the appliance got %d bytes (sha256 %s), not the file's first %d" % (
              what, got["length"], got["sha256"], sent))


def cut_run(name, file, cut):
    """A Run whose appliance cuts the work folder's `file` to `cut` bytes, when given, once
    64 KiB of it have arrived. The appliance's receive buffers and the namespace's send
    buffers are then small, so by then the program has read no more than that, a few KiB of
    buffers and the piece it is sending, far short of the cut, however slow either side is."""
    small = ["net.ipv4.tcp_wmem=4096 4096 4096"] if cut is not None else []
    r = Run(name, ["--status", "refuse"], env=UNTRACED, sysctls=small)
    if cut is not None:
        r.sim_args += ["--truncate", "65536:%d:%s" % (cut, os.path.join(r.work, file))]
    return r


def upgrade_read_fails(name, data, text, sent, wrap=lambda work: (), cut=None):
    """An upgrade of `data` whose file cannot be read whole ends with the box `text`; the
    appliance got the file's first `sent` bytes (None: no connection was made), and the
    upload is never reported done. wrap(work folder) is the command the program runs under."""
    with cut_run(name, "TR260K_1.bin", cut) as r:
        r.put("TR260K_1.bin", data)
        r.start(wrap(r.work))
        r.command("click 1000")
        got = r.box()[1]
        check(got == text, "%s: box %r" % (name, got))
        if sent is None:
            # Refused before the upload: no connection, nothing in the status text.
            r.dump()
            check(r.events("upgrade-header") == [], "%s: connected" % name)
            check(not r.all_lines(r"^TEXT 1005 "), "%s: status text set" % name)
        else:
            check(r.text()[1] == text, "%s: status text" % name)
            check_prefix(r.wait_event("upgrade-data")[0], data, sent, name)
            steps = [int(m.group(1)) for _, m in r.all_lines(r"^POS 1002 (\d+)$")]
            want = [int(n / len(data) * 100) for n in range(1024, sent + 1, 1024)]
            check(steps == want, "%s: progress %r" % (name, steps[-5:]))
        check(not r.all_lines(r"finished successfully"), "%s: reported done" % name)
        check(r.dump()["messageBoxes"] == [text], "%s: one box" % name)


def scenario_upgrade_read_fails():
    needs_strace()
    data = upgrade_file(5000)
    path = "TR260K_1.bin"
    cant = "Can't read upgrade file. %s: " % path
    # The dialog's thread reads the trailer (its first read of the file, after the length:
    # its second fstat, a newfstatat in glibc), the upload's thread the pieces of 1024 bytes.
    cases = [("trailer_eio", "read", "error=EIO:when=1", cant + EIO, None),
             ("trailer_end", "read", "retval=0:when=1", cant + "cut short at byte 4970", None),
             ("length_eio", "newfstatat", "error=EIO:when=2", cant + EIO, None),
             ("piece_eio", "read", "error=EIO:when=3", cant + EIO, 2048),
             ("piece_end", "read", "retval=0:when=3", cant + "cut short at byte 2048", 2048)]
    each(cases, lambda name, calls, inject, text, sent: upgrade_read_fails(
        name, data, text, sent, wrap=lambda work: traced(os.path.join(work, path), inject, calls)))


def scenario_upgrade_cut():
    # The piece at 2 MiB comes short: 2 MiB go out, and no byte of the short piece.
    size = (2 << 20) + 100
    upgrade_read_fails("upcut", upgrade_file(4 << 20),
                       "Can't read upgrade file. TR260K_1.bin: cut short at byte %d" % size,
                       2 << 20, cut=size)


def tts_read_fails(name, data, text, sent, wrap=lambda work: (), cut=None):
    """Pack 01 of `data` that cannot be read whole: the box `text`, the row "Install fail",
    the appliance got the pack's first `sent` bytes and no end percent."""
    with cut_run(name, "TTSPack/TTSPack01.bin", cut) as r:
        r.put("TTSPack/TTSPack01.bin", data)
        r.start(wrap(r.work))
        r.command("select 1009 0")
        r.command("command 1004")
        got = r.box()[1]
        check(got == text, "%s: box %r" % (name, got))
        r.wait_line(r'^CELL 1009 0 1 "Install fail"$')
        r.wait_line(r'^TEXT 1005 "All file Complete\.')
        check_prefix(r.wait_event("pack-closed")[0], data, sent, name)
        percents = r.wait_event("percent-closed")[0]["bytes"]
        check(percents[:1] == [255] and 0 not in percents[1:] and 100 not in percents,
              "%s: percent bytes %r" % (name, percents))
        check(not r.all_lines(r'"Installed"'), "%s: shown installed" % name)
        check(r.dump()["messageBoxes"] == [text], "%s: one box" % name)


def scenario_tts_read_fails():
    needs_strace()
    data = payload(800000, 8)
    path = "TTSPack/TTSPack01.bin"
    cant = "Can't read TTS file. ./%s: " % path
    # The transfer's thread reads the pack in pieces of 262144 bytes.
    cases = [("pack_eio", "error=EIO:when=2", cant + EIO, 262144),
             ("pack_end", "retval=0:when=3", cant + "cut short at byte 524288", 524288)]
    each(cases, lambda name, inject, text, sent: tts_read_fails(
        name, data, text, sent, wrap=lambda work: traced(os.path.join(work, path), inject)))


def scenario_tts_cut():
    # The pack's fifth piece (from 1 MiB) comes short: four pieces go out, none of the fifth.
    size = (1 << 20) + 100
    tts_read_fails("ttscut", payload(3 << 20, 9),
                   "Can't read TTS file. ./TTSPack/TTSPack01.bin: cut short at byte %d" % size,
                   1 << 20, cut=size)


def scenario_worker_after_dialog():
    # The status worker reads the voice list until 5 s of silence and then sets the cells:
    # Esc before that, with the program's end held back past the worker's change (strace
    # delays its exit_group). The dialog object must still be there for the worker: a
    # sanitizer build reports a call into a destroyed one.
    needs_strace()
    hold = int((GUARD + SLACK) * 1e6)
    with Run("late", ["--status", "silent", "--voices", " Ipek"], env=UNTRACED) as r:
        err = os.path.join(r.dir, "stderr")
        with open(err, "w") as f:
            r.start(["strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e",
                     "trace=exit_group", "-e", "inject=exit_group:delay_enter=%d" % hold],
                    stderr=f)
        r.wait_event("status-sent")
        r.command("escape")
        check(r.exit_code() == 0, "Esc ends the program with 0")
        with open(err) as f:
            text = f.read()
        check(text == "", "standard error %r" % text[:2000])
        check(r.wait_event("status-closed"), "the worker went on to its end")


def scenario_stdin_read_fails():
    # The driver's script in a file on standard input: the first read gets it whole, the
    # second finds its end. A read that fails ends the run there, with the cause.
    # An empty script ends the program too, once its dialog is up.
    needs_strace()
    failed = "Airloader: standard input: %s\n" % EIO
    cases = [("echo one\n", None, ["ECHO one"], 0, ""),
             ("", None, [], 0, ""),
             ("echo one\n", "error=EIO:when=1", [], 1, failed),
             ("echo one\n", "error=EIO:when=2", ["ECHO one"], 1, failed)]
    binary = os.path.join(os.environ["VEXA_BIN"], "Airloader")

    def run(text, inject, echoed, status, err):
        with Run("stdin", ["--status", "refuse"], env=UNTRACED) as r:
            script = os.path.join(r.dir, "script")
            with open(script, "w") as f:
                f.write(text)
            wrap = traced(script, inject) if inject else []
            with open(script) as stdin:
                try:
                    done = subprocess.run(["ip", "netns", "exec", r.ns] + wrap + [binary],
                                          stdin=stdin, capture_output=True, text=True,
                                          cwd=r.work, env=r.env, timeout=HANG)
                except subprocess.TimeoutExpired:
                    raise Failure("%r, %s: did not end" % (text, inject))
            echoes = [line for line in done.stdout.splitlines() if line.startswith("ECHO")]
            check((done.returncode, done.stderr, echoes) == (status, err, echoed),
                  "%r, %s: status %d, stderr %r, echoes %r" % (
                      text, inject, done.returncode, done.stderr, echoes))
    each(cases, run)


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items()
             if name.startswith("scenario_")}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in SCENARIOS:
        sys.exit("usage: airloader_e2e.py {%s}" % "|".join(SCENARIOS))
    if os.geteuid() != 0:
        print("needs root for ip netns: skipped")
        sys.exit(77)
    try:
        SCENARIOS[sys.argv[1]]()
    except Failure as e:
        print("FAIL: %s" % e)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
