"""Hostile pages: every command is answered within a bound and nothing that
a page does reaches the desktop (no window, no clipboard), and the next load
works. Pages come from the test site; the desktop is the test's Xvfb."""
import time

import pytest

from conftest import LOAD, SLOW, b64

# The program's bounds (seconds): an "eval" whose result never settles, and a
# web process that answers nothing. Waits add room for a loaded machine.
EVAL_LIMIT = 30
UNRESPONSIVE_LIMIT = 20
EVAL_WAIT = (EVAL_LIMIT + 15) * SLOW
CRASH_WAIT = (UNRESPONSIVE_LIMIT + 20) * SLOW

STOPPED = "The website stopped rendering. Try a shorter capture."

# The page's title getter, which the host's script reads, runs ATTACK first:
# inside the user gesture that a host script carries.
HOOK = """<title>hostile</title>%s<script>
const realTitle = Object.getOwnPropertyDescriptor(Document.prototype, "title");
Object.defineProperty(Document.prototype, "title", {configurable: true, get() {
  try { %s } catch (e) { window.caught = String(e); }
  return realTitle.get.call(this);
}});
</script>"""

# A script that runs on its own, from a timer: no user action.
TIMER = "<title>hostile</title><script>setTimeout(() => { %s }, 0)</script>"

COPY = """
const r = document.createRange();
r.selectNodeContents(document.getElementById("secret"));
getSelection().removeAllRanges();
getSelection().addRange(r);
document.execCommand("copy");
document.execCommand("cut");
if (navigator.clipboard) navigator.clipboard.writeText("from the page");
"""

FORM = ('<p id="secret">text of the page</p><input type="file" id="file">'
        '<input type="color" id="color"><select id="select"><option>a<option>b</select>')

# (name, page, host script, its exact value). The host script is evaluated
# until its value is no longer null (a timer's work is done), within EVAL_WAIT.
CASES = [
    ("alert", TIMER % 'window.got = [alert("a")];', "window.got", [None]),
    ("confirm", TIMER % 'window.got = [confirm("c")];', "window.got", [False]),
    ("prompt", TIMER % 'window.got = [prompt("p", "default")];', "window.got", [None]),
    ("print", TIMER % 'window.print(); window.got = ["printed"];', "window.got", ["printed"]),
    ("beforeunload",
     TIMER % 'addEventListener("beforeunload", e => { e.preventDefault(); e.returnValue = "stay"; });',
     "document.title", "hostile"),
    ("then_hook", "<title>hostile</title><script>Object.prototype.then = function () {};</script>",
     "({a: 1, b: [2, {c: null}]})", {"a": 1, "b": [2, {"c": None}]}),
    ("file_chooser", HOOK % (FORM, 'document.getElementById("file").click();'),
     "document.title", "hostile"),
    ("clipboard", HOOK % (FORM, COPY), "document.title", "hostile"),
    ("color_chooser", HOOK % (FORM, 'document.getElementById("color").click();'),
     "document.title", "hostile"),
    ("select_popup",
     HOOK % (FORM, 'const s = document.getElementById("select"); s.focus(); '
                   'if (s.showPicker) s.showPicker();'),
     "document.title", "hostile"),
    ("popup", HOOK % ("", 'window.open("/hit/popup"); window.open("/hit/popup2", "_blank", "popup");'),
     "document.title", "hostile"),
    ("authentication",
     '<title>hostile</title><iframe src="/auth"></iframe><img src="/auth?img">'
     '<script>fetch("/auth?fetch");</script>',
     "document.title", "hostile"),
    ("full_screen", HOOK % ("", "document.documentElement.requestFullscreen();"),
     "[document.title, document.fullscreenElement]", ["hostile", None]),
    ("notification",
     HOOK % ("", 'if (window.Notification) { Notification.requestPermission(); new Notification("n"); }'),
     "[document.title, window.Notification ? Notification.permission : 'none']",
     ["hostile", "none"]),
    ("audio",
     HOOK % ('<audio id="tone" src="/tone.wav" autoplay loop></audio>',
             'const c = new AudioContext(); const o = c.createOscillator(); '
             'o.connect(c.destination); o.start(); document.getElementById("tone").play();'),
     "document.title", "hostile"),
]


