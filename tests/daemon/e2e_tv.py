#!/usr/bin/python3
"""End-to-end tests of the TV output: the real vexactl on the simulated TV-out stack, judged
by the picture the simulated TV shows ($VEXA_ROOT/sim/tv.png) and the simulator's state.

Colours are compared with a tolerance of 3 per channel (the NV12 to RGB conversion rounds;
scaling is nearest-neighbour and the pictures are flat, so it adds nothing). The cameras are
switched off unless a case says otherwise, so the TV thread refreshes the TV and what the
TV shows does not depend on whether the camera thread streams.

Run as: e2e_tv.py CASE   (VEXA_ROOT and VEXA_BIN set by the test runner).
"""
import json
import os
import struct
import subprocess
import sys
import time

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_daemon  # noqa: E402
from e2e_daemon import BIN, HANG, ROOT, check, command, fail, run_case  # noqa: E402

SOURCE = os.environ.get("VEXA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
TV_PNG = os.path.join(ROOT, "sim/tv.png")
EDIDS = os.path.join(SOURCE, "tests/daemon/fixtures/edid")
HDMI_TV = os.path.join(EDIDS, "hdmi_dc36-8614b96a8d.bin")
DVI_SINK = os.path.join(EDIDS, "base_only-ba9c19c5a8.bin")
TOLERANCE = 3

# The simulator's built-in LCD picture: opaque bars at the top and bottom, see-through middle.
UI_BAR = (0x1E, 0x2A, 0x3A)
BLACK = (0, 0, 0)


def base_env(**extra):
    env = dict(os.environ)
    env.update({"VEXA_SIM_EDID": HDMI_TV, "VEXA_SIM_VIDEO0_NODE": "absent",
                "VEXA_SIM_VIDEO1_NODE": "absent", "VEXA_SLEEP_SCALE": "0.2"})
    env.update(extra)
    return env


class Daemon(e2e_daemon.Daemon):
    """The daemon on the simulated TV (`base_env`); started once its control server has
    served a connection."""

    def __init__(self, *args, env=None):
        super().__init__(*args, env=env or base_env())


def write_bmp(path, width, height, rgb):
    """A 24-bit BMP of one colour."""
    stride = (width * 3 + 3) & ~3
    row = bytes((rgb[2], rgb[1], rgb[0])) * width + b"\0" * (stride - width * 3)
    pixels = row * height
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + pixels)


def near(a, b):
    return all(abs(x - y) <= TOLERANCE for x, y in zip(a, b))


def tv_picture():
    try:
        with Image.open(TV_PNG) as im:
            im.load()
            return im.convert("RGB")
    except (OSError, ValueError):
        return None


def wait_tv(what, want, timeout=HANG):
    """Polls tv.png until want(picture) holds; returns the picture."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        pic = tv_picture()
        if pic is not None:
            last = pic
            if want(pic):
                return pic
        time.sleep(0.05)
    detail = "no picture" if last is None else "size %s, centre %s, top %s" % (
        last.size, last.getpixel((last.width // 2, last.height // 2)),
        last.getpixel((last.width // 2, 5)))
    fail("the TV never showed %s (%s)" % (what, detail))


def shows(size, centre, top=None):
    def want(pic):
        if pic.size != size or not near(pic.getpixel((size[0] // 2, size[1] // 2)), centre):
            return False
        return top is None or near(pic.getpixel((size[0] // 2, 5)), top)
    return want


def bt601(y, cb, cr):
    c, d, e = y - 16, cb - 128, cr - 128
    clip = lambda v: max(0, min(255, v))
    return (clip((298 * c + 409 * e + 128) >> 8), clip((298 * c - 100 * d - 208 * e + 128) >> 8),
            clip((298 * c + 516 * d + 128) >> 8))


TV_DEVICES = ["/dev/video16", "/dev/video20", "/dev/graphics/fb0", "/dev/graphics/fb10",
              "/dev/graphics/fb11", "/dev/g2d", "/dev/HPD"]


def sim_state():
    """The simulator's published state: its device entries."""
    with open(os.path.join(ROOT, "sim/state.json")) as f:
        return json.load(f)["devices"]


