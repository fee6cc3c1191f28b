"""Fixtures for the glimsel-web process tests.

`xvfb`: one X server for the whole run. `site`: a local HTTP server on
loopback whose pages the tests register and which records every request.
`Web`: the program under test with its protocol stream parsed into replies,
events and frames (a frame's pixel bytes travel with its reply). Every
program gets a marker in its environment, so that whatever it starts (WebKit's
processes, a session bus) can be found, checked and ended by process id.
"""
import base64
import contextlib
import http.server
import json
import os
import queue
import shutil
import signal
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("GLIMSEL_SOURCE", os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("GLIMSEL_BUILD", os.path.join(SOURCE, "build"))
WEB = os.environ.get("GLIMSEL_WEB_EXE", os.path.join(BUILD, "web", "glimsel-web"))
SANITIZE = os.environ.get("GLIMSEL_SANITIZE") == "1"
FAKEBIN = os.path.join(HERE, "fakebin")
MARK = "GLIMSEL_WEB_TEST_MARK"

sys.path.insert(0, os.path.join(SOURCE, "tests", "harness"))
from desktop import Xvfb, clean_env  # noqa: E402

# Limits of waiting for the program, in seconds (ASan builds are slower).
SLOW = 3 if SANITIZE else 1
START = 30 * SLOW
LOAD = 20 * SLOW


def b64(text):
    return base64.b64encode(text.encode() if isinstance(text, str) else bytes(text)).decode()


# ---------------------------------------------------------------- processes

def marked(marker):
    """Process ids whose environment carries marker."""
    needle = f"{MARK}={marker}".encode()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def process_name(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


def is_zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def living(pids):
    return [p for p in pids if not is_zombie(p)]


def kill_pids(pids):
    for pid in pids:
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.kill(pid, signal.SIGKILL)


def descendants(root):
    """Process ids below root, by parent links (direct children first)."""
    children = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(pid))
    out, todo = [], [root]
    while todo:
        for c in children.get(todo.pop(0), []):
            out.append(c)
            todo.append(c)
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


# ---------------------------------------------------------------- the HTTP site

class Site:
    """A threaded HTTP server on 127.0.0.1.

    Pages: site.page(path, html, status=200, headers=None) serves fixed
    content; site.route(path, fn) calls fn(handler). Built in: /slow (headers
    and half a page, then the rest only after `release` or teardown),
    /status/N (a page with status N), /redirect?to=URL[&code=N], /hit/NAME.
    Every request's path (query included) is appended to `hits`.
    """

    def __init__(self):
        self.routes = {}
        self.hits = []
        self.stopping = threading.Event()
        self.release = threading.Event()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                site.hits.append(self.path)
                with contextlib.suppress(BrokenPipeError, ConnectionResetError):
                    site.serve(self)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                self.rfile.read(length)
                self.do_GET()

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.base = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return self.base + path

    def page(self, path, html, status=200, headers=None, ctype="text/html; charset=utf-8"):
        body = html.encode() if isinstance(html, str) else html

        def send(h):
            h.send_response(status)
            h.send_header("Content-Type", ctype)
            h.send_header("Content-Length", str(len(body)))
            h.send_header("Cache-Control", "no-store")
            for k, v in (headers or {}).items():
                h.send_header(k, v)
            h.end_headers()
            h.wfile.write(body)
        self.routes[path] = send
        return self.url(path)

    def route(self, path, fn):
        self.routes[path] = fn
        return self.url(path)

    def hit(self, name):
        """True when /hit/NAME was requested."""
        return any(h.split("?")[0] == f"/hit/{name}" for h in self.hits)

    def serve(self, h):
        path, _, query = h.path.partition("?")
        path = urllib.parse.unquote(path)
        args = dict(urllib.parse.parse_qsl(query))
        if path in self.routes:
            return self.routes[path](h)
        if path.startswith("/status/"):
            code = int(path.rsplit("/", 1)[1])
            return self._reply(h, code, f"<title>status {code} body</title><p>status {code}</p>")
        if path == "/redirect":
            h.send_response(int(args.get("code", 302)))
            h.send_header("Location", args["to"])
            h.send_header("Content-Length", "0")
            h.end_headers()
            return
        if path.startswith("/hit/"):
            return self._reply(h, 200, f"<title>hit {path[5:]}</title>")
        if path == "/slow":
            # Half a page now; the rest only when released (or at teardown).
            first = b"<title>slow</title><p>" + b" " * 100000
            h.send_response(200)
            h.send_header("Content-Type", "text/html")
            h.send_header("Content-Length", str(len(first) + 100000))
            h.end_headers()
            h.wfile.write(first)
            h.wfile.flush()
            delay = float(args.get("delay", 120))
            end = time.monotonic() + delay
            while time.monotonic() < end and not self.stopping.is_set() and not self.release.is_set():
                time.sleep(0.05)
            h.wfile.write(b" " * 100000)
            return
        return self._reply(h, 404, "<title>missing</title>")

    @staticmethod
    def _reply(h, code, html):
        body = html.encode()
        h.send_response(code)
        h.send_header("Content-Type", "text/html; charset=utf-8")
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)

    def close(self):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()


