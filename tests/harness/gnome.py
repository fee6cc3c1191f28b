"""A headless GNOME desktop with GNOME's own portal back-end, for tests.

GnomeStack: a private system bus with a mock logind (gnome-shell's start-up
needs one), a private session bus that activates the permission store, the
accessibility bus, dconf and xdg-desktop-portal-gnome, PipeWire with
WirePlumber, gnome-shell --headless with one or more virtual monitors, the
GNOME back-end and xdg-desktop-portal restricted to GNOME's portals, all in
one temporary directory. A desktop.Stack like PortalStack: every daemon is
stopped by its process group on exit, then anything else carrying its
XDG_RUNTIME_DIR; every wait has a limit.

Nobody sits at this desktop, so what GNOME asks is answered through
accessibility (gnome_ui.py: press a button, select a row), through the
permission store (grants, stored restore data) or through mutter's
RemoteDesktop input (gnome_input.py). Run /usr/bin/python3 (python3-gi).
"""
import contextlib
import os
import shutil
import subprocess
import tempfile

import desktop
from desktop import Daemons, StackError, clean_env, gdbus, has_name

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = desktop.PYTHON
SERVICES = "/usr/share/dbus-1/services"
ACTIVATED = ("org.freedesktop.impl.portal.PermissionStore.service", "org.a11y.Bus.service",
             "ca.desrt.dconf.service", "org.freedesktop.impl.portal.desktop.gnome.service")
BACKEND = "org.freedesktop.impl.portal.desktop.gnome"
BACKEND_EXE = "/usr/libexec/xdg-desktop-portal-gnome"
STORE = ["-d", "org.freedesktop.impl.portal.PermissionStore",
         "-o", "/org/freedesktop/impl/portal/PermissionStore"]
STORE_IFACE = "org.freedesktop.impl.portal.PermissionStore"
TOOLS = ("dbus-daemon", "gnome-shell", "pipewire", "wireplumber", "pw-cli", "gdbus",
         "/usr/libexec/xdg-desktop-portal", BACKEND_EXE)

SYSTEM_BUS = desktop.BUS_CONFIG.replace("<type>session</type>", "<type>system</type>")