def wait_state(what, want, timeout=HANG):
    """Polls the published state until want(state) holds; returns it. The state is written at
    most every 100 ms, so it may lag behind the TV picture."""
    end = time.monotonic() + timeout
    while True:
        state = sim_state()
        if want(state):
            return state
        if time.monotonic() >= end:
            fail("the state never showed %s: %s" % (what, state))
        time.sleep(0.05)


def physmem_check():
    r = subprocess.run([os.path.join(BIN, "vexa-physmem"), "--check"], capture_output=True,
                       timeout=HANG)
    check(r.returncode == 0, "board memory check failed:\n%s" % r.stdout.decode())


def camera_streams(d):
    return "Open is successed" in d.text()


# ---- cases -------------------------------------------------------------------------------

def case_logo_and_stills():
    """The logo at the TV size, a still= picture replacing it, still=off giving the LCD."""
    os.makedirs(os.path.join(ROOT, "data/misc"), exist_ok=True)
    write_bmp(os.path.join(ROOT, "data/misc/logo.bmp"), 1280, 720, (200, 40, 40))
    write_bmp(os.path.join(ROOT, "still.bmp"), 1280, 720, (30, 160, 90))
    d = Daemon()
    try:
        wait_tv("the logo", shows((1280, 720), (200, 40, 40), (200, 40, 40)))
        command("still=" + os.path.join(ROOT, "still.bmp"))
        d.wait_for("VEXA Load Still BMP:")
        wait_tv("the still", shows((1280, 720), (30, 160, 90), (30, 160, 90)))
        command("still=off")
        wait_tv("the LCD picture", shows((1280, 720), BLACK, UI_BAR))
        check(d.stop() == 0, "status")
    finally:
        d.kill()
    physmem_check()


def case_cut_pictures():
    """Pictures whose pixels are cut short are not shown: the logo gives way to the LCD, and
    a still= picture leaves the TV as it was."""
    os.makedirs(os.path.join(ROOT, "data/misc"), exist_ok=True)
    logo = os.path.join(ROOT, "data/misc/logo.bmp")
    write_bmp(logo, 1280, 720, (200, 40, 40))
    os.truncate(logo, 54 + 1280 * 3 * 180)  # the rows stored first, shown at the top
    good, cut = os.path.join(ROOT, "still.bmp"), os.path.join(ROOT, "cut.bmp")
    write_bmp(good, 1280, 720, (30, 160, 90))
    write_bmp(cut, 1280, 720, (90, 30, 160))
    os.truncate(cut, 54 + 1280 * 3 * 180)
    load = "int LoadBMP(const char*, unsigned char**, int) => Error : BMP Data Read(0): "
    d = Daemon()
    try:
        wait_tv("the LCD picture, not the cut logo", shows((1280, 720), BLACK, UI_BAR))
        d.wait_for(load + "cut short at byte 691254 of 2764854\n")
        command("still=" + cut)
        d.wait_for("VEXA Load Failure! Still BMP:%s\n" % cut)
        command("still=" + good)
        d.wait_for("VEXA Load Still BMP:%s\n" % good)
        wait_tv("the still", shows((1280, 720), (30, 160, 90), (30, 160, 90)))
        start = len(d.text())
        command("still=" + cut)
        d.wait_for("VEXA Load Failure! Still BMP:%s\n" % cut, start=start)
        wait_tv("the still kept", shows((1280, 720), (30, 160, 90), (30, 160, 90)))
        check(d.stop() == 0, "status")
    finally:
        d.kill()
    physmem_check()


