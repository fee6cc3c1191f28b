"""Loads that a server or a page tries to hold or confuse: stalled servers and
subresources (the load's time limit), a page moving itself within the page
while the host's load waits, scripts and snapshots after the web process
ended or while the page navigates, restricted ports and the Permissions API.
Every program runs under a memory watchdog and every wait has a limit."""
import contextlib
import os
import select
import signal
import threading
import time

import pytest

from conftest import LOAD, SLOW, Web, b64
from watchdog import Watchdog

LATE = "The website did not answer in time."
STOPPED = "The website stopped rendering. Try a shorter capture."
LEFT = "The page navigated before the script finished."
BLOCKED = "The website's port is blocked."

LOAD_LIMIT = 30  # the program's bound on a load (seconds)
UNRESPONSIVE_LIMIT = 20  # ... on a web process that answers nothing
LATE_WAIT = (LOAD_LIMIT + 15) * SLOW
CRASH_WAIT = (UNRESPONSIVE_LIMIT + 20) * SLOW
PROGRAM_CAP, CHILD_CAP = 1024, 4096  # MiB; the watchdog ends the tree past them


@contextlib.contextmanager
def watched(w):
    with Watchdog(w, PROGRAM_CAP, CHILD_CAP) as dog:
        yield w
    assert dog.tripped is None, dog.tripped


@pytest.fixture
def web(start):
    w = start().ready()
    with watched(w):
        assert w.open() == {"id": w.next_id, "ok": True}
        yield w


# ------------------------------------------------------------ stalled servers

class Stalls:
    """Routes of the site that never finish: each notes when the program
    closes its connection (the load, or its part, was stopped)."""

    def __init__(self, site):
        self.site = site
        self.closed = {}

    def hold(self, path, head=None):
        closed = self.closed.setdefault(path, threading.Event())

        def serve(h):
            if head is not None:
                h.wfile.write(head)
                h.wfile.flush()
            while not self.site.stopping.is_set():
                readable, _, _ = select.select([h.connection], [], [], 0.1)
                if readable:
                    try:
                        if not h.connection.recv(4096):
                            break
                    except OSError:
                        break
            closed.set()
        return self.site.route(path, serve)


HEADERS = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n"
           b"Cache-Control: no-store\r\n\r\n")

# (name, the page's own response or None for a page of the site that holds
# `path` as a part, the load's answer). The held path is /stall/NAME.
STALLED = [
    ("never-answers", b"", {"error": LATE}),
    ("headers-then-nothing", HEADERS, {"error": LATE}),
    ("half-a-body", HEADERS + b"<title>half</title><p>" + b"x" * 1000, {"error": LATE}),
    ("iframe-never-arrives", '<iframe src="PART"></iframe>', {"ok": True}),
    ("img-never-arrives", '<img src="PART">', {"ok": True}),
    ("script-never-arrives", '<script src="PART"></script><p>after the script', {"error": LATE}),
]


@pytest.fixture(scope="module")
def stalled(env, site):
    """Every row's load sent at once, each in a program of its own, so that the
    table waits for the bound once."""
    stalls = Stalls(site)
    runs, dogs = {}, []
    try:
        for name, response, _ in STALLED:
            held = f"/stall/{name}"
            if isinstance(response, bytes):
                url = stalls.hold(held, response)
            else:
                stalls.hold(held)
                url = site.page(f"/stalled/{name}", f"<title>{name}</title>" + response.replace("PART", held))
            w = Web(env).ready()
            dog = Watchdog(w, PROGRAM_CAP, CHILD_CAP).__enter__()
            dogs.append(dog)
            assert w.open() == {"id": w.next_id, "ok": True}
            assert w.load(site.page(f"/before/{name}", f"<title>before {name}</title>")) == {
                "id": w.next_id, "ok": True}
            runs[name] = (w, dog, url, held)
        sent = {}
        for name, (w, _, url, _) in runs.items():
            sent[name] = (w.command("load", b64(url)), time.monotonic())
        yield stalls, runs, sent
    finally:
        for w, dog, _, _ in runs.values():
            dog.__exit__(None, None, None)
            w.stop()