class GnomeStack(desktop.Stack):
    """GNOME headless with monitors of the given sizes, side by side from 0,0.

    After start(): env (the environment for clients: both buses, Wayland,
    XDG_RUNTIME_DIR with PipeWire's socket), base, width and height (of the
    first monitor), monitors. Screenshots are granted in the permission store
    unless grant_screenshot is false.
    """

    def __init__(self, monitors=((1280, 720),), grant_screenshot=True, timeout=30, keep=False):
        super().__init__(timeout, keep)
        self.monitors = [tuple(m) for m in monitors]
        self.width, self.height = self.monitors[0]
        self.grant_screenshot = grant_screenshot

    def start(self):
        for tool in TOOLS:
            if not shutil.which(tool):
                raise StackError(f"{tool} is missing: install scripts/packages/gnome.txt")
        self.base = tempfile.mkdtemp(prefix="glimsel-gnome.")
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _dirs(self):
        names = ("run", "logs", "config", "home", "data", "services", "sysservices", "portals")
        paths = {n: os.path.join(self.base, n) for n in names}
        for p in paths.values():
            os.makedirs(p)
        os.chmod(paths["run"], 0o700)
        for s in ACTIVATED:
            shutil.copy(os.path.join(SERVICES, s), paths["services"])
        # Only GNOME's back-ends: Screenshot and ScreenCast from the GNOME one,
        # Access from gnome-shell.
        for p in ("gnome.portal", "gnome-shell.portal"):
            shutil.copy(os.path.join("/usr/share/xdg-desktop-portal/portals", p), paths["portals"])
        return paths

    def _start(self):
        d = self._dirs()
        run = d["run"]
        self.daemons = Daemons(d["logs"])
        env = clean_env(XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=d["config"], HOME=d["home"],
                        XDG_DATA_HOME=d["data"], XDG_CACHE_HOME=os.path.join(d["home"], ".cache"),
                        XDG_CURRENT_DESKTOP="GNOME", XDG_SESSION_TYPE="wayland",
                        XDG_SESSION_DESKTOP="gnome", XDG_DESKTOP_PORTAL_DIR=d["portals"],
                        DBUS_SESSION_BUS_ADDRESS=f"unix:path={run}/bus",
                        DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={run}/system_bus",
                        WAYLAND_DISPLAY="wayland-0", NO_AT_BRIDGE="0", GTK_A11Y="atspi")
        env.pop("DBUS_SYSTEM_BUS_ADDRESS_OUTER", None)
        self.env = env
        self._buses(d)
        # gnome-shell's login manager wants logind's sessions and seats.
        self.daemons.start("logind", [PYTHON, "-m", "dbusmock", "--system", "--template", "logind"], env)
        self._wait(lambda: self._system_has("org.freedesktop.login1"), "the mock logind")
        self._pipewire()
        self._settings()
        self._shell()
        self.daemons.start("xdpg", [BACKEND_EXE, "--verbose"], env)
        self._wait(lambda: has_name(env, BACKEND), "xdg-desktop-portal-gnome")
        # GNOME starts in the overview; Escape leaves it.
        self.input("key", "Escape")
        self.daemons.start("xdp", ["/usr/libexec/xdg-desktop-portal", "-v"], env)
        self._wait(lambda: has_name(env, desktop.PORTAL), "xdg-desktop-portal")
        self._wait(self._portal_answers, "the Screenshot and ScreenCast portals")
        if self.grant_screenshot:
            self.set_permission("screenshot", "screenshot", "", ["yes"])

    def _buses(self, d):
        base, run = self.base, d["run"]
        for kind, conf, sock, services in (("session", desktop.BUS_CONFIG, "bus", d["services"]),
                                           ("system", SYSTEM_BUS, "system_bus", d["sysservices"])):
            path = os.path.join(base, kind + ".conf")
            with open(path, "w") as f:
                f.write(conf.format(address=f"unix:path={run}/{sock}", services=services))
            self.daemons.start(kind + "-bus", ["dbus-daemon", "--nofork", "--config-file", path], self.env)
        self._wait(lambda: has_name(self.env, "org.freedesktop.DBus"), "the session bus")
        self._wait(lambda: self._system_has("org.freedesktop.DBus"), "the system bus")

    def _settings(self):
        # No banners over the screen's pixels, no animations to wait for.
        for schema, key, value in (("org.gnome.desktop.notifications", "show-banners", "false"),
                                   ("org.gnome.desktop.interface", "enable-animations", "false"),
                                   ("org.gnome.desktop.screensaver", "lock-enabled", "false"),
                                   ("org.gnome.desktop.lockdown", "disable-lock-screen", "true"),
                                   ("org.gnome.desktop.session", "idle-delay", "uint32 0")):
            r = self._run(["gsettings", "set", schema, key, value])
            if r.returncode != 0:
                raise StackError(f"gsettings set {schema} {key} failed: {r.stderr}")

    def _system_has(self, name):
        r = gdbus(self.env, "call", "--system", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
                  "-m", "org.freedesktop.DBus.NameHasOwner", name)
        return r.returncode == 0 and "true" in r.stdout

    def _pipewire(self):
        self.daemons.start("pipewire", ["pipewire"], self.env)
        self._wait(lambda: self._run(["pw-cli", "info", "0"]).returncode == 0, "PipeWire")
        self.daemons.start("wireplumber", ["wireplumber"], self.env)
        self._wait(lambda: 'metadata.name = "default"' in self._run(["pw-cli", "ls", "Metadata"]).stdout,
                   "WirePlumber")

    def _shell(self):
        argv = ["gnome-shell", "--headless", "--wayland", "--no-x11"]
        for w, h in self.monitors:
            argv += ["--virtual-monitor", f"{w}x{h}"]
        self.daemons.start("shell", argv, self.env)
        self._wait(lambda: has_name(self.env, "org.gnome.Shell.Screenshot"), "gnome-shell")
        self._wait(lambda: has_name(self.env, "org.gnome.Mutter.ScreenCast"), "mutter's ScreenCast")
        self._wait(lambda: os.path.exists(os.path.join(self.env["XDG_RUNTIME_DIR"], "wayland-0")),
                   "the Wayland socket")

    def _run(self, argv, timeout=10):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout)

    def _portal_answers(self):
        r = gdbus(self.env, "introspect", "--session", "-d", desktop.PORTAL, "-o", desktop.PORTAL_PATH)
        return all(f"interface org.freedesktop.portal.{i} " in r.stdout
                   for i in ("Screenshot", "ScreenCast"))

    # --- answering what GNOME asks -------------------------------------

    def _tool(self, script, *args, timeout=30):
        r = self._run([PYTHON, os.path.join(HERE, script), *map(str, args)], timeout=timeout)
        if r.returncode != 0:
            raise StackError(f"{script} {' '.join(map(str, args))} failed ({r.returncode}):\n"
                             f"{r.stdout}{r.stderr}")
        return r.stdout

    def ui(self, *args, timeout=30):
        """gnome_ui.py ACTION ...: accessibility actions on the desktop's windows."""
        return self._tool("gnome_ui.py", *args, timeout=timeout)

    def input(self, *args, timeout=30):
        """gnome_input.py ACTION ...: keys and pointer through mutter's RemoteDesktop API."""
        return self._tool("gnome_input.py", *args, timeout=timeout)

    def store(self, method, *args):
        r = gdbus(self.env, "call", "--session", *STORE, "-m", f"{STORE_IFACE}.{method}", *args)
        if r.returncode != 0:
            raise StackError(f"PermissionStore.{method} failed: {r.stderr}")
        return r.stdout

    def set_permission(self, table, ident, app, permissions):
        self.store("SetPermission", table, "true", ident, app,
                   "[" + ",".join(f"'{p}'" for p in permissions) + "]")

    def delete_permission(self, table, ident, app):
        with contextlib.suppress(StackError):
            self.store("DeletePermission", table, ident, app)

    def store_restore_data(self, token, monitor=0):
        """Restore data for token (a UUID) that names virtual monitor `monitor`, as
        GNOME's back-end stores it: (creation time, last use, [(stream id,
        source type 1 = monitor, match string)])."""
        data = (f"<('GNOME', uint32 1, <(int64 1700000000000000, int64 1700000000000000, "
                f"[(uint32 0, uint32 1, <'MetaVendor:MetaVirtualMonitor:0x{monitor:02x}'>)])>)>")
        self.store("Set", "screencast", "true", token, "{'': ['yes']}", data)

    def backend_pid(self):
        """The running GNOME back-end's process id, or None."""
        r = gdbus(self.env, "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
                  "-m", "org.freedesktop.DBus.GetConnectionUnixProcessID", BACKEND)
        if r.returncode != 0:
            return None
        return int(r.stdout.strip().strip("(),").split()[-1].rstrip(","))

    @contextlib.contextmanager
    def colour_window(self, colours, fps=0, title="glimsel colour", grid=None):
        """A full-screen GTK 4 window in colours[0], changing every 1/fps s
        (fps 0: still), or with grid=(columns, rows) blocks of the colours.
        Yields the window's process; waits until it shows."""
        shape = ["grid", str(grid[0]), str(grid[1])] if grid else []
        args = [PYTHON, os.path.join(HERE, "gnome_window.py"), str(fps), title, *shape, *colours]
        log = open(os.path.join(self.base, "logs", "window.log"), "ab")
        p = subprocess.Popen(args, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=log, start_new_session=True)
        log.close()
        try:
            shown = p.stdout.readline()
            if not shown.startswith(b"shown"):
                raise StackError(f"the colour window did not show: {shown!r}\n{desktop.tail(log.name)}")
            yield p
        finally:
            if p.poll() is None:
                p.terminate()
                with contextlib.suppress(subprocess.TimeoutExpired):
                    p.wait(timeout=5)
            if p.poll() is None:
                p.kill()
                p.wait(timeout=5)
            p.stdout.close()

    def grab(self, path):
        """The screen now, through gnome-shell's own screenshot API, as a PNG at path."""
        self._tool("gnome_ui.py", "grab", path)
        return path