def case_modes():
    """Without a logo the LCD shows; the mixer modes; a "PLAY[" picture in player mode."""
    env = base_env(VEXA_SIM_PHYS_BASE="0xC0000000")  # addresses above 2 GiB in PLAY[
    d = Daemon(env=env)
    player = None
    try:
        lcd = shows((1280, 720), BLACK, UI_BAR)
        wait_tv("the LCD picture", lcd)
        command("cam")
        d.wait_for("Mode Change prev:0, new:2")
        wait_tv("the video layer alone", shows((1280, 720), BLACK, BLACK))
        command("ui")
        d.wait_for("Mode Change prev:2, new:1")
        wait_tv("the LCD picture again", lcd)
        command("player")
        d.wait_for("Mode Change prev:1, new:3")
        wait_tv("a dark player layer", shows((1280, 720), BLACK, BLACK))
        player = subprocess.Popen([os.path.join(BIN, "vexa-play"), "1280", "720", "150", "60",
                                   "200"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  env=env)
        play = player.stdout.readline().decode().strip()
        check(play.startswith("PLAY[1,1,0,c"), "player said %r" % play)
        command(play)
        colour = bt601(150, 60, 200)
        wait_tv("the PLAY[ picture", shows((1280, 720), colour, colour))
        # In mix mode the LCD lies over the video layer, which keeps its last picture until a
        # camera frame comes: the bars over the PLAY[ picture.
        command("mix")
        d.wait_for("Mode Change prev:3, new:0")
        wait_tv("the LCD over the layer", shows((1280, 720), colour, UI_BAR))
        check(d.stop() == 0, "status")
    finally:
        d.kill()
        if player:
            player.stdin.close()
            player.wait(timeout=HANG)
    physmem_check()


def case_camera_modes():
    """With a camera streaming, cam shows its frames and mix shows them between the LCD bars;
    player takes the window away (the layer keeps whatever it last showed). While the camera
    thread does not stream, the layer stays dark."""
    frame = os.path.join(ROOT, "frame.nv12")
    y, cb, cr = 120, 90, 170
    with open(frame, "wb") as f:
        f.write(bytes([y]) * (1280 * 720) + bytes([cb, cr]) * (1280 * 720 // 4))
    env = base_env(VEXA_SIM_VIDEO0_NODE="chr", VEXA_SIM_VIDEO0_SOURCE="nv12:" + frame)
    d = Daemon(env=env)
    try:
        # Until the camera thread streams or has given up; which one it is decides the
        # picture, so the wait has no end of its own but the hang guard.
        end = time.monotonic() + HANG
        while not (camera_streams(d) or "Cam In Exit" in d.text()):
            check(time.monotonic() < end, "the camera thread neither streams nor ended")
            time.sleep(0.05)
        video = bt601(y, cb, cr) if camera_streams(d) else BLACK
        command("cam")
        wait_tv("the camera alone", shows((1280, 720), video, video))
        command("mix")
        wait_tv("the camera between the bars", shows((1280, 720), video, UI_BAR))
        command("player")
        wait_tv("no LCD in player mode",
                lambda pic: pic.size == (1280, 720) and not near(pic.getpixel((640, 5)), UI_BAR))
        check(d.stop() == 0, "status")
    finally:
        d.kill()


def case_resolution():
    """res 0: the TV goes down, the pause for the camera's reopen (all of its 300 ms here,
    where no camera takes it), the text, and up again at 1920x1080."""
    d = Daemon(env=base_env(VEXA_SLEEP_SCALE="1"))
    try:
        wait_tv("the LCD at 1280x720", shows((1280, 720), BLACK, UI_BAR))
        sent = time.monotonic()
        command("res", "0")
        start = d.wait_for("Do Resolution Change 0")
        d.wait_for("[HDMI] Resolution Changed-go Preset !", start=start)
        check(time.monotonic() - sent >= 0.3, "no 300 ms pause before the preset text")
        pos = d.wait_for("Output Type is :12", start=start)
        d.wait_for("TV-F[0] Alloc Request size:8294400", start=pos)
        wait_tv("the LCD scaled to 1920x1080", shows((1920, 1080), BLACK, UI_BAR))
        check(d.stop() == 0, "status")
    finally:
        d.kill()
    physmem_check()


def case_sizes_differ():
    """An LCD larger than the TV and than a still block, with a still shown: the picture is
    the still and no device meets a bad address."""
    write_bmp(os.path.join(ROOT, "still.bmp"), 1280, 720, (90, 90, 220))
    d = Daemon(env=base_env(VEXA_SIM_LCD_SIZE="1920x1080"))
    try:
        command("still=" + os.path.join(ROOT, "still.bmp"))
        wait_tv("the still", shows((1280, 720), (90, 90, 220), (90, 90, 220)))
        check(d.stop() == 0, "status")
    finally:
        d.kill()
    physmem_check()
    tv = sim_state().get("tv", {})
    check(tv.get("refused_addresses", 0) == 0, "refused addresses: %s" % tv)


def case_exit_releases():
    """SIGINT while connected: every device of the stack closed, nothing mapped."""
    d = Daemon()
    try:
        wait_tv("the LCD picture", shows((1280, 720), BLACK, UI_BAR))
        wait_state("fb10 open with 4 buffers mapped",
                   lambda st: st["/dev/graphics/fb10"]["open"] == 1
                   and st["/dev/graphics/fb10"].get("buffers") == 4
                   and st["/dev/graphics/fb10"]["mappings"] == 4)
        check(d.stop("sigint") == 0, "status")
    finally:
        d.kill()
    text = d.text()
    check(text.find("==> HDP Detect Exit") > text.find("-->Do Exiting !!!!"), text)
    state = sim_state()
    for name in TV_DEVICES:
        dev = state[name]
        check(dev["open"] == 0 and dev["mappings"] == 0 and dev.get("buffers", 0) == 0,
              "%s left open, mapped or allocated: %s" % (name, dev))
    check(state["/dev/video16"]["opens"] >= 1, "no TV connect: %s" % state)
    physmem_check()
    wait_tv("a dark TV after the exit", shows((1280, 720), BLACK, BLACK))


def vexa_sim(*args):
    return subprocess.run([os.path.join(BIN, "vexa-sim"), *args], capture_output=True,
                          timeout=HANG)


def ddc_transfers():
    return sim_state().get("/dev/i2c-2", {}).get("transfers", 0)


def case_hotplug():
    """Unplug and plug reconnect and read the EDID again; a DVI sink; another LCD picture."""
    d = Daemon()
    try:
        lcd = shows((1280, 720), BLACK, UI_BAR)
        wait_tv("the LCD picture", lcd)
        r = vexa_sim("tv", "unplug")
        check(r.returncode == 0, "unplug: %r" % (r,))
        d.wait_for("HDMI State Change : offline:0")
        wait_tv("a dark TV without cable", shows((1280, 720), BLACK, BLACK))

        reads = ddc_transfers()
        start = len(d.text())
        check(vexa_sim("tv", "plug").returncode == 0, "plug")
        pos = d.wait_for("HDMI State Change : online:1", start=start)
        d.wait_for("Output Type is :12", start=pos)
        wait_tv("the LCD picture after the plug", lcd)
        wait_state("the EDID read again",
                   lambda st: st.get("/dev/i2c-2", {}).get("transfers", 0) > reads)

        start = len(d.text())
        check(vexa_sim("tv", "plug", os.path.abspath(DVI_SINK)).returncode == 0, "plug DVI")
        pos = d.wait_for("HDMI State Change : online:1", start=start)
        pos = d.wait_for("HDMI mode Not Supported", start=pos)
        d.wait_for("Output Type is :12", start=pos)
        wait_tv("the LCD picture on the DVI sink", lcd)

        for args, reason in [(("tv", "plug", "relative.bin"), b"absolute path"),
                             (("tv", "plug", "/no/such.bin"),
                              b"vexa-sim: tv plug: /no/such.bin: No such file or directory\n"),
                             (("lcd", "/no/such.png"),
                              b"vexa-sim: lcd: /no/such.png: No such file or directory\n")]:
            r = vexa_sim(*args)
            check(r.returncode == 1 and reason in r.stderr, "%s: %r" % (args, r))

        picture = os.path.join(ROOT, "lcd.png")
        Image.new("RGBA", (640, 360), (250, 200, 10, 255)).save(picture)
        check(vexa_sim("lcd", picture).returncode == 0, "lcd")
        wait_tv("the new LCD picture", shows((1280, 720), (250, 200, 10), (250, 200, 10)))
        check(d.stop() == 0, "status")
    finally:
        d.kill()
    physmem_check()


if __name__ == "__main__":
    run_case(globals())