# ---------------------------------------------------------------- the program

EOF = "eof"


class Item:
    """One piece of the protocol stream: a reply, an event, junk or the end."""

    def __init__(self, kind, raw=b"", obj=None, payload=None):
        self.kind, self.raw, self.obj, self.payload = kind, raw, obj, payload

    @property
    def id(self):
        return self.obj.get("id") if isinstance(self.obj, dict) else None

    def __repr__(self):
        extra = f" +{len(self.payload)} bytes" if self.payload is not None else ""
        return f"<{self.kind} {self.raw[:300]!r}{extra}>"


def parse_stream(read, put):
    """Splits the protocol stream into Items; a frame reply takes its bytes along."""
    buf = bytearray()
    eof = False

    def fill():
        nonlocal eof
        chunk = read()
        if not chunk:
            eof = True
        buf.extend(chunk)

    while True:
        nl = buf.find(b"\n")
        if nl < 0:
            if eof:
                if buf:
                    put(Item("junk", bytes(buf)))  # text without a line end
                put(Item(EOF))
                return
            fill()
            continue
        raw = bytes(buf[:nl])
        del buf[:nl + 1]
        try:
            obj = json.loads(raw)
        except ValueError:
            put(Item("junk", raw))
            continue
        if not isinstance(obj, dict):
            put(Item("junk", raw, obj))
            continue
        if "event" in obj:
            put(Item("event", raw, obj))
            continue
        if isinstance(obj.get("frame"), dict) and isinstance(obj["frame"].get("bytes"), int):
            need = obj["frame"]["bytes"]
            while len(buf) < need and not eof:
                fill()
            payload = bytes(buf[:need])
            del buf[:need]
            put(Item("reply", raw, obj, payload))
            continue
        put(Item("reply" if "id" in obj else "junk", raw, obj))


