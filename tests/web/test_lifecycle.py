"""Start-up, the end of the program and what it leaves behind, and the
protocol stream kept free of whatever libraries print."""
import os
import select
import signal
import socket
import struct
import subprocess
import time
import uuid

import pytest

from conftest import MARK, WEB, b64, comm, descendants, kill_pids, living, marked, process_name

NO_DESKTOP = b'{"event":"error","error":"Website capture needs a desktop session."}'


@pytest.mark.parametrize("display", [None, ":9999", ""])
def test_no_desktop(start, display):
    w = start(DISPLAY=display, WAYLAND_DISPLAY=None)
    assert w.next().raw == NO_DESKTOP
    assert w.next().kind == "eof"
    assert w.wait() == 1


def test_no_protocol_stream(env):
    # Standard output closed: nothing to answer on.
    p = subprocess.run([WEB], env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, preexec_fn=lambda: os.close(1), timeout=30)
    assert p.returncode == 1


def test_input_that_is_unreadable_at_once(start, tmp_path):
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        w = start(stdin=fd)
    finally:
        os.close(fd)
    w.ready()
    assert w.next().kind == "eof"
    assert w.wait() == 0


class Input:
    """The program's standard input as a pipe or as a loopback TCP connection
    that can be reset (a read error on the program's side)."""

    def __init__(self, kind):
        self.kind = kind
        if kind == "reset":
            server = socket.socket()
            server.bind(("127.0.0.1", 0))
            server.listen(1)
            self.theirs = socket.create_connection(server.getsockname())
            self.ours, _ = server.accept()
            server.close()

    def stdin(self):
        return self.theirs.fileno() if self.kind == "reset" else subprocess.PIPE

    def started(self, w):
        if self.kind == "reset":
            self.theirs.close()
            w.send = lambda data: self.ours.sendall(data.encode() if isinstance(data, str) else data)

    def end(self, w):
        if self.kind == "close":
            rid = w.command("close")
            assert w.next().raw == b'{"id":%d,"ok":true}' % rid
        elif self.kind == "eof":
            w.proc.stdin.close()
        else:
            self.ours.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.ours.close()


def stop_webkit(w):
    """Stops WebKit's processes below the program: they can no longer end by themselves."""
    stopped = [p for p in descendants(w.proc.pid) if comm(p).startswith("WebKit")]
    assert len(stopped) >= 2, "expected a web and a network process"
    for pid in stopped:
        os.kill(pid, signal.SIGSTOP)
    return stopped


def bus_daemons(w):
    """Session buses that the fake dbus-launch left detached below the program."""
    return [p for p in marked(w.marker) if "--fork" in process_name(p).split()]


def gone(pids, grace=1.0):
    """The pids among pids that still exist after grace s, zombies included."""
    end = time.monotonic() + grace
    while True:
        left = [p for p in pids if os.path.exists(f"/proc/{p}")]
        if not left or time.monotonic() >= end:
            return {p: process_name(p) for p in left}
        time.sleep(0.1)


@pytest.mark.parametrize("how,trouble", [
    ("close", None), ("eof", None), ("reset", None),
    # WebKit cannot end its stopped processes: only SIGKILL does.
    ("close", "stopped"), ("eof", "stopped"), ("reset", "stopped"),
    # GLib starts the fake dbus-launch, whose bus daemon detaches from it:
    # only a subreaper finds it again.
    ("close", "autolaunch"),
])
def test_end_leaves_nothing_behind(start, site, how, trouble):
    """Ended with a load waiting and frames taken: status 0, no further line,
    and no process that the program started (WebKit's, a session bus) remains,
    not even as a zombie."""
    inp = Input(how)
    bus = {"DBUS_SESSION_BUS_ADDRESS": "autolaunch:"} if trouble == "autolaunch" else {}
    w = start(stdin=inp.stdin(), **bus)
    inp.started(w)
    w.ready()
    assert w.open(640, 480) == {"id": w.next_id, "ok": True}
    assert w.load(site.page("/ending", "<title>ending</title>")) == {"id": w.next_id, "ok": True}
    assert w.frame().obj["frame"]["bytes"] == 1280 * 960 * 4
    assert len(w.web_processes()) >= 1
    w.command("load", b64(site.url("/slow?delay=60")))
    time.sleep(0.5)
    if trouble == "stopped":
        stop_webkit(w)
    if trouble == "autolaunch":
        assert bus_daemons(w), "the fake dbus-launch did not run: the case proves nothing"
    run = [p for p in marked(w.marker) if p != w.proc.pid]
    inp.end(w)
    assert w.next().kind == "eof"  # the waiting load gets no reply
    assert w.wait() == 0
    assert w.leftovers() == {}
    assert gone(run) == {}


