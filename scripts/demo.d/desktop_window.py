#!/usr/bin/python3
"""A window for the command line's desktop: a note with a title and a few
lines a person reads (and the text reader too), and a clock line with a bar
that moves, so the desktop keeps changing (frames flow only then) and a
frame of the recording shows when it was taken. While STATE_FILE exists the
clock line turns red and shows its text with the seconds since it appeared.

  desktop_window.py READY_FILE STATE_FILE   (READY_FILE is written once the window shows)
"""
import os
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

CSS = b"""
window { background: #f4f1ea; }
#title { font: bold 44px "DejaVu Sans"; color: #1b2a4a; }
#line { font: 30px "DejaVu Sans"; color: #222222; }
#clock { font: bold 30px "DejaVu Sans Mono"; color: #ffffff; background: #2b5797; padding: 6px 14px; }
#rec { font: bold 30px "DejaVu Sans Mono"; color: #ffffff; background: #c01c28; padding: 6px 14px; }
"""

LINES = ["GLIMSEL DEMO NOTES", "Record the screen", "Read the text", "Cut out the ball"]


def state(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().strip(), os.stat(path).st_mtime
    except OSError:
        return None, 0.0


def main(ready_file, state_file):
    provider = Gtk.CssProvider()
    provider.load_from_data(CSS)
    win = Gtk.Window(title="Glimsel notes")
    Gtk.StyleContext.add_provider_for_screen(win.get_screen(), provider, Gtk.STYLE_PROVIDER_PRIORITY_USER)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=18, margin=40)
    for i, text in enumerate(LINES):
        label = Gtk.Label(label=text, xalign=0)
        label.set_name("title" if i == 0 else "line")
        box.pack_start(label, False, False, 0)
    clock = Gtk.Label(xalign=0)
    clock.set_name("clock")
    bar = Gtk.ProgressBar()
    box.pack_end(bar, False, False, 0)
    box.pack_end(clock, False, False, 0)
    win.add(box)
    win.connect("destroy", Gtk.main_quit)
    t0 = time.monotonic()

    def tick():
        t = time.monotonic() - t0
        text, since = state(state_file)
        if text is None:
            clock.set_name("clock")
            clock.set_text(f"open for {t:4.1f} s")
        else:
            clock.set_name("rec")
            clock.set_text(f"\u25cf {text} {max(0.0, time.time() - since):4.1f} s")
        bar.set_fraction((t % 4) / 4)
        return True

    def shown(*_):
        with open(ready_file, "w") as f:
            f.write("shown\n")
        return False

    tick()
    GLib.timeout_add(100, tick)
    win.connect("map-event", lambda *_: GLib.timeout_add(500, shown) and False)
    win.show_all()
    Gtk.main()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