@pytest.mark.parametrize("name,response,answer", STALLED, ids=[s[0] for s in STALLED])
def test_stalled_load_is_answered_at_the_bound(stalled, site, name, response, answer):
    stalls, runs, sent = stalled
    w, dog, url, held = runs[name]
    rid, at = sent[name]
    got = w.reply(rid, LATE_WAIT)
    took = time.monotonic() - at
    assert got.obj == {"id": rid, **answer}
    assert LOAD_LIMIT <= took < LOAD_LIMIT + 10 * SLOW, took
    # The rest of the load is stopped: the held connection is let go.
    assert stalls.closed[held].wait(5 * SLOW), f"{held} still held 5 s after the answer"
    if "ok" in answer:  # the page as it stands, its own document parsed
        assert w.value("[location.href, document.title, document.readyState !== 'loading']") == [
            url, name, True]
    after = site.page(f"/after/{name}", f"<title>after {name}</title>")
    assert w.load(after) == {"id": w.next_id, "ok": True}
    assert w.value("[location.href, document.title]") == [after, f"after {name}"]
    assert dog.tripped is None, dog.tripped


# ------------------------------------------------------------ moves within the page

# A page that moves itself within the page every EVERY ms (0: as often as
# timers run).
STORMS = {
    "fragment": "location.hash = 'h' + n",
    "push-state": "history.pushState(null, '', '?p' + n)",
    "both": "if (n & 1) history.replaceState(null, '', '#r' + n); else location.hash = 'h' + n",
}
WAITS = [0.0, 0.005, 0.05, 0.3]  # before the host's load (seconds)
ROUNDS = 4  # the faults came in half of the tries


@pytest.mark.parametrize("wait", WAITS)
@pytest.mark.parametrize("how", list(STORMS))
@pytest.mark.parametrize("every", [0, 4])
def test_page_moving_within_itself_cannot_take_the_hosts_load(web, site, how, every, wait):
    storm = site.page(f"/storm/{how}/{every}", f"<title>storm</title><body style='height: 5000px'>"
                      f"<script>let n = 0; setInterval(() => {{ n++; {STORMS[how]}; }}, {every});</script>")
    for round in range(ROUNDS):
        assert web.load(storm) == {"id": web.next_id, "ok": True}
        time.sleep(wait)
        target = site.page(f"/storm-target/{round}", f"<title>target {round}</title>")
        assert web.load(target) == {"id": web.next_id, "ok": True}
        assert web.value("[location.href, document.title]") == [target, f"target {round}"]


TALL = "<!doctype html><title>tall</title><body style='margin: 0'><div style='height: 3000px'></div><p id=part>part</p>"


def test_move_to_the_fragment_already_shown_does_not_scroll(web, site):
    url = site.page("/tall", TALL)
    assert web.load(url + "#part") == {"id": web.next_id, "ok": True}
    assert web.value("scrollY") > 2000
    assert web.value("(scrollTo(0, 0), scrollY)") == 0
    assert web.load(url + "#part") == {"id": web.next_id, "ok": True}
    time.sleep(0.5 * SLOW)  # a second move would have scrolled by now
    assert web.value("[scrollY, location.href]") == [0, url + "#part"]


@pytest.mark.parametrize("event", ["hashchange", "popstate"])
def test_move_within_a_page_that_rewrites_its_fragment_is_answered(web, site, event):
    url = site.page(f"/rewrites-{event}", f"<title>rewrites</title><script>addEventListener('{event}', "
                    "() => history.replaceState(null, '', '#rewritten'));</script>")
    assert web.load(url) == {"id": web.next_id, "ok": True}
    assert web.load(url + "#part", timeout=5 * SLOW) == {"id": web.next_id, "ok": True}
    assert web.value("location.hash") == "#rewritten"


# ------------------------------------------------------------ the web process gone

@pytest.mark.parametrize("command", ["eval", "frame", "preview"])
def test_commands_after_the_web_process_ended_fail_until_the_next_load(web, site, command):
    assert web.load(site.page("/victim", "<title>victim</title>")) == {"id": web.next_id, "ok": True}
    [victim] = web.web_processes()
    os.kill(victim, signal.SIGKILL)
    assert web.next(CRASH_WAIT).raw == b'{"event":"crashed"}'
    for _ in range(3):
        fields = [b64("document.title")] if command == "eval" else []
        assert web.call(command, *fields) == {"id": web.next_id, "error": STOPPED}
    assert web.load(site.page("/revived", "<title>revived</title>")) == {"id": web.next_id, "ok": True}
    if command == "eval":
        assert web.value("document.title") == "revived"
    elif command == "frame":
        assert web.frame().obj["frame"]["width"] == 640
    else:
        assert web.call("preview")["value"].startswith("data:image/jpeg;base64,")


