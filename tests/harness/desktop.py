"""Real desktops for tests, benchmarks and the demonstration.

PortalStack: a private session bus, sway headless (software rendering),
PipeWire with WirePlumber, xdg-desktop-portal with its wlr backend and our
Access stub, all in one temporary directory. Xvfb: one X server on a free
display. Both are context managers; every daemon they start is stopped by its
process id on exit, also when starting failed half way. Every wait has a
limit; a piece that does not come up raises StackError with the logs' tails.

Run /usr/bin/python3 (Debian's python3-gi is needed by the Access stub).
"""
import contextlib
import fcntl
import os
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
SHIM_SOURCE = os.path.join(HERE, "xdpw-shm-shim.c")
# The wlr backend's Screenshot always writes this file (grim).
PORTAL_SCREENSHOT = "/tmp/out.png"
SCREENSHOT_LOCK = "/tmp/glimsel-portal-screenshot.lock"
NOBODY = 65534  # sway refuses to run as root
OUTPUT = "HEADLESS-1"
PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
WLR_NAME = "org.freedesktop.impl.portal.desktop.wlr"
ACCESS_NAME = "org.freedesktop.impl.portal.desktop.glimseltest"

PERMISSION_STORE = "/usr/share/dbus-1/services/org.freedesktop.impl.portal.PermissionStore.service"
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>{address}</listen>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

# Variables of the caller's desktop that must not leak into ours.
FOREIGN = ("DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "DBUS_SESSION_BUS_ADDRESS",
           "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP",
           "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "PIPEWIRE_REMOTE",
           "XAUTHORITY", "LD_PRELOAD")


class StackError(RuntimeError):
    pass


def wait_until(check, timeout, what, fail=None):
    """Polls check() every 50 ms until it is true; StackError after timeout s."""
    end = time.monotonic() + timeout
    while True:
        try:
            if check():
                return
        except (OSError, subprocess.SubprocessError):
            pass
        if time.monotonic() >= end:
            raise StackError(f"timed out after {timeout} s waiting for {what}"
                             + (f"\n{fail()}" if fail else ""))
        time.sleep(0.05)


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in FOREIGN}
    env.update(extra)
    return env


def tail(path, lines=25):
    try:
        with open(path, "rb") as f:
            data = f.read().decode("utf-8", "replace").splitlines()
    except OSError as e:
        return f"({e})"
    return "\n".join(data[-lines:])


class Daemons:
    """Background processes, each in its own process group, logs in files."""

    def __init__(self, logdir):
        self.logdir = logdir
        self.procs = []  # (name, Popen)

    def start(self, name, argv, env, uid=None, **popen):
        log = open(os.path.join(self.logdir, name + ".log"), "wb")
        if uid is not None:
            argv = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"] + list(argv)
        try:
            p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                 stderr=subprocess.STDOUT, start_new_session=True, **popen)
        except OSError as e:
            raise StackError(f"{name} could not be started: {e}") from e
        finally:
            log.close()
        self.procs.append((name, p))
        return p

    def check_alive(self):
        for name, p in self.procs:
            if p.poll() is not None:
                raise StackError(f"{name} exited with status {p.returncode}\n{self.report()}")

    def report(self):
        out = []
        for name, _ in self.procs:
            out.append(f"--- {name}.log\n{tail(os.path.join(self.logdir, name + '.log'))}")
        return "\n".join(out)

    def stop(self, grace=3.0):
        """Ends every daemon, newest first: SIGTERM to its group, SIGKILL after grace s."""
        for name, p in reversed(self.procs):
            if p.poll() is None:
                with contextlib.suppress(ProcessLookupError, PermissionError):
                    os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(timeout=grace)
                except subprocess.TimeoutExpired:
                    pass
            # the group may hold children (bus-activated services) after the leader left
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.killpg(p.pid, signal.SIGKILL)
            with contextlib.suppress(subprocess.TimeoutExpired):
                p.wait(timeout=grace)
        self.procs.clear()


