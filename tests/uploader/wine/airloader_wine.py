#!/usr/bin/python3
"""Airloader.exe under wine against the simulated appliance service.

Each scenario runs in a network namespace of its own (unshare -n) whose loopback holds the
appliance's address 192.168.0.1, with a virtual X display (Xvfb), the wine server of the
prefix started inside the namespace (wine creates sockets in its server), the appliance
service, Airloader.exe and the window-tree reader wintree.exe. Buttons and rows are clicked
with xdotool at the places the window tree gives. Every wait has a deadline, so a slow or
stuck wine fails with a message, a screenshot and the logs instead of hanging.

Usage: airloader_wine.py {resources|prefix|dialog|upgrade|tts|timeout|file_read};
"resources" reads the program's resources back with the resource compiler (no wine),
"prefix" makes the wine prefix the scenarios share, "file_read" runs the framework layer's
file reads (file_read.exe) alone.
Environment: AIRLOADER_EXE, WINTREE_EXE, FILE_READ_EXE, WINDRES, WINEPREFIX, ARTEFACTS
(screenshots).
"""
import hashlib
import importlib.util
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from xml.etree import ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import airloader_e2e as e2e  # noqa: E402  (the headless tests' helpers and expectations)

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
SIM = os.path.join(os.path.dirname(HERE), "appliance_sim.py")
ADDRESS = e2e.ADDRESS
SCREEN = (1280, 1024)
Failure = e2e.Failure
check = e2e.check
HANG = e2e.HANG  # waits for what happens at once: hang guards only

# Window styles as the system reports them.
WS_POPUP, WS_VISIBLE, WS_CAPTION, WS_SYSMENU = 0x80000000, 0x10000000, 0x00C00000, 0x00080000
WS_BORDER, WS_TABSTOP, WS_GROUP, DS_MODALFRAME = 0x00800000, 0x00010000, 0x00020000, 0x80
WS_EX_APPWINDOW = 0x00040000
LVS_REPORT, LVS_SINGLESEL, LVS_ALIGNLEFT = 0x0001, 0x0004, 0x0800