class Web:
    """glimsel-web as a child: commands in, Items out, stderr kept aside."""

    def __init__(self, env, stdin=subprocess.PIPE, argv=None, stdout=None):
        """stdout: None for a pipe, or (the child's descriptor, ours to read)."""
        self.marker = uuid.uuid4().hex
        env = dict(env)
        env[MARK] = self.marker
        self.argv = argv or [WEB]
        self.proc = subprocess.Popen(self.argv, env=env, stdin=stdin,
                                     stdout=stdout[0] if stdout else subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True)
        self.out_fd = stdout[1] if stdout else self.proc.stdout.fileno()
        self.items = queue.Queue()
        self.held = []  # items taken off the queue while waiting for another
        self.err_head = bytearray()
        self.err_tail = bytearray()
        self.next_id = 1000
        self._out = threading.Thread(target=self._read_out, daemon=True)
        self._err = threading.Thread(target=self._read_err, daemon=True)
        self._out.start()
        self._err.start()

    # -- streams
    def _read_out(self):
        fd = self.out_fd
        parse_stream(lambda: os.read(fd, 1 << 20), self.items.put)

    def _read_err(self):
        fd = self.proc.stderr.fileno()
        while True:
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                return
            if len(self.err_head) < 65536:
                self.err_head.extend(chunk[:65536 - len(self.err_head)])
            self.err_tail.extend(chunk)
            del self.err_tail[:-65536]

    def _note(self):
        return f"\nstderr (last part): {bytes(self.err_tail[-3000:]).decode(errors='replace')}"

    def _take(self, timeout):
        try:
            item = self.items.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"glimsel-web: nothing on its output within {timeout} s"
                                 f"{self._note()}") from None
        if item.kind == EOF:
            self.items.put(item)  # the end stays the end
        if item.kind == "junk":
            raise AssertionError(f"glimsel-web wrote something that is not a protocol line: "
                                 f"{item.raw[:500]!r}{self._note()}")
        return item

    def next(self, timeout=10 * SLOW):
        """The next item in stream order (held ones first)."""
        if self.held:
            return self.held.pop(0)
        return self._take(timeout)

    def reply(self, rid, timeout=10 * SLOW):
        """The reply to id rid; items before it are held for next()."""
        for i, item in enumerate(self.held):
            if item.kind == "reply" and item.id == rid:
                return self.held.pop(i)
        end = time.monotonic() + timeout
        while True:
            item = self._take(max(0.01, end - time.monotonic()))
            if item.kind == EOF:
                raise AssertionError(f"glimsel-web ended without a reply to {rid}{self._note()}")
            if item.kind == "reply" and item.id == rid:
                return item
            self.held.append(item)

    def quiet(self, seconds):
        """Asserts that nothing at all arrives within seconds."""
        assert not self.held, f"unexpected {self.held}"
        try:
            item = self.items.get(timeout=seconds)
        except queue.Empty:
            return
        raise AssertionError(f"glimsel-web: unexpected {item}{self._note()}")

    def ready(self, timeout=START):
        item = self.next(timeout)
        assert item.raw == b'{"event":"ready"}', item
        return self

    # -- commands
    def id(self):
        self.next_id += 1
        return self.next_id

    def send(self, data):
        self.proc.stdin.write(data.encode() if isinstance(data, str) else data)
        self.proc.stdin.flush()

    def command(self, word, *fields, rid=None):
        rid = self.id() if rid is None else rid
        self.send(" ".join([str(rid), word, *map(str, fields)]) + "\n")
        return rid

    def call(self, word, *fields, timeout=10 * SLOW):
        """Sends a command and returns its reply object."""
        return self.reply(self.command(word, *fields), timeout).obj

    def open(self, width=320, height=400, script=None):
        fields = [width, height] + ([b64(script)] if script is not None else [])
        return self.call("open", *fields, timeout=START)

    def load(self, url, timeout=LOAD):
        return self.call("load", b64(url), timeout=timeout)

    def eval(self, script, timeout=10 * SLOW):
        return self.call("eval", b64(script), timeout=timeout)

    def value(self, script, timeout=10 * SLOW):
        """The value of a script that must succeed."""
        r = self.eval(script, timeout)
        assert "value" in r, f"eval of {script!r} gave {r}"
        return r["value"]

    def frame(self, timeout=10 * SLOW):
        item = self.reply(self.command("frame"), timeout)
        assert "frame" in item.obj, item
        return item

    def close(self, timeout=15 * SLOW):
        rid = self.command("close")
        assert self.reply(rid).raw == b'{"id":%d,"ok":true}' % rid
        return self.wait(timeout)

    def wait(self, timeout=15 * SLOW):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"glimsel-web did not end within {timeout} s{self._note()}") from None

    # -- processes
    def web_processes(self):
        """Process ids of WebKit's web processes below the program."""
        return [p for p in descendants(self.proc.pid) if comm(p).startswith("WebKitWebProces")]

    def leftovers(self, grace=1.0):
        """Marked processes still alive after grace s (the program itself excluded)."""
        end = time.monotonic() + grace
        while True:
            left = [p for p in living(marked(self.marker)) if p != self.proc.pid]
            if not left or time.monotonic() >= end:
                return {p: process_name(p) for p in left}
            time.sleep(0.1)

    def stop(self):
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                self.proc.kill()
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.proc.wait(timeout=10)
        for _ in range(3):
            left = living(marked(self.marker))
            if not left:
                break
            kill_pids(left)
            time.sleep(0.2)
        with contextlib.suppress(OSError):
            if self.proc.stdin:
                self.proc.stdin.close()
        self._out.join(timeout=5)
        self._err.join(timeout=5)