def kill_marked(marker):
    """SIGKILLs processes whose environment holds marker (started by our daemons)."""
    mine = os.getpid()
    needle = marker.encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == mine:
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if needle in f.read().split(b"\0"):
                    os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass


def unmount_below(base):
    """Detaches whatever is still mounted inside base (a FUSE mount of a killed service)."""
    with open("/proc/self/mounts") as f:
        points = [line.split()[1] for line in f]
    for point in points:
        if point.startswith(base + "/"):
            with contextlib.suppress(OSError, subprocess.SubprocessError):
                subprocess.run(["umount", "-l", point], capture_output=True, timeout=10)


def build_shim(build, workdir):
    """The preload library: the one CMake built, else compiled here with cc."""
    if build:
        built = os.path.join(build, "tests", "harness", "xdpw-shm-shim.so")
        if os.path.exists(built) and os.path.getmtime(built) >= os.path.getmtime(SHIM_SOURCE):
            return built
    out = os.path.join(workdir, "xdpw-shm-shim.so")
    cc = shutil.which("cc") or "cc"
    r = subprocess.run([cc, "-O2", "-Wall", "-shared", "-fPIC", "-o", out, SHIM_SOURCE,
                        "-ldl", "-lwayland-client"], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise StackError(f"the xdpw shim could not be built (libwayland-dev?):\n{r.stderr}")
    return out


def gdbus(env, *args, timeout=5):
    return subprocess.run(["gdbus", *args], env=env, capture_output=True, text=True,
                          timeout=timeout)


def has_name(env, name):
    r = gdbus(env, "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
              "-m", "org.freedesktop.DBus.NameHasOwner", name)
    return r.returncode == 0 and "true" in r.stdout


class Stack:
    """What every desktop stack shares: daemons in a temporary directory,
    waits that fail with their logs, and the stop on exit (by process group,
    then anything else carrying the stack's XDG_RUNTIME_DIR)."""

    def __init__(self, timeout, keep):
        self.timeout = timeout
        self.keep = keep or os.environ.get("GLIMSEL_KEEP_STACK") == "1"
        self.base = None
        self.env = None
        self.daemons = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def fail_report(self):
        return self.daemons.report() if self.daemons else ""

    def _wait(self, check, what, timeout=None):
        def both():
            self.daemons.check_alive()
            return check()
        wait_until(both, timeout or self.timeout, what, self.fail_report)

    def stop(self):
        if self.daemons:
            self.daemons.stop()
        if self.base:
            kill_marked("XDG_RUNTIME_DIR=" + os.path.join(self.base, "run"))
            unmount_below(self.base)
            if not self.keep:
                shutil.rmtree(self.base, ignore_errors=True)


class PortalStack(Stack):
    """The desktop portal on a headless Wayland desktop of size (w, h).

    After start(): env (the environment for clients: session bus, Wayland,
    XDG_RUNTIME_DIR with PipeWire's socket), base (the temporary directory),
    width, height, background. ScreenCast streams come from the one output.
    """

    def __init__(self, size=(640, 480), background="#3366cc", build=None,
                 wireplumber=True, keep=False, timeout=15):
        super().__init__(timeout, keep)
        self.width, self.height = size
        self.background = background
        self.build = build if build is not None else os.environ.get("GLIMSEL_BUILD")
        self.wireplumber = wireplumber

    def start(self):
        for tool in ("dbus-daemon", "sway", "swaymsg", "pipewire", "pw-cli", "setpriv", "gdbus",
                     "grim", "/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-wlr"):
            if not shutil.which(tool):
                raise StackError(f"{tool} is missing: install scripts/packages/desktop.txt")
        if self.wireplumber and not shutil.which("wireplumber"):
            raise StackError("wireplumber is missing: install scripts/packages/desktop.txt")
        self.base = tempfile.mkdtemp(prefix="glimsel-desktop.")
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        base = self.base
        os.chmod(base, 0o755)  # sway (nobody) reads its config here
        run, logs, cfg, home = (os.path.join(base, d) for d in ("run", "logs", "config", "home"))
        portals = os.path.join(base, "portals")
        for d in (run, logs, cfg, home, portals, os.path.join(base, "data"),
                  os.path.join(cfg, "xdg-desktop-portal-wlr")):
            os.makedirs(d, exist_ok=True)
        os.chmod(run, 0o700)
        os.chown(run, NOBODY, NOBODY)
        os.chown(home, NOBODY, NOBODY)
        self.daemons = Daemons(logs)
        shim = build_shim(self.build, base)

        with open(os.path.join(base, "sway.conf"), "w") as f:
            f.write("xwayland disable\ndefault_border none\n"
                    f"output {OUTPUT} resolution {self.width}x{self.height} position 0 0 "
                    f"bg {self.background} solid_color\n")
        with open(os.path.join(cfg, "xdg-desktop-portal-wlr", "config"), "w") as f:
            f.write(f"[screencast]\nchooser_type=none\noutput_name={OUTPUT}\nmax_fps=30\n")
        # Only the backends we start: whatever else is installed stays out.
        shutil.copy("/usr/share/xdg-desktop-portal/portals/wlr.portal", portals)
        with open(os.path.join(portals, "glimseltest.portal"), "w") as f:
            f.write(f"[portal]\nDBusName={ACCESS_NAME}\n"
                    "Interfaces=org.freedesktop.impl.portal.Access;\nUseIn=sway\n")

        env = clean_env(XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=cfg, HOME=home,
                        XDG_DATA_HOME=os.path.join(base, "data"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"),
                        XDG_CURRENT_DESKTOP="sway", XDG_SESSION_TYPE="wayland",
                        XDG_DESKTOP_PORTAL_DIR=portals, WAYLAND_DISPLAY="wayland-1",
                        DBUS_SESSION_BUS_ADDRESS=f"unix:path={run}/bus")
        self.env = env
        d = self.daemons

        # The bus first: services it activates get its environment. It can
        # activate the permission store (restore tokens) and nothing else: the
        # document portal would leave a FUSE mount behind.
        services = os.path.join(base, "services")
        os.makedirs(services)
        shutil.copy(PERMISSION_STORE, services)
        with open(os.path.join(base, "bus.conf"), "w") as f:
            f.write(BUS_CONFIG.format(address=f"unix:path={run}/bus", services=services))
        d.start("dbus", ["dbus-daemon", "--nofork", "--config-file", os.path.join(base, "bus.conf")], env)
        self._wait(lambda: has_name(env, "org.freedesktop.DBus"), "the session bus")

        sway_env = dict(env, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1",
                        WLR_RENDERER="pixman")
        d.start("sway", ["sway", "-c", os.path.join(base, "sway.conf")], sway_env, uid=NOBODY)
        self._wait(lambda: os.path.exists(os.path.join(run, "wayland-1")), "the Wayland socket")
        self._wait(lambda: any(n.startswith("sway-ipc.") for n in os.listdir(run)), "sway's IPC socket")
        sock = next(n for n in os.listdir(run) if n.startswith("sway-ipc."))
        env["SWAYSOCK"] = os.path.join(run, sock)
        self._wait(lambda: f'"{OUTPUT}"' in self.swaymsg("-t", "get_outputs"), f"sway's output {OUTPUT}")

        d.start("pipewire", ["pipewire"], env)
        self._wait(lambda: self._run(["pw-cli", "info", "0"]).returncode == 0, "PipeWire")
        if self.wireplumber:  # without a session manager a stream is never linked
            d.start("wireplumber", ["wireplumber"], env)
            self._wait(lambda: 'metadata.name = "default"' in self._run(["pw-cli", "ls", "Metadata"]).stdout,
                       "WirePlumber")

        d.start("xdpw", ["/usr/libexec/xdg-desktop-portal-wlr", "-l", "INFO"],
                dict(env, LD_PRELOAD=shim))
        d.start("access", [PYTHON, os.path.join(HERE, "access_stub.py")], env)
        self._wait(lambda: has_name(env, WLR_NAME), "xdg-desktop-portal-wlr")
        self._wait(lambda: has_name(env, ACCESS_NAME), "the Access stub")
        d.start("xdp", ["/usr/libexec/xdg-desktop-portal", "-v"], env)
        self._wait(lambda: has_name(env, PORTAL), "xdg-desktop-portal")
        self._wait(self._portal_answers, "the Screenshot and ScreenCast portals")

    def _run(self, argv, timeout=5):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout)

    def _portal_answers(self):
        r = gdbus(self.env, "introspect", "--session", "-d", PORTAL, "-o", PORTAL_PATH)
        return all(f"interface org.freedesktop.portal.{i} " in r.stdout
                   for i in ("Screenshot", "ScreenCast"))

    def logs(self):
        return self.fail_report()

    def swaymsg(self, *args):
        r = self._run(["swaymsg", *args])
        if r.returncode != 0:
            raise StackError(f"swaymsg {' '.join(args)} failed: {r.stderr or r.stdout}")
        return r.stdout

    def set_background(self, colour, settle=True):
        """Fills the output with one colour, '#rrggbb'; with settle, waits until it shows."""
        self.swaymsg(f"output {OUTPUT} bg {colour} solid_color")
        self.background = colour
        if settle:
            want = bytes.fromhex(colour.lstrip("#")) * (self.width * self.height)
            wait_until(lambda: self.grab() == (self.width, self.height, want), 10,
                       f"the background {colour} to show")

    def grab(self):
        """The output's pixels now, through grim: (width, height, RGB bytes)."""
        r = subprocess.run(["grim", "-t", "ppm", "-"], env=self.env, capture_output=True, timeout=10)
        if r.returncode != 0:
            raise StackError(f"grim failed: {r.stderr.decode(errors='replace')}")
        return parse_ppm(r.stdout)

    @contextlib.contextmanager
    def animated_background(self, colours, fps=15):
        """Cycles the background through colours: frames only flow while the screen changes.

        Between two colours a frame of sway's own grey (#3f3f3f) can show."""
        stop = threading.Event()

        def cycle():
            i = 0
            while not stop.wait(1.0 / fps):
                with contextlib.suppress(StackError, subprocess.SubprocessError):
                    self.set_background(colours[i % len(colours)])
                i += 1
        t = threading.Thread(target=cycle, daemon=True)
        t.start()
        try:
            yield
        finally:
            stop.set()
            t.join(timeout=5)


def parse_ppm(data):
    """(width, height, RGB bytes) of a binary 8-bit PPM."""
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise StackError("grim gave no 8-bit PPM")
    w, h = int(fields[1]), int(fields[2])
    return w, h, data[pos + 1:pos + 1 + w * h * 3]


@contextlib.contextmanager
def screenshot_lock(timeout=120):
    """Serialises screenshots of all stacks: the backend always writes /tmp/out.png."""
    fd = os.open(SCREENSHOT_LOCK, os.O_CREAT | os.O_RDWR, 0o666)
    try:
        end = time.monotonic() + timeout
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() >= end:
                    raise StackError(f"{SCREENSHOT_LOCK} still held after {timeout} s")
                time.sleep(0.05)
        yield
    finally:
        os.close(fd)


def start_x_server(argv_for, log, timeout, name, fail):
    """Starts an X server that names its display on a descriptor (-displayfd).

    argv_for(fd) gives the command line. Returns (Popen, ":N"); on failure the
    server is stopped and StackError carries fail()'s text."""
    r, w = os.pipe()
    proc = None
    try:
        proc = subprocess.Popen(argv_for(w), pass_fds=(w,), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
        os.close(w)
        w = -1
        number = b""
        end = time.monotonic() + timeout
        while not number.endswith(b"\n"):
            left = end - time.monotonic()
            if left <= 0 or not select.select([r], [], [], left)[0]:
                raise StackError(f"{name} named no display within {timeout} s")
            chunk = os.read(r, 16)
            if not chunk:
                raise StackError(f"{name} exited: {fail()}")
            number += chunk
    except BaseException:
        if proc and proc.poll() is None:
            proc.kill()
            with contextlib.suppress(subprocess.TimeoutExpired):
                proc.wait(timeout=timeout)
        raise
    finally:
        os.close(r)
        if w >= 0:
            os.close(w)
    return proc, ":" + number.decode().strip()


class Xvfb:
    """One Xvfb on a display number the server picks itself (-displayfd)."""

    def __init__(self, size=(1024, 768), timeout=10):
        self.width, self.height = size
        self.timeout = timeout
        self.proc = None
        self.log = None
        self.display = None
        self.env = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        if not shutil.which("Xvfb"):
            raise StackError("Xvfb is missing: install scripts/packages/desktop.txt")
        self.log = tempfile.TemporaryFile()
        try:
            self.proc, self.display = start_x_server(
                lambda fd: ["Xvfb", "-displayfd", str(fd), "-screen", "0",
                            f"{self.width}x{self.height}x24", "-noreset", "-nolisten", "tcp"],
                self.log, self.timeout, "Xvfb", self._stderr)
        except BaseException:
            self.stop()
            raise
        self.env = clean_env(DISPLAY=self.display, XDG_SESSION_TYPE="x11")

    def _stderr(self):
        self.kill()
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")[-2000:]

    def kill(self):
        """Ends the server at once: its clients lose the display."""
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.proc.wait(timeout=self.timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.kill()
        if self.log:
            self.log.close()
            self.log = None

    def xdotool(self, *args):
        r = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                           timeout=10)
        if r.returncode != 0:
            raise StackError(f"xdotool {' '.join(args)} failed: {r.stderr}")
        return r.stdout


XORG_DUMMY_CONFIG = """Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam {video_ram}
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual {width} {height}
  EndSubSection
EndSection
"""


class XorgDummy:
    """Xorg with the dummy driver showing several monitors, each a real RandR output.

    monitors: [(width, height, x, y), ...]; monitor i is output DUMMYi (DUMMY0
    primary), placed exactly where asked, also when no monitor is at 0,0.
    After start(): display, env (DISPLAY, XDG_SESSION_TYPE=x11), monitors.
    A context manager; the server is stopped by its process id on exit.
    """

    def __init__(self, monitors, timeout=10):
        if not 1 <= len(monitors) <= 16:
            raise ValueError("the dummy driver has 16 outputs")
        self.monitors = [tuple(int(v) for v in m) for m in monitors]
        self.width = max(x + w for w, h, x, y in self.monitors)
        self.height = max(y + h for w, h, x, y in self.monitors)
        self.timeout = timeout
        self.base = None
        self.proc = None
        self.log = None
        self.display = None
        self.env = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        for tool in ("Xorg", "xrandr", "cvt"):
            if not shutil.which(tool):
                raise StackError(f"{tool} is missing: install scripts/packages/picker.txt")
        self.base = tempfile.mkdtemp(prefix="glimsel-xorg.")
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        config = os.path.join(self.base, "xorg.conf")
        # the virtual screen must fit the layout and a start-up mode (it has
        # none below 640x480); video memory must hold it (KiB)
        vw, vh = max(1024, (self.width + 7) // 8 * 8), max(768, (self.height + 7) // 8 * 8)
        with open(config, "w") as f:
            f.write(XORG_DUMMY_CONFIG.format(width=vw, height=vh,
                                             video_ram=vw * vh * 4 // 1024 + 4096))
        self.log = open(os.path.join(self.base, "stderr.log"), "wb")
        self.proc, self.display = start_x_server(
            lambda fd: ["Xorg", "-displayfd", str(fd), "-config", config, "-noreset",
                        "-nolisten", "tcp", "-novtswitch", "-sharevts", "-s", "0", "-dpms",
                        "-logfile", os.path.join(self.base, "Xorg.log")],
            self.log, self.timeout, "Xorg", self.report)
        self.env = clean_env(DISPLAY=self.display, XDG_SESSION_TYPE="x11")
        self._layout()

    def _xrandr(self, *args, check=True):
        r = subprocess.run(["xrandr", *args], env=self.env, capture_output=True, text=True,
                           timeout=self.timeout)
        if check and r.returncode != 0:
            raise StackError(f"xrandr {' '.join(args)} failed: {r.stderr}\n{self.report()}")
        return r.stdout

    def _layout(self):
        fb = ["--fb", f"{self.width}x{self.height}"]
        for i, (w, h, x, y) in enumerate(self.monitors):
            name = f"glimsel{w}x{h}"
            if i == 0 or all(m[:2] != (w, h) for m in self.monitors[:i]):
                line = subprocess.run(["cvt", str(w), str(h), "60"], capture_output=True, text=True,
                                      timeout=self.timeout).stdout
                modeline = next(l for l in line.splitlines() if l.startswith("Modeline"))
                self._xrandr("--newmode", name, *modeline.split()[2:])
            self._xrandr("--addmode", f"DUMMY{i}", name)
            fb += ["--output", f"DUMMY{i}", "--mode", name, "--pos", f"{x}x{y}"]
            if i == 0:
                fb.append("--primary")
        self._xrandr(*fb)
        # xrandr moves the layout to start at 0,0: place each output itself
        import xlib
        xlib.place_outputs(self.display, {f"DUMMY{i}": (x, y)
                                          for i, (w, h, x, y) in enumerate(self.monitors)})
        # only after this re-probe are the outputs connected (GDK skips the others)
        self._xrandr("-q")
        want = {f"DUMMY{i} connected" + (" primary" if i == 0 else "") + f" {w}x{h}+{x}+{y}"
                for i, (w, h, x, y) in enumerate(self.monitors)}
        wait_until(lambda: want <= {" ".join(l.split()[:4 if "primary" in l else 3])
                                    for l in self._xrandr("-q").splitlines()},
                   self.timeout, f"the layout {self.monitors}", self.report)

    def report(self):
        return (f"--- Xorg stderr\n{tail(os.path.join(self.base, 'stderr.log'))}\n"
                f"--- Xorg.log\n{tail(os.path.join(self.base, 'Xorg.log'))}")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                with contextlib.suppress(subprocess.TimeoutExpired):
                    self.proc.wait(timeout=self.timeout)
        self.proc = None
        if self.log:
            self.log.close()
            self.log = None
        if self.base:
            shutil.rmtree(self.base, ignore_errors=True)
            self.base = None

    def xdotool(self, *args):
        return xdotool(self.env, *args)


def xdotool(env, *args, timeout=10):
    r = subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True,
                       timeout=timeout)
    if r.returncode != 0:
        raise StackError(f"xdotool {' '.join(args)} failed: {r.stderr}")
    return r.stdout


class Openbox:
    """A window manager on an X display (it honours full-screen requests and
    sends close requests); stopped by its process id on exit."""

    def __init__(self, env, timeout=10):
        self.env = env
        self.timeout = timeout
        self.proc = None

    def __enter__(self):
        if not shutil.which("openbox"):
            raise StackError("openbox is missing: install scripts/packages/picker.txt")
        self.proc = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)

        def running():
            if self.proc.poll() is not None:
                raise StackError(f"openbox exited with status {self.proc.returncode}")
            r = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                               capture_output=True, text=True, timeout=5)
            return "window id" in r.stdout
        try:
            wait_until(running, self.timeout, "openbox")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=3)
        return False