def wine_env(display=None):
    env = dict(os.environ, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    if display:
        env["DISPLAY"] = display
    return env


def run(cmd, timeout, env=None):
    try:
        subprocess.run(cmd, check=True, timeout=timeout, env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    except subprocess.TimeoutExpired:
        raise Failure("%s took more than %s s" % (" ".join(cmd), timeout))
    except subprocess.CalledProcessError as e:
        raise Failure("%s failed: %s" % (" ".join(cmd), e.stderr.decode(errors="replace")[-500:]))


def wait_for(what, timeout, probe, step=0.2):
    """Polls probe() until it returns something true; that value, else a Failure."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure("%s: not within %s s" % (what, timeout))
        time.sleep(step)


def make_prefix():
    """The wine prefix, kept while it was made by this wine."""
    # The screenshots of this run only.
    shutil.rmtree(os.environ["ARTEFACTS"], ignore_errors=True)
    prefix = os.environ["WINEPREFIX"]
    version = subprocess.run([WINE, "--version"], capture_output=True, text=True).stdout.strip()
    stamp = os.path.join(prefix, "made-by")
    try:
        with open(stamp) as f:
            if f.read() == version:
                print("prefix of %s kept" % version)
                return
    except FileNotFoundError:
        pass
    shutil.rmtree(prefix, ignore_errors=True)
    env = wine_env()
    t0 = time.monotonic()
    run([WINE, "wineboot", "-i"], 240, env)
    # No window manager on the virtual display: wine draws the window frames itself.
    run([WINE, "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed", "/d", "N",
         "/f"], 60, env)
    run([WINESERVER, "-w"], 60, env)
    with open(stamp, "w") as f:
        f.write(version)
    print("prefix of %s made in %.1f s" % (version, time.monotonic() - t0))


class Tree:
    """wintree.exe, running beside the program: one command, one JSON answer."""

    def __init__(self, env, log):
        self.proc = subprocess.Popen([WINE, os.environ["WINTREE_EXE"]], env=env, text=True,
                                     encoding="latin-1", stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=log)
        self.answers = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.answers.put(line)

    def ask(self, command, timeout=30):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        try:
            return json.loads(self.answers.get(timeout=timeout))
        except queue.Empty:
            raise Failure("wintree gave no answer to %r within %s s" % (command, timeout))


class WineRun:
    """One namespace with the appliance service, an X display, a wine server and Airloader."""

    def __init__(self, name, sim_args=()):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix="airloader-wine-")
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.work)
        self.record = os.path.join(self.dir, "record.jsonl")
        self.sim_args = list(sim_args)
        self.log = open(os.path.join(self.dir, "wine.log"), "w+")
        self.procs = []
        self.app = self.tree = self.server = None
        self.state = None

    def spawn(self, cmd, **kw):
        p = subprocess.Popen(cmd, **kw)
        self.procs.append(p)
        return p

    def __enter__(self):
        try:
            run(["ip", "link", "set", "lo", "up"], 10)
            # replace: a scenario run again (e2e.in_time) finds the address from before.
            run(["ip", "addr", "replace", ADDRESS + "/32", "dev", "lo"], 10)
            ready = os.path.join(self.dir, "ready")
            self.spawn(["/usr/bin/python3", SIM, "--host", ADDRESS, "--record", self.record,
                        "--ready", ready] + self.sim_args)
            self.display = self._start_x()
            self.env = wine_env(self.display)
            self._start_server()
            wait_for("appliance service ready", 10, lambda: os.path.exists(ready))
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def _start_x(self):
        read, write = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%dx24" % SCREEN,
                    "-nolisten", "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
        os.close(write)
        got = queue.Queue()
        threading.Thread(target=lambda: got.put(os.read(read, 32)), daemon=True).start()
        try:
            number = got.get(timeout=30).decode().strip()
        except queue.Empty:
            raise Failure("Xvfb did not start within 30 s")
        check(number.isdigit(), "Xvfb gave no display number")
        return ":" + number

    def _start_server(self):
        """The prefix's wine server, inside this namespace: a server left from elsewhere
        would make the program's sockets outside it."""
        subprocess.run([WINESERVER, "-k"], env=self.env, stderr=subprocess.DEVNULL, timeout=30)
        self.server = self.spawn([WINESERVER, "-f", "-p"], env=self.env, stderr=self.log)
        wait_for("wine server of the prefix listening in this namespace", 20,
                 self._own_server)

    def _own_server(self):
        check(self.server.poll() is None, "another wine server runs for the prefix")
        st = os.stat(os.environ["WINEPREFIX"])
        try:
            cwd = os.readlink("/proc/%d/cwd" % self.server.pid)
            fds = {os.readlink("/proc/%d/fd/%s" % (self.server.pid, fd))
                   for fd in os.listdir("/proc/%d/fd" % self.server.pid)}
        except OSError:
            return False
        if os.path.basename(cwd) != "server-%x-%x" % (st.st_dev, st.st_ino):
            return False
        with open("/proc/net/unix") as f:  # this namespace's sockets only
            for line in f.readlines()[1:]:
                fields = line.split()
                if (len(fields) == 8 and fields[7] == "socket" and int(fields[3], 16) & 0x10000
                        and "socket:[%s]" % fields[6] in fds):
                    return True
        return False

    def __exit__(self, kind, exc, tb):
        if kind is not None and self.procs:
            self.screenshot("%s-failure" % self.name)
            sys.stderr.write("--- last window tree ---\n%s\n" % json.dumps(self.state)[:4000])
            sys.stderr.write("--- appliance record ---\n")
            for e in self.events():
                sys.stderr.write(json.dumps(e)[:300] + "\n")
            self.log.seek(0)
            sys.stderr.write("--- wine ---\n%s\n" % self.log.read()[-3000:])
        if self.server and self.server.poll() is None:
            subprocess.run([WINESERVER, "-k"], env=self.env, stderr=subprocess.DEVNULL,
                           timeout=30)
            try:
                self.server.wait(15)
            except subprocess.TimeoutExpired:
                pass
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            p.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    # --- the program and what the screen shows ---

    def start(self):
        # The program's debug strings (the connections it made, in order) go to the log.
        env = dict(self.env, WINEDEBUG="-all,warn+debugstr")
        self.app = self.spawn([WINE, os.environ["AIRLOADER_EXE"]], cwd=self.work, env=env,
                              stdout=self.log, stderr=self.log)
        self.tree = Tree(self.env, self.log)
        self.procs.append(self.tree.proc)
        self.wait("the dialog", 60, lambda s: s["windows"] and s)

    def dump(self):
        self.state = self.tree.ask("dump")
        return self.state

    def wait(self, what, timeout, predicate):
        """Polls the window tree until predicate(state) is true; its value."""
        def probe():
            check(self.app.poll() is None, "Airloader ended (%s) waiting for %s" %
                  (self.app.returncode, what))
            return predicate(self.dump())
        return wait_for(what, timeout, probe, 0.3)

    def main(self, state=None):
        return (state or self.dump())["windows"][0]

    def control(self, cid, state=None):
        return {c["id"]: c for c in self.main(state)["controls"]}[cid]

    def boxes(self, state):
        return [w for w in state["windows"][1:] if w["class"] == "#32770"]

    def xdotool(self, *args):
        return self.run_x(["xdotool"] + [str(a) for a in args])

    def run_x(self, cmd):
        out = subprocess.run(cmd, env=self.env, timeout=20, capture_output=True, text=True)
        check(out.returncode == 0, "%s: %s" % (" ".join(cmd), out.stderr))
        return out.stdout

    def click_at(self, x, y, *keys):
        for key in keys:
            self.xdotool("keydown", key)
        self.xdotool("mousemove", x, y, "click", 1)
        for key in keys:
            self.xdotool("keyup", key)

    def click(self, rect):
        self.click_at((rect[0] + rect[2]) // 2, (rect[1] + rect[3]) // 2)

    def screenshot(self, name):
        os.makedirs(os.environ["ARTEFACTS"], exist_ok=True)
        path = os.path.join(os.environ["ARTEFACTS"], name + ".png")
        subprocess.run(["import", "-window", "root", path], env=getattr(self, "env", None),
                       timeout=30, stderr=subprocess.DEVNULL)
        return path

    def connections(self):
        """The ports the program connected to, in its own order (the appliance's accepts on
        different ports may be seen in another)."""
        self.log.flush()
        with open(self.log.name, encoding="latin-1") as f:
            return [int(port) for port in re.findall(
                r'OutputDebugStringA "CONNECT 192\.168\.0\.1 (\d+)\\n"', f.read())]

    def exit_code(self, timeout):
        try:
            return self.app.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("Airloader did not end within %s s" % timeout)

    # --- the appliance's side ---

    def events(self, kind=None):
        try:
            with open(self.record) as f:
                evs = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [e for e in evs if kind is None or e["ev"] == kind]

    def wait_event(self, kind, timeout, count=1):
        return wait_for("%d %s events" % (count, kind), timeout,
                        lambda: len(self.events(kind)) >= count and self.events(kind))

    def put(self, name, data):
        path = os.path.join(self.work, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def icon_argb(size):
    """The program's icon image of that size as X holds window icons: ARGB words, top row
    first (drawn by the same code the build draws Airloader.ico with)."""
    spec = importlib.util.spec_from_file_location(
        "make_icon", os.path.join(HERE, "..", "..", "..", "uploader", "res", "make_icon.py"))
    icon = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(icon)
    words = []
    for y in range(size):
        for x in range(size):
            b, g, r, a = icon.pixel(size, x, y)
            words.append(a << 24 | r << 16 | g << 8 | b)
    return words


def placed(controls, units, client, bx, by):
    """Whether dialog base units bx, by map the template rectangles onto the controls'
    screen rectangles (relative to where the first control puts the client area) and the
    dialog's 616 x 410 onto its client size."""
    def scale(value, base, div):
        return (value * base + div // 2) // div
    if client != [scale(616, bx, 4), scale(410, by, 8)]:
        return False
    ref = controls[1000]["rect"]
    ox, oy = ref[0] - scale(7, bx, 4), ref[1] - scale(7, by, 8)
    for cid, (x, y, w, h) in units.items():
        left, top = ox + scale(x, bx, 4), oy + scale(y, by, 8)
        if controls[cid]["rect"] != [left, top, left + scale(w, bx, 4), top + scale(h, by, 8)]:
            return False
    return True


def cells(state):
    return [row["cells"][1] for row in state["windows"][0]["controls"][5]["rows"]]


def box_text(box):
    return [c["text"] for c in box["controls"] if c["class"] == "Static" and c["text"]]


# --- scenarios -------------------------------------------------------------------------------

def scenario_dialog():
    voices = " Nizar Leila Ipek Julia"
    with WineRun("dialog", ["--status", "list", "--voices", voices]) as r:
        r.start()
        want = ["Installed" if i in (0, 22) else "" for i in range(25)]
        state = r.wait("the voice list's cells", 30, lambda s: cells(s) == want and s)
        dlg = r.main(state)
        check((dlg["class"], dlg["text"]) == ("#32770", "Airloader"), "dialog %r" % dlg["text"])
        style = dlg["style"]
        check(style & (WS_POPUP | WS_CAPTION | WS_VISIBLE | DS_MODALFRAME) ==
              WS_POPUP | WS_CAPTION | WS_VISIBLE | DS_MODALFRAME and not style & WS_SYSMENU,
              "dialog style %#x" % style)
        check(dlg["exStyle"] & WS_EX_APPWINDOW, "WS_EX_APPWINDOW")
        ctl = dlg["controls"]
        check([(c["id"], c["class"], c["text"], c["visible"]) for c in ctl] ==
              [(1000, "Button", "Upload file", 1), (1001, "Button", "Exit", 1),
               (1002, "msctls_progress32", "", 1), (1005, "Static", "", 1),
               (1004, "Button", "Upload TTS", 0), (1009, "SysListView32", "", 1)],
              "controls in template order %r" %
              [(c["id"], c["class"], c["text"], c["visible"]) for c in ctl])
        by_id = {c["id"]: c for c in ctl}
        for cid in (1000, 1001, 1004, 1009):
            check(by_id[cid]["style"] & WS_TABSTOP, "tab stop on %d" % cid)
        check(any("common-controls_6595b64144ccf1df_6." in path.lower()
                  for path in state["commonControls"]),
              "common controls version 6, by the manifest: %r" % state["commonControls"])
        check(by_id[1005]["style"] & WS_GROUP and by_id[1005]["style"] & 0x1F == 0,
              "left-aligned static text in a group")
        ls = by_id[1009]["style"]
        check(ls & LVS_REPORT and ls & LVS_ALIGNLEFT and not ls & LVS_SINGLESEL,
              "list: report view, several rows selectable (%#x)" % ls)
        # Places in dialog units: some base units of the dialog's font must turn every
        # control's template rectangle into where it is, and the dialog's size into its
        # client area.
        units = {1000: (7, 7, 315, 79), 1001: (7, 324, 315, 79), 1002: (7, 248, 315, 79),
                 1005: (7, 172, 313, 69), 1004: (7, 90, 315, 79), 1009: (324, 7, 285, 396)}
        check(any(placed(by_id, units, dlg["client"], bx, by)
                  for bx in range(4, 40) for by in range(8, 80)),
              "controls at %r, not where the template puts them" %
              {cid: by_id[cid]["rect"] for cid in units})
        check((by_id[1002]["range"], by_id[1002]["pos"]) == ([0, 100], 0), "progress range")
        lst = by_id[1009]
        check(lst["columns"] == [["Country", 2, 200], ["status", 2, 200]],
              "columns %r" % lst["columns"])
        check([row["cells"][0] for row in lst["rows"]] == e2e.COUNTRIES, "rows")
        check(not any(row["selected"] or row["focused"] for row in lst["rows"]), "no selection")
        tips = [w for w in state["windows"] if w["class"] == "tooltips_class32"]
        check(len(tips) == 1 and tips[0]["tools"] == [[1000, "button1"], [1001, "button2"]],
              "tooltip tools %r" % [t.get("tools") for t in tips])
        check((tips[0]["background"], tips[0]["textColor"]) == (0, 0xFFFFFF), "tip colours")
        check(r.boxes(state) == [], "no message box at start")

        # The X side: one top-level window called Airloader, as large as the dialog.
        found = r.xdotool("search", "--name", "^Airloader$").split()
        check(len(found) == 1, "X windows called Airloader: %r" % found)
        check(r.xdotool("getwindowname", found[0]).strip() == "Airloader", "X window name")
        geometry = r.xdotool("getwindowgeometry", found[0])
        size = "%dx%d" % (dlg["rect"][2] - dlg["rect"][0], dlg["rect"][3] - dlg["rect"][1])
        check(size in geometry, "X window %s, dialog %s" % (geometry.split()[-1], size))
        # The window's icon, as wine hands it to X: the program's own 32-pixel image.
        out = r.run_x(["xprop", "-id", found[0], "-notype", "32c", "_NET_WM_ICON"])
        values = [int(v) for v in out.split("=", 1)[-1].replace(",", " ").split()]
        check(values[:2] == [32, 32] and values[2:] == icon_argb(32),
              "window icon %r..." % values[:6])
        shot = r.screenshot("airloader_dialog")
        from PIL import Image
        with Image.open(shot) as image:
            check(image.size == SCREEN, "screenshot size %r" % (image.size,))
            inside = image.crop(tuple(by_id[1000]["rect"])).convert("L")
            check(inside.getextrema()[0] < 64 < inside.getextrema()[1], "button text drawn")

        # Esc on the dialog ends the program.
        # A click on the dialog between the first button and the hidden one gives it the
        # keyboard.
        first, hidden = by_id[1000]["rect"], by_id[1004]["rect"]
        r.click_at((first[0] + first[2]) // 2, (first[3] + hidden[1]) // 2)
        r.xdotool("key", "Escape")
        check(r.exit_code(20) == 0, "Esc ends the program with 0")


def scenario_upgrade():
    e2e.in_time("Exit during an upload", upgrade_and_exit)


def upgrade_and_exit():
    """One upgrade, then Exit during a second one whose appliance answers late; None when
    the exit came at once (e2e.in_time), else how late it was."""
    # The second upload's appliance answers late: Exit during it ends the program at once.
    with WineRun("upgrade", ["--status", "refuse", "--upgrade", "ok,late:10000"]) as r:
        data = e2e.upgrade_file(2500, edition=b"ADV")
        r.put("TR260K_9.bin", e2e.upgrade_file(100, edition=b"pro"))
        r.put("TR260K_10.bin", data)
        os.mkdir(os.path.join(r.work, "TR260K_99.bin"))
        r.start()
        r.click(r.control(1000)["rect"])
        done = "Uploading file is finished successfully"
        state = r.wait("the upload's end", 30, lambda s: r.control(1005, s)["text"] == done and s)
        header = r.wait_event("upgrade-header", HANG)[0]
        check(header["hex"] == e2e.upgrade_header(2500, 2).hex(), "header %s" % header["hex"])
        up = r.wait_event("upgrade-data", HANG)[0]
        check((up["length"], up["sha256"]) == (2500, hashlib.sha256(data).hexdigest()),
              "file bytes %r" % up)
        check(r.control(1002, state)["pos"] == 100, "progress at 100")
        check(r.boxes(state) == [], "no message box")
        r.click(r.control(1000, state)["rect"])
        r.wait_event("upgrade-header", HANG, 2)
        # At once: before the appliance answers (10 s) or a guard could end the upload (5 s),
        # allowing for the machine's pace as a look at the window tree takes it now.
        looked = time.monotonic()
        r.dump()
        look = time.monotonic() - looked
        clicked = time.monotonic()
        r.click(r.control(1001, state)["rect"])
        check(r.exit_code(HANG) == 0, "Exit during an upload ends the program with 0")
        took = time.monotonic() - clicked
        if took <= look + e2e.SLACK:
            return None
        return "Exit took %.1f s (a look %.1f s)" % (took, look)


def scenario_tts():
    with WineRun("tts", ["--status", "refuse"]) as r:
        pack = e2e.payload(600000, 3)
        r.put("TTSPack/TTSPack03.bin", pack)
        r.start()
        row = r.control(1009)["rows"][2]["rect"]
        r.click_at(row[0] + 10, (row[1] + row[3]) // 2)
        r.wait("row 2 selected", HANG, lambda s: [i for i, x in enumerate(
            r.control(1009, s)["rows"]) if x["selected"]] == [2])
        check(r.tree.ask("show 1004") == {"ok": True}, "show the hidden button")
        button = r.wait("Upload TTS shown", HANG, lambda s: r.control(1004, s)["visible"] and
                        r.control(1004, s))
        r.click(button["rect"])
        state = r.wait("all packs installed", 2 * HANG, lambda s: re.match(
            r"All file Complete\. \r\n\d+ Minutes ", r.control(1005, s)["text"]) and s)
        got = cells(state)
        check(got == ["Installed" if i == 2 else "" for i in range(25)], "cells %r" % got)
        lst = r.control(1009, state)
        check(lst["enabled"] and lst["rows"][2]["selected"] and lst["rows"][2]["focused"],
              "list enabled again, row 2 selected and focused")
        check(r.control(1002, state)["pos"] == 0, "progress back at the final 0")
        percents = [e["bytes"] for e in r.wait_event("percent-closed", HANG)]
        check(percents == [[255, 43, 87, 100, 0]], "percent bytes %r" % percents)
        packs = r.events("pack-closed")
        check([(p["length"], p["sha256"]) for p in packs] ==
              [(600000, hashlib.sha256(pack).hexdigest())], "pack bytes %r" % packs)
        check(r.connections() == [25405, 25406, 25404], "connection order %r" % r.connections())
        check(len(r.events("accept")) == 3, "three connections accepted")
        order = [e["ev"] for e in r.events()
                 if e["ev"] in ("pack-closed", "zip-closed", "percent-closed")]
        check(order == ["pack-closed", "zip-closed", "percent-closed"], "close order %r" % order)
        check(r.boxes(state) == [], "no message box")
        r.click(r.control(1001, state)["rect"])
        check(r.exit_code(20) == 0, "Exit ends the program with 0")


def scenario_timeout():
    with WineRun("timeout", ["--status", "refuse", "--upgrade", "silent"]) as r:
        r.put("TR260K_1.bin", e2e.upgrade_file(100))
        r.start()
        t0 = time.monotonic()  # the guard's 5 s cannot begin before the click
        r.click(r.control(1000)["rect"])
        r.wait_event("upgrade-header", HANG)
        box = r.wait("the time-out's message box", HANG, lambda s: r.boxes(s) and r.boxes(s)[0])
        elapsed = time.monotonic() - t0
        check(box_text(box) == ["Can't upload file. 1"], "box %r" % box_text(box))
        check(box["text"] == "Airloader", "box caption %r" % box["text"])
        check(elapsed >= 4.5, "the guard waited 5 s (%.2f)" % elapsed)
        check(r.events("upgrade-closed") == [], "connection held while the box is shown")
        ok = [c for c in box["controls"] if c["class"] == "Button" and c["id"] == 1]
        check(len(ok) == 1 and ok[0]["text"] == "OK", "an OK button")
        r.click(ok[0]["rect"])
        r.wait_event("upgrade-closed", HANG)
        state = r.wait("box gone", HANG, lambda s: not r.boxes(s) and s)
        r.click(r.control(1001, state)["rect"])
        check(r.exit_code(20) == 0, "Exit ends the program with 0")


def scenario_file_read():
    """CFile::Read on the Win32 backend (file_read.exe, a console program: no display, no
    appliance): the headless tests' table of scripted reads, and the system's own end of a
    file and failure."""
    env = wine_env()
    work = tempfile.mkdtemp(prefix="airloader-wine-")
    try:
        subprocess.run([WINESERVER, "-k"], env=env, stderr=subprocess.DEVNULL, timeout=30)
        try:
            done = subprocess.run([WINE, os.environ["FILE_READ_EXE"]], cwd=work, env=env,
                                  capture_output=True, text=True, timeout=2 * HANG)
        except subprocess.TimeoutExpired:
            raise Failure("file_read.exe did not end")
        sys.stdout.write(done.stdout)
        lines = done.stdout.splitlines()
        # The table's 7 cases for this backend and the 3 of the system's own.
        check(done.returncode == 0 and len(lines) == 10 and
              all(line.startswith("ok ") for line in lines),
              "status %d, %r, stderr %r" % (done.returncode, lines, done.stderr[-500:]))
        check(os.listdir(work) == [], "left behind: %r" % os.listdir(work))
    finally:
        subprocess.run([WINESERVER, "-k"], env=env, stderr=subprocess.DEVNULL, timeout=30)
        shutil.rmtree(work, ignore_errors=True)


# The resources as the build put them into Airloader.exe, read back by the resource compiler.
DIALOG_RC = """\
102 DIALOGEX 0, 0, 616, 410
STYLE 0x90c000c0
EXSTYLE 0x40000
CAPTION "Airloader"
FONT 8, "MS Shell Dlg"
BEGIN
  PUSHBUTTON "Upload file", 1000, 7, 7, 315, 79, 0x50010000
  PUSHBUTTON "Exit", 1001, 7, 324, 315, 79, 0x50010000
  CONTROL "", 1002, "MSCTLS_PROGRESS32", 0x50800000, 7, 248, 315, 79
  LTEXT "", 1005, 7, 172, 313, 69, 0x50020000
  PUSHBUTTON "Upload TTS", 1004, 7, 90, 315, 79, 0x40010000
  CONTROL "", 1009, "SYSLISTVIEW32", 0x50810801, 324, 7, 285, 396
END
"""
STRINGS_RC = """\
STRINGTABLE
BEGIN
  100, "OLE initialization failed.  Make sure that the OLE libraries are the correct version."
  103, "Windows sockets initialization failed."
END
"""


def resources():
    rc = subprocess.run([os.environ["WINDRES"], "-i", os.environ["AIRLOADER_EXE"], "-O", "rc"],
                        capture_output=True, text=True, check=True).stdout
    lines = rc.splitlines()

    def block(first):
        """The lines from the one starting with first to the END that closes it."""
        start = next(i for i, line in enumerate(lines) if line.startswith(first))
        end = lines.index("END", start)
        return "\n".join(lines[start:end + 1]) + "\n"

    # Popup, caption, modal frame, visible, no system menu; only the list has no single
    # selection; 1004 alone is not visible.
    check(block("102 DIALOGEX") == DIALOG_RC, "dialog template:\n" + block("102 DIALOGEX"))
    check(block("STRINGTABLE") == STRINGS_RC, "string table:\n" + block("STRINGTABLE"))
    icons = re.findall(r'"\\0(\d\d)\\0\d\d\\000\\000", 1, 32,', block("128 14"))
    check(icons == ["20", "40", "60"], "group icon 128: 16, 32 and 48 pixels, 32 bits (%r)" % icons)
    manifest = "".join(
        re.findall(r'^\s*"(.*)"$', block("1 24"), re.M)).replace('""', '"').replace("\\n", "\n")
    ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3"}
    root = ElementTree.fromstring(manifest)
    level = root.find("v3:trustInfo/v3:security/v3:requestedPrivileges/"
                      "v3:requestedExecutionLevel", ns)
    check(level is not None and level.get("level") == "asInvoker", "execution level asInvoker")
    dep = root.find("v1:dependency/v1:dependentAssembly/v1:assemblyIdentity", ns)
    check(dep is not None and (dep.get("name"), dep.get("version"), dep.get("publicKeyToken")) ==
          ("Microsoft.Windows.Common-Controls", "6.0.0.0", "6595b64144ccf1df"),
          "common controls 6 asked for")


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items()
             if name.startswith("scenario_")}


def main():
    args = sys.argv[1:]
    inside = args[:1] == ["--inside"]
    args = args[1:] if inside else args
    if len(args) != 1 or (args[0] not in SCENARIOS and args[0] not in ("prefix", "resources")):
        sys.exit("usage: airloader_wine.py {resources|prefix|%s}" % "|".join(SCENARIOS))
    if args[0] == "resources":
        try:
            resources()
        except Failure as e:
            print("FAIL: %s" % e)
            sys.exit(1)
        print("ok")
        return
    if os.geteuid() != 0:
        print("needs root for a network namespace: skipped")
        sys.exit(77)
    if not inside:
        # Everything, wine's server included, runs in a network namespace of its own.
        t0 = time.monotonic()
        rc = subprocess.run(["unshare", "-n", "/usr/bin/python3", os.path.abspath(__file__),
                             "--inside", args[0]]).returncode
        print("%s: %.1f s" % (args[0], time.monotonic() - t0))
        sys.exit(rc)
    try:
        make_prefix() if args[0] == "prefix" else SCENARIOS[args[0]]()
    except Failure as e:
        print("FAIL: %s" % e)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
