#!/usr/bin/python3
"""A minimal screen-cast portal for the recording benchmark.

  castportal.py PIPEWIRE_SOCKET NODE WIDTH HEIGHT

Owns org.freedesktop.portal.Desktop on the bus of DBUS_SESSION_BUS_ADDRESS
and grants every CreateSession, SelectSources and Start at once; Start
shares NODE as a monitor of WIDTH x HEIGHT at 0,0; OpenPipeWireRemote hands
out a new connection to PIPEWIRE_SOCKET. Prints "ready" once it owns its name.
"""
import socket
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
XML = """
<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <property name="AvailableCursorModes" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>
"""


def main():
    socket_path, node, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    loop = GLib.MainLoop()

    def respond(sender, token, results):
        path = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)
        GLib.idle_add(lambda: bus.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                                              GLib.Variant("(ua{sv})", (0, results))) and False)
        return GLib.Variant("(o)", (path,))

    def on_call(conn, sender, path, interface, method, params, invocation):
        if method == "Close":
            invocation.return_value(None)
            return
        options = params.unpack()[-1]
        token = options.get("handle_token", "t")
        if method == "CreateSession":
            session = "%s/session/%s/%s" % (PATH, sender[1:].replace(".", "_"), options["session_handle_token"])
            conn.register_object(session, info.interfaces[1], on_call, None, None)
            invocation.return_value(respond(sender, token, {"session_handle": GLib.Variant("s", session)}))
        elif method == "SelectSources":
            invocation.return_value(respond(sender, token, {}))
        elif method == "Start":
            stream = (node, {"source_type": GLib.Variant("u", 1),
                             "position": GLib.Variant("(ii)", (0, 0)),
                             "size": GLib.Variant("(ii)", (width, height))})
            invocation.return_value(respond(sender, token, {"streams": GLib.Variant("a(ua{sv})", [stream])}))
        elif method == "OpenPipeWireRemote":
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(socket_path)
            fds = Gio.UnixFDList.new_from_array([s.detach()])
            invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)

    def on_property(conn, sender, path, interface, name):
        return GLib.Variant("u", 3)

    bus.register_object(PATH, info.interfaces[0], on_call, on_property, None)

    def on_name(*_):
        print("ready", flush=True)

    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, on_name, lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
