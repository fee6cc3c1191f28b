#!/usr/bin/python3
"""Answers GNOME's windows without a person, through accessibility (AT-SPI).

  gnome_ui.py press APP LABEL [SECONDS]   press the button (or tab, check box) named LABEL
  gnome_ui.py select APP [SECONDS]        select the first row of every list of APP
  gnome_ui.py has APP LABEL [SECONDS]     exit 0 when a widget named LABEL shows up
  gnome_ui.py windows APP                 print the names of APP's windows, one a line
  gnome_ui.py grab OUT.png                the screen through gnome-shell's own API

Each action waits up to SECONDS (default 15) for what it needs; exit 1 when
it is not there by then.
"""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

CLICKABLE = {"push button", "page tab", "toggle button", "check box"}


def apps(name):
    import pyatspi
    desk = pyatspi.Registry.getDesktop(0)
    for i in range(desk.childCount):
        app = desk.getChildAtIndex(i)
        if app is not None and app.name == name:
            yield app


def walk(node, depth=0):
    if depth > 40:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        if child is not None:
            yield from walk(child, depth + 1)


def named(node, label):
    try:
        return node.name == label or node.name.endswith(" " + label)
    except Exception:
        return False


def until(limit, attempt):
    end = time.monotonic() + limit
    while True:
        if attempt():
            return 0
        if time.monotonic() >= end:
            return 1
        time.sleep(0.2)


def press(app_name, label, limit=15):
    def attempt():
        for app in apps(app_name):
            for node in walk(app):
                try:
                    if node.getRoleName() not in CLICKABLE or not named(node, label):
                        continue
                    act = node.queryAction()
                    names = [act.getName(k) for k in range(act.nActions)]
                except Exception:
                    continue
                k = names.index("click") if "click" in names else 0
                # a window still being mapped refuses: try again
                if act.doAction(k):
                    print(f"pressed {node.name!r}")
                    return True
        return False
    return until(limit, attempt)


def select(app_name, limit=15):
    def attempt():
        done = False
        for app in apps(app_name):
            for node in walk(app):
                try:
                    if node.getRoleName() not in ("list", "list box") or not node.childCount:
                        continue
                    if node.querySelection().selectChild(0):
                        print(f"selected {node.getChildAtIndex(0).name!r}")
                        done = True
                except Exception:
                    continue
        return done
    return until(limit, attempt)


def has(app_name, label, limit=15):
    return until(limit, lambda: any(named(n, label) for app in apps(app_name) for n in walk(app)))


def windows(app_name):
    for app in apps(app_name):
        for i in range(app.childCount):
            w = app.getChildAtIndex(i)
            if w is not None:
                print(w.name)
    return 0


def grab(out):
    # gnome-shell lets only a few well-known names take screenshots through
    # its own API; org.gnome.Screenshot is one of them.
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                  GLib.Variant("(su)", ("org.gnome.Screenshot", 4)), None, 0, 5000, None)
    # the shell learns of the new owner through a signal: let it arrive
    ctx = GLib.MainContext.default()
    end = time.monotonic() + 0.3
    while time.monotonic() < end:
        ctx.iteration(False) or time.sleep(0.01)
    ok, _ = bus.call_sync("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                          "org.gnome.Shell.Screenshot", "Screenshot",
                          GLib.Variant("(bbs)", (False, False, out)), GLib.VariantType("(bs)"),
                          0, 10000, None).unpack()
    return 0 if ok else 1


def main(argv):
    action, args = argv[1], argv[2:]
    if action == "press":
        return press(args[0], args[1], float(args[2]) if len(args) > 2 else 15)
    if action == "select":
        return select(args[0], float(args[1]) if len(args) > 1 else 15)
    if action == "has":
        return has(args[0], args[1], float(args[2]) if len(args) > 2 else 15)
    if action == "windows":
        return windows(args[0])
    if action == "grab":
        return grab(args[0])
    sys.exit(f"unknown action {action}")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
