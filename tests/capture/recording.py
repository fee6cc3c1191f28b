"""A scripted desktop for "glimsel-capture record": the fake portal with
ScreenCast, a private PipeWire daemon, the test video source, the helper as a
child with its output lines, and encoder stand-ins named in argument files."""

import itertools
import json
import os
import signal
import sys
import time

from conftest import BUILD, CAPTURE
from pwstack import PipeWire, VideoSource

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
import child  # noqa: E402
import users  # noqa: E402

PWSOURCE = os.path.join(BUILD, "tests", "capture", "pwsource")
ENCODER = os.path.join(HERE, "encoder.py")
PYTHON = "/usr/bin/python3"
ENCODER_NAMES = itertools.count()
SLOW = 3 if os.environ.get("GLIMSEL_SANITIZE") == "1" or os.environ.get("GLIMSEL_TSAN") == "1" else 1


def stream(node, source_type=1, position=None, size=None):
    """One element of Start's "streams"."""
    props = {}
    if source_type is not None:
        props["source_type"] = ["u", source_type]
    if position is not None:
        props["position"] = ["(ii)", list(position)]
    if size is not None:
        props["size"] = ["(ii)", list(size)]
    return [node, props]


def start_step(node, token="tok", **kwargs):
    results = {"streams": ["a(ua{sv})", [stream(node, **kwargs)]]}
    if token is not None:
        results["restore_token"] = ["s", token]
    return {"results": results}


def write_args(path, strings, end=True):
    """An argument file: each string ended by a zero byte (the last one only when `end`)."""
    data = b"\0".join(s.encode() if isinstance(s, str) else s for s in strings)
    with open(path, "wb") as f:
        f.write(data + (b"\0" if end else b""))
    return path


def children_of(pid):
    """(pid, state) of the processes whose parent is pid."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            out.append((int(entry), fields[0]))
    return out


def alive(pid):
    """True while pid exists and is no zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


class Encoder:
    """One encoder stand-in: its argument file and its event log."""

    def __init__(self, directory, name, width=0, height=0, *switches, program=(PYTHON, ENCODER)):
        self.log_path = os.path.join(directory, name + ".log")
        self.args = write_args(os.path.join(directory, name + ".args"),
                               [*program, "--log", self.log_path, "--size", "%dx%d" % (width, height),
                                *switches])

    def events(self):
        try:
            with open(self.log_path) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def frames(self):
        return [e for e in self.events() if "frame" in e]

    def first(self, key):
        return next((e for e in self.events() if key in e), None)

    def wait_for(self, key, timeout=10, count=1):
        """The count-th event with `key`, waiting for it."""
        deadline = time.monotonic() + timeout * SLOW
        while True:
            found = [e for e in self.events() if key in e]
            if len(found) >= count:
                return found[count - 1]
            if time.monotonic() > deadline:
                raise AssertionError("the encoder logged no %r (%d of %d): %r"
                                     % (key, len(found), count, self.events()[-5:]))
            time.sleep(0.02)

    def pid(self):
        return self.wait_for("start")["pid"]


class Recording:
    """The scripted desktop and one "record" helper process on it."""

    def __init__(self, desktop, source=(), script=None, start=None, args=(), run=True, pipewire=True):
        self.desktop = desktop
        self.pipewire = PipeWire(desktop.path("pw")) if pipewire or source is not None else None
        self.source = None
        self.helper = None
        self.encoders = []
        self.node = None
        if source is not None:
            self.source = VideoSource(PWSOURCE, self.pipewire, *source)
            self.node = self.source.node
        script = dict(script or {})
        if self.node is not None or start is not None:
            script.setdefault("Start", [start if start is not None else start_step(self.node)])
        if self.pipewire:
            script.setdefault("pipewire", self.pipewire.socket)
        self.portal = desktop.start_portal(script)
        if run:
            self.start(*args)

    def start(self, *args, prefix=(), env=None, user=None):
        """user: (user, group) to run the helper as, through a readable copy."""
        argv, full_env = [CAPTURE, "record", *args], dict(self.desktop.env, **(env or {}))
        if user:
            argv, full_env = users.as_user(*user, argv, full_env)
        self.helper = child.Child([*prefix, *argv], env=full_env)
        return self.helper

    def line(self, timeout=10):
        return self.helper.next_line(timeout * SLOW)

    def json(self, timeout=10):
        line = self.line(timeout)
        assert line is not None, "the helper ended its output%s" % self.helper._err_note()
        return json.loads(line)

    def ready(self, timeout=10):
        line = self.line(timeout)
        assert line is not None and line.startswith('{"state":"ready"'), \
            "expected the ready line, got %r%s" % (line, self.helper._err_note())
        return line

    def send(self, text):
        self.helper.write(text)

    def encoder(self, width=0, height=0, *switches, **kwargs):
        # Named across all recordings of the desktop: a second recording's
        # encoder must not append to the first one's log.
        e = Encoder(self.desktop.root, "enc%d" % next(ENCODER_NAMES), width, height, *switches, **kwargs)
        self.encoders.append(e)
        return e

    def segment(self, encoder):
        """Starts a segment with encoder's argument file and expects its line."""
        self.send("segment %s\n" % encoder.args)
        assert self.line() == '{"state":"segment"}'

    def end(self, timeout=20):
        self.send("end\n")
        return self.json(timeout)

    def wait(self, timeout=20):
        """The helper's exit status; a sanitizer's report on its standard error fails the test."""
        rc = self.helper.wait(timeout * SLOW)
        err = self.helper.stderr.decode("utf-8", "replace")
        for mark in ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:",
                     "ERROR: LeakSanitizer"):
            if mark in err:
                raise AssertionError("the helper's sanitizer reported:\n" + err[err.index(mark) - 200:][:6000])
        return rc

    def stray(self):
        """Encoder processes still running (they must not outlive their segment)."""
        pids = [e.first("start")["pid"] for e in self.encoders if e.first("start")]
        return [p for p in pids if alive(p)]

    def close(self):
        # the daemons go even when ending the helper fails
        try:
            if self.helper:
                self.helper.__exit__(None, None, None)
        finally:
            for e in self.encoders:
                start = e.first("start")
                if start and alive(start["pid"]):
                    os.kill(start["pid"], signal.SIGKILL)
            if self.source:
                self.source.stop()
            if self.pipewire:
                self.pipewire.stop()