# ---------------------------------------------------------------- fixtures

@pytest.fixture(scope="session")
def xvfb():
    if not os.access(WEB, os.X_OK):
        pytest.fail(f"{WEB} is not built")
    with Xvfb(size=(1280, 1024)) as x:
        yield x


@pytest.fixture(scope="session")
def home():
    d = tempfile.mkdtemp(prefix="glimsel-web-test.")
    for sub in ("home", "runtime"):
        os.makedirs(os.path.join(d, sub), mode=0o700)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="session")
def env(xvfb, home):
    """A desktop without a session bus, as the host may give it to the program."""
    e = clean_env(DISPLAY=xvfb.display, XDG_SESSION_TYPE="x11",
                  HOME=os.path.join(home, "home"),
                  XDG_RUNTIME_DIR=os.path.join(home, "runtime"))
    e["PATH"] = FAKEBIN + os.pathsep + e.get("PATH", "/usr/bin:/bin")
    e.pop("NO_AT_BRIDGE", None)
    e["GTK_OVERLAY_SCROLLING"] = "0"  # scroll bars that take room unless hidden
    if SANITIZE:
        e["LSAN_OPTIONS"] = f"suppressions={os.path.join(HERE, 'lsan.supp')}:print_suppressions=0"
    return e


@pytest.fixture(scope="session")
def site():
    s = Site()
    yield s
    s.close()


@pytest.fixture
def start(env):
    """start(**env_changes, stdin=...) -> a running Web (ready line not yet read)."""
    started = []

    def make(stdin=subprocess.PIPE, argv=None, stdout=None, **changes):
        e = dict(env)
        for k, v in changes.items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
        w = Web(e, stdin=stdin, argv=argv, stdout=stdout)
        started.append(w)
        return w
    yield make
    for w in started:
        w.stop()


@pytest.fixture
def web(start):
    """A fresh program, opened at 320x400."""
    w = start().ready()
    assert w.open() == {"id": w.next_id, "ok": True}
    return w


# One program shared by the tests of a module that only look at the page.
# Its user script counts its runs per document and notes the document's state.
USER_SCRIPT = "window.injected = (window.injected || 0) + 1; window.injectedState = document.readyState;"


@pytest.fixture(scope="module")
def shared(env, site):
    w = Web(env).ready()
    assert w.open(320, 400, USER_SCRIPT) == {"id": w.next_id, "ok": True}
    yield w
    w.stop()


@pytest.fixture
def page(shared):
    """The shared program with nothing held from an earlier test."""
    shared.held.clear()
    return shared


# ---------------------------------------------------------------- the desktop

class Desktop:
    """What a page could leave on the test display: viewable windows and the
    owners of the clipboard and the primary selection."""

    def __init__(self, display):
        import ctypes
        self.display = display
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XGetSelectionOwner.restype = ctypes.c_ulong
        self.x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]

    def windows(self):
        """Ids of the viewable windows, as xdotool lists them."""
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ""],
                           env={"DISPLAY": self.display, "PATH": os.environ.get("PATH", "/usr/bin")},
                           capture_output=True, text=True, timeout=30)
        assert r.returncode in (0, 1), r.stderr  # 1: no window at all
        return sorted(r.stdout.split())

    def selections(self):
        """Owner windows of CLIPBOARD and PRIMARY (0: none)."""
        d = self.x.XOpenDisplay(self.display.encode())
        assert d, f"cannot open {self.display}"
        try:
            return {name: self.x.XGetSelectionOwner(d, self.x.XInternAtom(d, name.encode(), 0))
                    for name in ("CLIPBOARD", "PRIMARY")}
        finally:
            self.x.XCloseDisplay(d)

    def snapshot(self):
        return {"windows": self.windows(), "selections": self.selections()}


@pytest.fixture(scope="session")
def desktop(xvfb):
    return Desktop(xvfb.display)
