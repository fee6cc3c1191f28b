#!/usr/bin/python3
"""A full-screen GTK 4 window of one colour for the GNOME tests.

  gnome_window.py FPS TITLE COLOUR...   (#rrggbb; FPS 0: the first colour, still)
  gnome_window.py 0 TITLE grid COLUMNS ROWS COLOUR...

The colours change every 1/FPS s, so a screen cast gets damage and frames of
known content. With "grid" the window is cut into COLUMNS x ROWS blocks,
filled with the colours row by row (block edges at i * width // COLUMNS).
Prints "shown" once the window has been drawn on screen.
"""
import sys

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("Gdk", "4.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

fps = float(sys.argv[1])
title = sys.argv[2]
grid = None
if sys.argv[3:4] == ["grid"]:
    grid = (int(sys.argv[4]), int(sys.argv[5]))
    colours = sys.argv[6:]
else:
    colours = sys.argv[3:] or ["#ff0000"]
css = Gtk.CssProvider()
state = {"i": 0, "told": False}


def paint():
    css.load_from_data(f"window {{ background: {colours[state['i'] % len(colours)]}; }}".encode())
    state["i"] += 1
    return True


def on_frame(widget, _clock):
    # A couple of frames after mapping, the compositor shows the window.
    state["frames"] = state.get("frames", 0) + 1
    if not state["told"] and state["frames"] >= 3:
        state["told"] = True
        GLib.timeout_add(300, tell)
    return True


def tell():
    print("shown", flush=True)
    return False


def rgb(colour):
    return tuple(int(colour[i:i + 2], 16) / 255 for i in (1, 3, 5))


def draw_grid(_area, cr, width, height):
    cols, rows = grid
    for r in range(rows):
        for c in range(cols):
            cr.set_source_rgb(*rgb(colours[(r * cols + c) % len(colours)]))
            x0, x1 = c * width // cols, (c + 1) * width // cols
            y0, y1 = r * height // rows, (r + 1) * height // rows
            cr.rectangle(x0, y0, x1 - x0, y1 - y0)
            cr.fill()


def activate(app):
    w = Gtk.ApplicationWindow(application=app, title=title)
    if grid:
        area = Gtk.DrawingArea()
        area.set_draw_func(draw_grid)
        w.set_child(area)
    Gtk.StyleContext.add_provider_for_display(Gdk.Display.get_default(), css,
                                              Gtk.STYLE_PROVIDER_PRIORITY_USER)
    paint()
    w.add_tick_callback(on_frame)
    w.fullscreen()
    w.present()
    if fps > 0:
        GLib.timeout_add(max(1, int(1000 / fps)), paint)


app = Gtk.Application(application_id=None, flags=0)
app.connect("activate", activate)
app.run([])
