#!/usr/bin/python3
"""Access backend for the test desktop: grants every request.

xdg-desktop-portal 1.16 exports its Screenshot interface only when some
backend implements org.freedesktop.impl.portal.Access. The wlr backend never
makes the frontend call AccessDialog, so this only has to own its name.
"""
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.impl.portal.desktop.glimseltest"
XML = """
<node>
  <interface name="org.freedesktop.impl.portal.Access">
    <method name="AccessDialog">
      <arg type="o" name="handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="s" name="subtitle" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
  </interface>
</node>
"""


def on_call(conn, sender, path, iface, method, params, invocation):
    print(f"access-stub: {method} granted", file=sys.stderr, flush=True)
    invocation.return_value(GLib.Variant("(ua{sv})", (0, {})))


def on_name_acquired(*_):
    print("access-stub: ready", file=sys.stderr, flush=True)


def main():
    loop = GLib.MainLoop()
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    conn = Gio.bus_get_sync(Gio.BusType.SESSION)
    conn.register_object("/org/freedesktop/portal/desktop", node.interfaces[0], on_call)
    Gio.bus_own_name_on_connection(conn, NAME, Gio.BusNameOwnerFlags.NONE,
                                   on_name_acquired, lambda *_: loop.quit())
    # the bus going away ends us too
    conn.connect("closed", lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
