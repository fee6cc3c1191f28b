#!/usr/bin/python3
"""Keys and pointer for a headless GNOME without a person: mutter's own
RemoteDesktop D-Bus API (no dialog; any client of the session bus may use it).

  gnome_input.py ACTION...
    key NAME         press and release a key (Escape, Return, Tab, space, arrows, a letter, 0xNNNN)
    combo A+B        hold A, press B (shift+Tab, alt+s)
    move X Y         pointer to X, Y of the current monitor (logical pixels)
    down / up        press / release the left button
    click X Y        move there, press and release
    monitor N        later pointer actions on virtual monitor N (default 0)
    sleep S          wait S seconds

Absolute pointer motion needs a stream: a screen cast of each monitor linked
to the RemoteDesktop session (no frames are read), as mutter requires.
"""
import sys
import time

from gi.repository import Gio, GLib

KEYSYMS = {"Escape": 0xff1b, "Return": 0xff0d, "Tab": 0xff09, "space": 0x20, "Left": 0xff51,
           "Up": 0xff52, "Right": 0xff53, "Down": 0xff54, "shift": 0xffe1, "ctrl": 0xffe3,
           "alt": 0xffe9, "Home": 0xff50, "End": 0xff57}
BTN_LEFT = 0x110
RD, SC = "org.gnome.Mutter.RemoteDesktop", "org.gnome.Mutter.ScreenCast"

bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def call(name, path, iface, method, args=None, reply=None):
    return bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                         0, 10000, None)


def keysym(name):
    if name in KEYSYMS:
        return KEYSYMS[name]
    if name.startswith("0x"):
        return int(name, 16)
    if len(name) == 1:
        return ord(name)
    raise SystemExit(f"unknown key {name}")


def pump(seconds):
    ctx = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        ctx.iteration(False) or time.sleep(0.005)


def main(argv):
    rd = call(RD, "/org/gnome/Mutter/RemoteDesktop", RD, "CreateSession", None, "(o)").unpack()[0]
    rd_id = call(RD, rd, "org.freedesktop.DBus.Properties", "Get",
                 GLib.Variant("(ss)", (RD + ".Session", "SessionId")), "(v)").unpack()[0]
    monitors = sorted({int(argv[i + 1]) for i, a in enumerate(argv) if a == "monitor"} | {0})
    streams = {}
    if any(a in ("move", "click") for a in argv):
        sc = call(SC, "/org/gnome/Mutter/ScreenCast", SC, "CreateSession",
                  GLib.Variant("(a{sv})", ({"remote-desktop-session-id": GLib.Variant("s", rd_id)},)),
                  "(o)").unpack()[0]
        for m in monitors:
            streams[m] = call(SC, sc, SC + ".Session", "RecordMonitor",
                              GLib.Variant("(sa{sv})", (f"Meta-{m}", {})), "(o)").unpack()[0]
    rds = RD + ".Session"
    call(RD, rd, rds, "Start")
    pump(0.3)

    def key(sym, state):
        call(RD, rd, rds, "NotifyKeyboardKeysym", GLib.Variant("(ub)", (sym, state)))

    def button(state):
        call(RD, rd, rds, "NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, state)))

    # mutter drops the first key of a session on its way to a client window:
    # a Shift tap goes first.
    if any(a in ("key", "combo") for a in argv):
        key(keysym("shift"), True), pump(0.03), key(keysym("shift"), False), pump(0.05)

    monitor, i = 0, 0
    while i < len(argv):
        a = argv[i]
        if a == "key":
            s = keysym(argv[i + 1])
            key(s, True), pump(0.03), key(s, False)
            i += 2
        elif a == "combo":
            mod, k = (keysym(n) for n in argv[i + 1].split("+"))
            key(mod, True), key(k, True), pump(0.03), key(k, False), key(mod, False)
            i += 2
        elif a in ("move", "click"):
            x, y = float(argv[i + 1]), float(argv[i + 2])
            call(RD, rd, rds, "NotifyPointerMotionAbsolute",
                 GLib.Variant("(sdd)", (streams[monitor], x, y)))
            pump(0.1)
            if a == "click":
                button(True), pump(0.05), button(False)
            i += 3
        elif a in ("down", "up"):
            button(a == "down")
            i += 1
        elif a == "monitor":
            monitor = int(argv[i + 1])
            i += 2
        elif a == "sleep":
            pump(float(argv[i + 1]))
            i += 2
        else:
            raise SystemExit(f"unknown action {a}")
        pump(0.1)
    pump(0.2)
    call(RD, rd, rds, "Stop")


if __name__ == "__main__":
    main(sys.argv[1:])