NAVIGATES = {
    "link": "document.getElementById('away').click()",
    "location": "(() => { location.href = '/left'; })()",
}


@pytest.mark.parametrize("how", list(NAVIGATES) + ["host-load"])
def test_eval_whose_document_goes_away_is_answered_at_once(web, site, how):
    site.page("/left", "<title>left</title>")
    url = site.page("/leaving", "<title>leaving</title><a id=away href='/left'>away</a>")
    assert web.load(url) == {"id": web.next_id, "ok": True}
    pending = web.command("eval", b64("new Promise(r => { window.keep = r; })"))
    timed = web.command("eval", b64("new Promise(r => setTimeout(() => r('late'), 3000))"))
    if how == "host-load":
        assert web.load(site.url("/left")) == {"id": web.next_id, "ok": True}
    else:
        assert web.value(NAVIGATES[how]) is None
    assert web.reply(pending, 5 * SLOW).obj == {"id": pending, "error": LEFT}
    assert web.reply(timed, 5 * SLOW).obj == {"id": timed, "error": LEFT}
    deadline = time.monotonic() + 10 * SLOW
    while web.value("document.title") != "left":
        assert time.monotonic() < deadline, "the page did not move on"
        time.sleep(0.05)
    # A promise of the new document is awaited as before.
    assert web.value("new Promise(r => setTimeout(() => r(document.title), 50))") == "left"


def test_next_web_process_gets_its_whole_time(web, site):
    """After a web process is ended as unresponsive, the next one is watched
    afresh: a page that is busy for a few seconds is not ended."""
    looping = site.page("/looping", "<title>loop</title><script>"
                        "addEventListener('load', () => setTimeout(() => { for (;;) {} }, 0));</script>")
    assert web.load(looping) == {"id": web.next_id, "ok": True}
    assert web.next(CRASH_WAIT).raw == b'{"event":"crashed"}'
    busy = site.page("/busy", "<title>busy</title><script>setTimeout(() => {"
                     "const end = Date.now() + 4000; while (Date.now() < end) {} }, 100);</script>")
    assert web.load(busy) == {"id": web.next_id, "ok": True}
    web.quiet(8 * SLOW)  # no crash
    assert web.value("document.title") == "busy"


# ------------------------------------------------------------ ports and permissions

@pytest.mark.parametrize("port", [1, 9, 6000])
def test_restricted_port_fails(web, site, port):
    assert web.load(f"http://127.0.0.1:{port}/") == {"id": web.next_id, "error": BLOCKED}
    after = site.page(f"/after-port-{port}", f"<title>after {port}</title>")
    assert web.load(after) == {"id": web.next_id, "ok": True}
    assert web.value("document.title") == f"after {port}"


# What the Permissions API reports: WebKit shows a denial as "prompt", except
# for the screen wake lock; the requests themselves are denied (test_policies).
PERMISSIONS = {
    "geolocation": "prompt",
    "notifications": "prompt",
    "push": "prompt",
    "camera": "prompt",
    "microphone": "prompt",
    "screen-wake-lock": "denied",
    "clipboard-read": "TypeError",
    "midi": "NotSupportedError",
}


def test_permissions_api(web, site):
    assert web.load(site.page("/permissions", "<title>permissions</title>")) == {"id": web.next_id, "ok": True}
    script = ("Promise.all(NAMES.map(name => navigator.permissions.query({name})"
              ".then(s => s.state, e => e.name)))").replace("NAMES", repr(list(PERMISSIONS)))
    assert dict(zip(PERMISSIONS, web.value(script))) == PERMISSIONS
    # Asked for, geolocation is denied (1: PERMISSION_DENIED).
    assert web.value("new Promise(r => navigator.geolocation.getCurrentPosition("
                     "() => r('granted'), e => r(e.code)))") == 1