def tone():
    """One second of a 400 Hz tone, 8 kHz mono WAV."""
    import io
    import math
    import wave
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(b"".join(int(12000 * math.sin(2 * math.pi * 400 * i / 8000))
                               .to_bytes(2, "little", signed=True) for i in range(8000)))
    return buf.getvalue()


@pytest.fixture(scope="module")
def hostile_site(site):
    def auth(h):
        body = b"<title>locked</title>"
        h.send_response(401)
        h.send_header("WWW-Authenticate", 'Basic realm="hostile"')
        h.send_header("Content-Type", "text/html")
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)
    site.route("/auth", auth)
    site.page("/tone.wav", tone(), ctype="audio/wav")
    for name, html, _, _ in CASES:
        site.page(f"/hostile/{name}", html)
    return site


def crashed(web):
    """Takes the crashed event, which may come before or after the replies."""
    held = [i.raw for i in web.held]
    if b'{"event":"crashed"}' in held:
        web.held = [i for i in web.held if i.raw != b'{"event":"crashed"}']
    else:
        assert web.next(CRASH_WAIT).raw == b'{"event":"crashed"}'
    assert web.held == []


def settled(web, script):
    """The script's first value that is not null, asked again while null."""
    end = time.monotonic() + EVAL_WAIT
    while True:
        r = web.eval(script, timeout=EVAL_WAIT)
        assert "value" in r, f"{script!r} gave {r}"
        if r["value"] is not None or time.monotonic() > end:
            return r["value"]
        time.sleep(0.1)


@pytest.mark.parametrize("name,html,script,expected", CASES, ids=[c[0] for c in CASES])
def test_hostile_page(web, hostile_site, desktop, name, html, script, expected):
    before = desktop.snapshot()
    assert web.load(hostile_site.url(f"/hostile/{name}")) == {"id": web.next_id, "ok": True}
    assert settled(web, script) == expected
    # The page has had its go: a frame still comes, the desktop is as it was.
    assert web.frame().obj["frame"]["bytes"] == 640 * 800 * 4
    time.sleep(0.5 * SLOW)  # a window or a selection would show by now
    assert desktop.snapshot() == before
    assert not hostile_site.hit("popup") and not hostile_site.hit("popup2")
    # The next load is answered and shows its own page.
    assert web.load(hostile_site.url(f"/hit/after-{name}")) == {"id": web.next_id, "ok": True}
    assert web.value("document.title") == f"hit after-{name}"
    assert desktop.snapshot() == before


def test_eval_that_never_settles_is_answered(web, site):
    assert web.load(site.page("/hostile/pending", "<title>pending</title>")) == {
        "id": web.next_id, "ok": True}
    # The page keeps the promise's resolver, so WebKit cannot drop the call.
    pending = web.command("eval", b64("new Promise(r => { window.settle = r; })"))
    # Other commands are not held by it.
    assert web.value("document.title") == "pending"
    assert web.reply(pending, EVAL_WAIT).obj == {
        "id": pending, "error": "The page script did not finish in time."}
    # Settled late, it is not answered a second time.
    assert web.value("(window.settle(5), 'settled')") == "settled"
    web.quiet(2 * SLOW)
    assert web.value("1 + 1") == 2


def test_unresponsive_web_process_is_ended(web, site):
    looping = site.page("/hostile/loop", "<title>loop</title><script>setTimeout(() => { for (;;) {} }, 0);</script>")
    assert web.load(looping) == {"id": web.next_id, "ok": True}
    time.sleep(0.2)
    evaluating = web.command("eval", b64("document.title"))
    framing = web.command("frame")
    assert web.reply(evaluating, CRASH_WAIT).obj == {"id": evaluating, "error": STOPPED}
    framed = web.reply(framing, CRASH_WAIT).obj
    assert set(framed) == {"id", "error"} and framed["error"]
    crashed(web)

    # A page that loops while it loads: the waiting load gets the crash's answer.
    blocking = site.page("/hostile/block", "<title>block</title><script>for (;;) {}</script>")
    rid = web.command("load", b64(blocking))
    assert web.reply(rid, CRASH_WAIT).obj == {"id": rid, "error": STOPPED}
    crashed(web)

    assert web.load(site.url("/hit/after-loop"), timeout=LOAD) == {"id": web.next_id, "ok": True}
    assert web.value("document.title") == "hit after-loop"
    assert web.close() == 0
    assert web.leftovers() == {}