def test_close_is_the_last_word(start, site):
    """Work under way and lines after `close` get no reply; the ok is the last line."""
    w = start().ready()
    assert w.open() == {"id": w.next_id, "ok": True}
    assert w.load(site.page("/last", "<title>last</title>")) == {"id": w.next_id, "ok": True}
    slow = b64("new Promise(r => setTimeout(() => r(1), 300))")
    w.send(f"1 frame\n2 preview\n3 eval {slow}\n4 close\n5 nope\n6 frame\n")
    assert w.next().raw == b'{"id":4,"ok":true}'
    assert w.next().kind == "eof"
    assert w.wait() == 0


def test_library_output_stays_off_the_stream(start, site):
    # GLib writes debug messages to standard output; WebKit's processes
    # inherit the program's standard output.
    w = start(G_MESSAGES_DEBUG="all").ready()
    assert w.open(script="console.log('{\"id\":1,\"ok\":true}')") == {"id": w.next_id, "ok": True}
    url = site.page("/noisy", "<title>noisy</title><script>console.log('{\"event\":\"ready\"}');"
                    "console.info('x'.repeat(100000));</script>")
    assert w.load(url) == {"id": w.next_id, "ok": True}
    assert w.value("document.title") == "noisy"
    assert w.frame().obj["frame"]["bytes"] == 640 * 800 * 4
    assert w.call("preview")["value"].startswith("data:image/jpeg;base64,")
    assert w.close() == 0
    assert w.next().kind == "eof"
    assert b"-DEBUG: " in w.err_head + w.err_tail, "no debug output was made: the test proves nothing"


def test_nothing_is_kept_on_disk(start, site, tmp_path):
    """The page's cookies, storage and cache stay in memory: nothing of WebKit's
    lands in the home folder (GTK's settings cache may)."""
    home = tmp_path / "home"
    home.mkdir()
    w = start(HOME=str(home)).ready()
    assert w.open() == {"id": w.next_id, "ok": True}
    assert w.load(site.page("/keep", "<title>keep</title><img src='/hit/cached.png'>")) == \
        {"id": w.next_id, "ok": True}
    script = ("(localStorage.setItem('kept', 'yes'), document.cookie = 'kept=yes; max-age=3600', "
              "indexedDB.open('kept'), caches.open('kept'), [localStorage.getItem('kept'), document.cookie])")
    assert w.value(script) == ["yes", "kept=yes"]
    time.sleep(1.0)
    assert w.close() == 0
    written = sorted(str(p.relative_to(home)) for p in home.rglob("*"))
    assert [p for p in written if p != ".cache" and not p.startswith(".cache/dconf")] == []


def read_line(fd, timeout=30):
    out = b""
    end = time.monotonic() + timeout
    while not out.endswith(b"\n"):
        assert time.monotonic() < end, f"no whole line within {timeout} s: {out!r}"
        if select.select([fd], [], [], 0.1)[0]:
            chunk = os.read(fd, 1)
            assert chunk, f"the stream ended after {out!r}"
            out += chunk
    return out


def test_host_that_stops_reading(env, site):
    """The host closes its end of the stream while a frame is on its way:
    the program ends by itself and leaves nothing behind."""
    marker = uuid.uuid4().hex
    r, w = os.pipe()
    p = subprocess.Popen([WEB], env=dict(env, **{MARK: marker}), stdin=subprocess.PIPE, stdout=w,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(w)
    try:
        assert read_line(r) == b'{"event":"ready"}\n'
        p.stdin.write(b"1 open 1280 720\n")
        p.stdin.flush()
        assert read_line(r) == b'{"id":1,"ok":true}\n'
        p.stdin.write(b"2 load " + b64(site.page("/deaf", "<title>deaf</title>")).encode() + b"\n")
        p.stdin.flush()
        assert read_line(r) == b'{"id":2,"ok":true}\n'
        os.close(r)
        r = -1
        p.stdin.write(b"3 frame\n4 frame\n")
        p.stdin.flush()
        p.wait(timeout=30)
        end = time.monotonic() + 1.0
        while living(marked(marker)) and time.monotonic() < end:
            time.sleep(0.1)
        assert {q: process_name(q) for q in living(marked(marker))} == {}
    finally:
        if r >= 0:
            os.close(r)
        if p.poll() is None:
            p.kill()
            p.wait()
        kill_pids(living(marked(marker)))
