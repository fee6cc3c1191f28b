"""A small desktop-portal client for checking the test desktop itself.

Requests wait for their Response signal with a time limit. ScreenCast:
screencast(stack) runs CreateSession, SelectSources, Start and
OpenPipeWireRemote and returns what a recording client gets from the portal.
Needs Debian's python3-gi (/usr/bin/python3).
"""
import os
import time

from gi.repository import Gio, GLib

PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
SCREENCAST = "org.freedesktop.portal.ScreenCast"


class PortalError(RuntimeError):
    pass


class Client:
    def __init__(self, env, timeout=10):
        self.timeout = timeout
        self.context = GLib.MainContext.new()
        self.context.push_thread_default()
        self.bus = Gio.DBusConnection.new_for_address_sync(
            env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.sender = self.bus.get_unique_name()[1:].replace(".", "_")
        self.count = 0

    def close(self):
        self.bus.close_sync(None)
        self.context.pop_thread_default()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def token(self, kind="glimseltest"):
        self.count += 1
        return f"{kind}{os.getpid()}_{self.count}"

    def request(self, iface, method, args, options):
        """Calls method(args..., options + handle_token); (response, results) of its Response."""
        token = self.token()
        path = f"{PORTAL_PATH}/request/{self.sender}/{token}"
        got = []
        sub = self.bus.signal_subscribe(PORTAL, "org.freedesktop.portal.Request", "Response", path,
                                        None, Gio.DBusSignalFlags.NO_MATCH_RULE,
                                        lambda *a: got.append(a[5].unpack()))
        try:
            opts = dict(options, handle_token=GLib.Variant("s", token))
            params = GLib.Variant.new_tuple(*args, GLib.Variant("a{sv}", opts))
            self.bus.call_sync(PORTAL, PORTAL_PATH, iface, method, params, GLib.VariantType("(o)"),
                               Gio.DBusCallFlags.NONE, self.timeout * 1000, None)
            end = time.monotonic() + self.timeout
            while not got:
                if time.monotonic() >= end:
                    raise PortalError(f"{method}: no Response within {self.timeout} s")
                self.context.iteration(False) or time.sleep(0.005)
            return got[0]
        finally:
            self.bus.signal_unsubscribe(sub)

    def call(self, iface, method, params, reply, fds=False):
        if fds:
            return self.bus.call_with_unix_fd_list_sync(
                PORTAL, PORTAL_PATH, iface, method, params, GLib.VariantType(reply),
                Gio.DBusCallFlags.NONE, self.timeout * 1000, None, None)
        return self.bus.call_sync(PORTAL, PORTAL_PATH, iface, method, params, GLib.VariantType(reply),
                                  Gio.DBusCallFlags.NONE, self.timeout * 1000, None)

    def screencast(self, cursor_mode=2, restore_token=None):
        """A started monitor stream: dict(session, node, props, fd, restore_token).

        fd is the PipeWire remote (the caller closes it); session stays open
        until close_session(session)."""
        code, res = self.request(SCREENCAST, "CreateSession", [],
                                 {"session_handle_token": GLib.Variant("s", self.token("session"))})
        if code != 0:
            raise PortalError(f"CreateSession answered {code}")
        session = res["session_handle"]
        opts = {"types": GLib.Variant("u", 1), "multiple": GLib.Variant("b", False),
                "cursor_mode": GLib.Variant("u", cursor_mode), "persist_mode": GLib.Variant("u", 2)}
        if restore_token:
            opts["restore_token"] = GLib.Variant("s", restore_token)
        code, _ = self.request(SCREENCAST, "SelectSources", [GLib.Variant("o", session)], opts)
        if code != 0:
            raise PortalError(f"SelectSources answered {code}")
        code, res = self.request(SCREENCAST, "Start", [GLib.Variant("o", session), GLib.Variant("s", "")], {})
        if code != 0 or not res.get("streams"):
            raise PortalError(f"Start answered {code} with {res}")
        node, props = res["streams"][0]
        reply, fdlist = self.call(SCREENCAST, "OpenPipeWireRemote",
                                  GLib.Variant("(oa{sv})", (session, {})), "(h)", fds=True)
        fd = fdlist.get(reply.unpack()[0])
        return {"session": session, "node": node, "props": props, "fd": fd,
                "restore_token": res.get("restore_token")}

    def close_session(self, session):
        self.bus.call_sync(PORTAL, session, "org.freedesktop.portal.Session", "Close", None, None,
                           Gio.DBusCallFlags.NONE, self.timeout * 1000, None)

    def cursor_modes(self):
        r = self.call("org.freedesktop.DBus.Properties", "Get",
                      GLib.Variant("(ss)", (SCREENCAST, "AvailableCursorModes")), "(v)")
        return r.unpack()[0]


def read_frames(client, stack, count, build=None):
    """Starts a ScreenCast and reads count frames with pwframes, the screen animated meanwhile.

    Returns (format line, [RRGGBB of each frame's centre])."""
    import subprocess
    build = build or os.environ.get("GLIMSEL_BUILD", "")
    reader = os.path.join(build, "tests", "harness", "pwframes")
    if not os.access(reader, os.X_OK):
        raise PortalError(f"{reader} is not built")
    cast = client.screencast()
    try:
        colours = ["#ff0000", "#00ff00", "#0000ff"]
        with stack.animated_background(colours):
            r = subprocess.run([reader, str(cast["fd"]), str(cast["node"]), str(count)],
                               env=stack.env, pass_fds=(cast["fd"],), capture_output=True,
                               text=True, timeout=30)
    finally:
        os.close(cast["fd"])
        client.close_session(cast["session"])
    if r.returncode != 0:
        raise PortalError(f"pwframes failed ({r.returncode}): {r.stderr}")
    lines = r.stdout.splitlines()
    return lines[0], [l.split()[2] for l in lines[1:]]
