#!/usr/bin/python3
"""End-to-end tests of the files the simulator reads inside the running daemon: an EDID or a
picture named to vexa-sim, and the VEXA_SIM_EDID and VEXA_SIM_LCD_IMAGE settings. A file
that is missing, a directory, a FIFO or of the wrong form is refused with the file and the
cause, and the daemon goes on serving with the simulated TV as it was.

Run as: e2e_sim_files.py CASE   (VEXA_ROOT and VEXA_BIN set by the test runner).
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_daemon import ROOT, check, run_case  # noqa: E402
from e2e_tv import (BLACK, DVI_SINK, HDMI_TV, UI_BAR, Daemon, base_env, shows,  # noqa: E402
                    sim_state, vexa_sim, wait_tv)

FILES = os.path.join(ROOT, "files")
LCD_UI = shows((1280, 720), BLACK, UI_BAR)  # the built-in LCD picture over a black TV


def bad_files():
    """Files that are no EDID and no PNG, by name; "missing" is not there."""
    os.makedirs(os.path.join(FILES, "directory"), exist_ok=True)
    edid = open(HDMI_TV, "rb").read()  # a base block and one extension
    for name, data in [("empty", b""), ("junk", bytes.fromhex("8f13a702e45bc9")),
                       ("odd", edid[:100]), ("headless", b"\0" * 8 + edid[8:]),
                       ("cut", edid[:128]), ("large", edid * 129)]:
        with open(os.path.join(FILES, name), "wb") as f:
            f.write(data)
    fifo = os.path.join(FILES, "fifo")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)  # never opened for writing: a reader that waited would hang
    return {name: os.path.join(FILES, name) for name in
            ("directory", "missing", "empty", "junk", "odd", "headless", "cut", "large", "fifo")}


def refused(args, reason):
    """vexa-sim ARGS is refused: status 1, nothing on standard output, the reason alone."""
    r = vexa_sim(*args)
    want = "vexa-sim: %s\n" % reason
    check((r.returncode, r.stdout, r.stderr.decode()) == (1, b"", want),
          "%s: %r, not status 1 with %r" % (" ".join(args), r, want))


def case_plug_refused():
    """tv plug and lcd with files that cannot serve: refused, the TV and LCD as they were,
    no hot-plug event, the daemon and the simulator still serving."""
    files = bad_files()
    d = Daemon()
    try:
        wait_tv("the LCD picture", LCD_UI)
        start = len(d.text())
        rows = [
            ("directory", "Is a directory"),
            ("missing", "No such file or directory"),
            ("fifo", "not a regular file"),
            ("empty", "is empty"),
            ("junk", "is 7 bytes, not a multiple of 128"),
            ("odd", "is 100 bytes, not a multiple of 128"),
            ("headless", "no EDID header"),
            ("cut", "is 128 bytes, its base block announces 1 extension block (256 bytes)"),
            ("large", "is 33024 bytes, more than 32768"),
        ]
        for name, cause in rows:
            refused(("tv", "plug", files[name]), "tv plug: %s: %s" % (files[name], cause))
        for name, cause in [("directory", "Is a directory"),
                            ("missing", "No such file or directory"),
                            ("fifo", "not a regular file"), ("junk", "not a PNG file")]:
            refused(("lcd", files[name]), "lcd: %s: %s" % (files[name], cause))

        check(d.proc.poll() is None, "the daemon ended:\n" + d.text())
        d.wait_serving()
        check("HDMI State Change" not in d.text()[start:],
              "a refused plug changed the cable:\n" + d.text()[start:])
        check(sim_state()["tv"]["cable"] is True, "the cable: %s" % sim_state()["tv"])
        wait_tv("the LCD picture after the refusals", LCD_UI)
        # The simulated TV still takes a sound EDID.
        r = vexa_sim("tv", "plug", DVI_SINK)
        check(r.returncode == 0 and r.stderr == b"", "plug DVI: %r" % (r,))
        pos = d.wait_for("HDMI State Change : online:1", start=start)
        d.wait_for("HDMI mode Not Supported", start=pos)
        check(d.stop() == 0, "status")
    finally:
        d.kill()


def case_bad_settings():
    """VEXA_SIM_EDID and VEXA_SIM_LCD_IMAGE naming a directory or junk at start: each told
    once with the file and the cause; the TV answers as with no EDID and the LCD shows the
    built-in picture; the EDID setting, read at every open of the bus, serves once sound."""
    files = bad_files()
    for name, edid_cause, lcd_cause in [("directory", "Is a directory", "Is a directory"),
                                        ("junk", "is 7 bytes, not a multiple of 128",
                                         "not a PNG file")]:
        path = files[name]
        d = Daemon(env=base_env(VEXA_SIM_EDID=path, VEXA_SIM_LCD_IMAGE=path))
        try:
            d.wait_for("Output Type is :12")  # connected anyway, as the appliance does
            wait_tv("the built-in LCD picture", LCD_UI)
            edid_line = "[sim] VEXA_SIM_EDID: %s: %s; no TV answers\n" % (path, edid_cause)
            lcd_line = "[sim] VEXA_SIM_LCD_IMAGE: %s: %s\n" % (path, lcd_cause)
            check("EDIDRead() failed!" in d.text(), "the EDID was read:\n" + d.text())

            # The TV of the settings plugged in again: the bus opens again, the file is
            # refused again, and not told again.
            start = len(d.text())
            check(vexa_sim("tv", "plug").returncode == 0, "plug")
            pos = d.wait_for("HDMI State Change : online:1", start=start)
            d.wait_for("Output Type is :12", start=pos)
            check("EDIDRead() failed!" in d.text()[pos:], "the EDID was read:\n" + d.text())
            for line in (edid_line, lcd_line):
                check(d.text().count(line) == 1, "%r not told once:\n%s" % (line, d.text()))

            # Made sound, the same setting serves the TV's EDID at the next plug.
            if os.path.isdir(path):
                os.rmdir(path)
            shutil.copyfile(HDMI_TV, path)
            start = len(d.text())
            check(vexa_sim("tv", "plug").returncode == 0, "plug")
            pos = d.wait_for("HDMI State Change : online:1", start=start)
            d.wait_for("Output Type is :12", start=pos)
            check("Fail to Read" not in d.text()[pos:], "the sound EDID failed:\n" + d.text())
            check(d.stop() == 0, "status")
        finally:
            d.kill()


if __name__ == "__main__":
    run_case(globals())
