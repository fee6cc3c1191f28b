"""Frames (raw pixels on the protocol stream) and previews (720-pixel-wide
JPEG data URLs) of a page painted in four known colours."""
import base64
import fcntl
import io
import os
import signal
import socket
import stat
import threading
import time

import pytest
from PIL import Image

from conftest import SLOW, b64

# One colour per quarter of the viewport: (red, green, blue).
TOP_LEFT, TOP_RIGHT = (255, 0, 0), (0, 255, 0)
BOTTOM_LEFT, BOTTOM_RIGHT = (0, 0, 255), (16, 128, 240)
QUARTERS = ("<!doctype html><title>quarters</title><style>"
            "html,body{margin:0;background:#fff}div{position:fixed;width:50vw;height:50vh}"
            "#tl{left:0;top:0;background:rgb(255,0,0)}#tr{left:50vw;top:0;background:rgb(0,255,0)}"
            "#bl{left:0;top:50vh;background:rgb(0,0,255)}#br{left:50vw;top:50vh;background:rgb(16,128,240)}"
            "</style><div id=tl></div><div id=tr></div><div id=bl></div><div id=br></div>")
PREFIX = "data:image/jpeg;base64,"
F_GETPIPE_SZ = 1032  # fcntl: the pipe's capacity


def pixel(item, x, y):
    """(red, green, blue, alpha) of a frame's pixel, read as B, G, R, A bytes."""
    w = item.obj["frame"]["width"]
    b, g, r, a = item.payload[(y * w + x) * 4:(y * w + x) * 4 + 4]
    return r, g, b, a


def check_quarters(item, width, height):
    """The frame's header, its exact byte count and every pixel's colour."""
    assert item.obj["frame"] == {"width": width, "height": height, "bytes": width * height * 4}
    assert len(item.payload) == width * height * 4
    w2, h2 = width // 2, height // 2
    expect = {(0, 0): TOP_LEFT, (width - 1, 0): TOP_RIGHT, (0, height - 1): BOTTOM_LEFT,
              (width - 1, height - 1): BOTTOM_RIGHT, (w2 - 1, 5): TOP_LEFT, (w2, 5): TOP_RIGHT,
              (5, h2 - 1): TOP_LEFT, (5, h2): BOTTOM_LEFT, (w2 - 1, h2 - 1): TOP_LEFT,
              (w2, h2): BOTTOM_RIGHT, (width // 4, 3 * height // 4): BOTTOM_LEFT}
    assert {xy: pixel(item, *xy) for xy in expect} == {xy: c + (255,) for xy, c in expect.items()}
    picture = Image.frombuffer("RGBA", (width, height), item.payload, "raw", "BGRA", 0, 1)
    counts = {c[:3]: n for n, c in picture.getcolors(16) or []}
    quarter = w2 * h2
    assert counts == {TOP_LEFT: quarter, TOP_RIGHT: quarter, BOTTOM_LEFT: quarter, BOTTOM_RIGHT: quarter}


def check_preview(value, width, height):
    assert value.startswith(PREFIX)
    data = base64.b64decode(value[len(PREFIX):], validate=True)
    picture = Image.open(io.BytesIO(data))
    assert (picture.format, picture.size, picture.mode) == ("JPEG", (720, height), "RGB")
    picture.load()
    # JPEG is lossy: flat areas come back within a few steps of their colour.
    for (x, y), colour in {(180, height // 4): TOP_LEFT, (540, height // 4): TOP_RIGHT,
                           (180, 3 * height // 4): BOTTOM_LEFT, (540, 3 * height // 4): BOTTOM_RIGHT}.items():
        got = picture.getpixel((x, y))
        assert max(abs(a - b) for a, b in zip(got, colour)) <= 8, (x, y, got, colour)


@pytest.fixture
def quarters(page, site):
    url = site.page("/quarters", QUARTERS)
    if page.value("location.href") != url:
        assert page.load(url) == {"id": page.next_id, "ok": True}
    return page


def test_frame_line_and_pixels(quarters):
    rid = quarters.command("frame")
    item = quarters.reply(rid)
    assert item.raw == b'{"id":%d,"frame":{"width":640,"height":800,"bytes":2048000}}' % rid
    check_quarters(item, 640, 800)
    quarters.quiet(0.3)  # not one byte more


def test_preview(quarters):
    rid = quarters.command("preview")
    item = quarters.reply(rid)
    assert item.raw.startswith(b'{"id":%d,"value":"data:image/jpeg;base64,' % rid)
    check_preview(item.obj["value"], 720, 900)


@pytest.mark.parametrize("words", [
    ["frame", "frame"],
    ["preview", "frame"],
    ["frame", "preview", "frame", "eval", "preview", "frame"],
])
def test_commands_in_one_write(quarters, words):
    ids = list(range(500, 500 + len(words)))
    quarters.send("".join(f"{i} {w}{' ' + b64('document.title') if w == 'eval' else ''}\n"
                          for i, w in zip(ids, words)))
    got = {}
    for _ in words:
        item = quarters.next()
        assert item.kind == "reply" and item.id not in got
        got[item.id] = item
    assert sorted(got) == ids
    for i, w in zip(ids, words):
        if w == "frame":
            check_quarters(got[i], 640, 800)
        elif w == "preview":
            check_preview(got[i].obj["value"], 720, 900)
        else:
            assert got[i].obj == {"id": i, "value": "quarters"}
    assert quarters.value("1") == 1  # the stream is still in step


def test_frame_is_the_visible_part_of_a_scrolled_page(quarters, site):
    """A page three viewports tall, scrolled to its middle third: the frame holds
    that third only, at the viewport's size."""
    url = site.page("/stripes", "<!doctype html><style>html,body{margin:0}div{height:400px}</style>"
                    "<div style='background:rgb(255,0,0)'></div><div style='background:rgb(0,0,255)'></div>"
                    "<div style='background:rgb(0,255,0)'></div>")
    assert quarters.load(url) == {"id": quarters.next_id, "ok": True}
    assert quarters.value("(scrollTo(0, 400), scrollY)") == 400
    item = quarters.frame()
    assert item.obj["frame"] == {"width": 640, "height": 800, "bytes": 2048000}
    assert item.payload == bytes((255, 0, 0, 255)) * (640 * 800)  # all blue: B, G, R, A


@pytest.mark.parametrize("viewport,frame,preview_height", [
    ((1280, 720), (2560, 1440), 405),
    ((2560, 1171), (5120, 2342), 329),
    ((1875, 1600), (3750, 3200), 614),  # exactly 3000000 CSS pixels: the largest frame
    ((333, 400), (666, 800), 864),  # 864.86 rounds toward zero
], ids=lambda v: "x".join(map(str, v)) if isinstance(v, tuple) else str(v))
def test_sizes(start, site, viewport, frame, preview_height):
    w = start().ready()
    assert w.open(*viewport) == {"id": w.next_id, "ok": True}
    assert w.load(site.page("/quarters", QUARTERS)) == {"id": w.next_id, "ok": True}
    check_quarters(w.frame(), *frame)
    check_preview(w.call("preview")["value"], 720, preview_height)
    assert w.close() == 0


@pytest.mark.parametrize("when", ["before-any-load", "after-the-web-process-died"])
def test_snapshot_without_a_page_is_an_error(start, site, when):
    w = start().ready()
    assert w.open() == {"id": w.next_id, "ok": True}
    if when == "after-the-web-process-died":
        assert w.load(site.page("/quarters", QUARTERS)) == {"id": w.next_id, "ok": True}
        for pid in w.web_processes():
            os.kill(pid, signal.SIGKILL)
        assert w.next().raw == b'{"event":"crashed"}'
    for word in ("frame", "preview"):
        rid = w.command(word)
        item = w.reply(rid)
        assert set(item.obj) == {"id", "error"} and item.obj["error"], item
        assert item.payload is None
    w.quiet(0.3)
    # Once a page is there again, so are the pictures.
    assert w.load(site.page("/quarters", QUARTERS)) == {"id": w.next_id, "ok": True}
    check_quarters(w.frame(), 640, 800)


@pytest.mark.parametrize("wiring", ["socket-pairs", "one-socket"])
def test_frames_over_sockets(start, site, wiring):
    """Hosts that give the program sockets instead of pipes, one per stream or one
    for both (the input is read without blocking; the frames must still arrive whole)."""
    ours_in, theirs_in = socket.socketpair()
    if wiring == "one-socket":
        ours_out, theirs_out = ours_in, theirs_in
    else:
        ours_out, theirs_out = socket.socketpair()
    try:
        w = start(stdin=theirs_in.fileno(), stdout=(theirs_out.fileno(), ours_out.fileno()))
        for s in {theirs_in, theirs_out}:
            s.close()  # the program has its own copies
        w.send = lambda data: ours_in.sendall(data.encode() if isinstance(data, str) else data)
        w.ready()
        assert w.open(1280, 720) == {"id": w.next_id, "ok": True}
        assert w.load(site.page("/quarters", QUARTERS)) == {"id": w.next_id, "ok": True}
        w.send(f"1 frame\n2 frame\n3 eval {b64('document.title')}\n")
        items = [w.next() for _ in range(3)]
        frames = [i for i in items if i.id in (1, 2)]
        assert sorted(i.id for i in items) == [1, 2, 3]
        for item in frames:
            check_quarters(item, 2560, 1440)
        assert [i.obj for i in items if i.id == 3] == [{"id": 3, "value": "quarters"}]
        assert w.close() == 0
        assert w.next().kind == "eof"
    finally:
        for s in {ours_in, theirs_in, ours_out, theirs_out}:
            s.close()


class Relay:
    """The host's end of the program's output, read `piece` bytes at a time with
    a pause after each and copied to a pipe that the test reads. A file is
    followed as it grows until `done` is set."""

    def __init__(self, source, piece, pause):
        self.source, self.piece, self.pause = source, piece, pause
        self.grows = stat.S_ISREG(os.fstat(source).st_mode)
        self.host, self.sink = os.pipe()
        self.done = threading.Event()
        threading.Thread(target=self._copy, daemon=True).start()

    def _copy(self):
        while True:
            data = os.read(self.source, self.piece)
            if not data:
                if not self.grows or self.done.is_set():
                    break
                time.sleep(0.01)
                continue
            view = memoryview(data)
            while view:
                view = view[os.write(self.sink, view):]
            time.sleep(self.pause)
        os.close(self.sink)


def widest_pipe():
    with open("/proc/sys/fs/pipe-max-size") as f:
        return min(int(f.read()), 64 << 20)


SOLID = "<!doctype html><title>solid</title><style>html,body{margin:0;background:rgb(255,0,0)}</style>"


@pytest.mark.parametrize("stream", ["pipe", "slow-pipe", "file", "socket"])
def test_consecutive_frames_whole(start, site, tmp_path, stream):
    """Frames of a page recoloured between them, asked for in one write: each is
    its own colour in every pixel, whatever the stream and however slowly the host
    reads (frames are lent to a pipe while the next is being made)."""
    relay = None
    if stream == "pipe":
        w = start()
        assert fcntl.fcntl(w.out_fd, F_GETPIPE_SZ) == 65536
    elif stream == "slow-pipe":
        ours, theirs = os.pipe()
        relay = Relay(ours, 12289, 0.001)  # three pages and a byte at a time
        w = start(stdout=(theirs, relay.host))
        os.close(theirs)
    elif stream == "file":
        theirs = os.open(tmp_path / "stream", os.O_WRONLY | os.O_CREAT, 0o600)
        relay = Relay(os.open(tmp_path / "stream", os.O_RDONLY), 1 << 20, 0)
        w = start(stdout=(theirs, relay.host))
        os.close(theirs)
    else:
        ours, theirs = socket.socketpair()
        w = start(stdout=(theirs.fileno(), ours.fileno()))
        theirs.close()
    w.ready()
    assert w.open(320, 400) == {"id": w.next_id, "ok": True}
    assert w.load(site.page("/solid", SOLID)) == {"id": w.next_id, "ok": True}
    if stream.endswith("pipe"):
        assert fcntl.fcntl(relay.source if relay else w.out_fd, F_GETPIPE_SZ) == widest_pipe()
    paint = lambda rgb: b64(f"document.documentElement.style.background = 'rgb{rgb}', 1")
    w.send(f"1 frame\n2 eval {paint(BOTTOM_LEFT)}\n3 frame\n4 eval {paint(BOTTOM_RIGHT)}\n5 frame\n6 frame\n")
    got = {}
    for _ in range(6):
        item = w.next(timeout=60)
        assert item.kind == "reply" and item.id not in got, item
        got[item.id] = item
    assert [got[i].obj for i in (2, 4)] == [{"id": 2, "value": 1}, {"id": 4, "value": 1}]
    for i, (r, g, b) in {1: TOP_LEFT, 3: BOTTOM_LEFT, 5: BOTTOM_RIGHT, 6: BOTTOM_RIGHT}.items():
        assert got[i].obj == {"id": i, "frame": {"width": 640, "height": 800, "bytes": 2048000}}
        assert got[i].payload == bytes((b, g, r, 255)) * (640 * 800), i
    assert w.value("document.title") == "solid"  # the stream is still in step
    assert w.close() == 0
    if relay:
        relay.done.set()
    assert w.next().kind == "eof"
    if stream == "socket":
        ours.close()


def uniform_colour(item):
    """The one (red, green, blue) of a frame that is a single colour, else None."""
    first = item.payload[:4]
    if item.payload != first * (len(item.payload) // 4):
        return None
    return first[2], first[1], first[0]


def frames_until(w, colour, limit=10 * SLOW):
    """Frames (no script in between) until one is `colour` all over; the
    colours seen on the way."""
    seen = []
    end = time.monotonic() + limit
    while time.monotonic() < end:
        got = uniform_colour(w.frame())
        if got == colour:
            return seen
        seen.append(got)
    raise AssertionError(f"no frame of {colour} within {limit} s; saw {seen[-5:]}")


# What the page does to itself once its gate opens: (script, the first
# colour, the colour after the change, viewport at 320 x 400).
CHANGES = {
    "recolour": ("document.documentElement.style.background = 'rgb(0,0,255)'", (255, 0, 0), (0, 0, 255)),
    "one-pixel": ("document.getElementById('dot').style.background = 'rgb(0,255,0)'", (255, 0, 0), None),
    "scroll": ("scrollTo(0, 400)", (255, 0, 0), (0, 0, 255)),
}


@pytest.mark.parametrize("change", list(CHANGES))
def test_frames_follow_the_page_changing_itself(start, site, change):
    """Repeated frames of a page that changes by itself, not by a host script:
    the frames before show the page as it was, and the change shows up in a
    later frame (a picture kept from before would never show it)."""
    script, before, after = CHANGES[change]
    gate = threading.Event()

    def held(h):
        gate.wait(60)
        h.send_response(200)
        h.send_header("Content-Length", "0")
        h.end_headers()
    name = f"/gate-{change}"
    site.route(name, held)
    url = site.page(f"/changing-{change}", "<!doctype html><style>html{background:rgb(255,0,0)}body{margin:0}"
                    "div{height:400px}#dot{position:fixed;left:100px;top:200px;width:1px;height:1px}</style>"
                    "<div></div><div style='background:rgb(0,0,255)'></div><div id=dot></div>"
                    f"<script>onload = () => fetch('{name}').then(() => {{ {script}; }})</script>")
    w = start().ready()
    assert w.open(320, 400) == {"id": w.next_id, "ok": True}
    assert w.load(url) == {"id": w.next_id, "ok": True}
    for _ in range(3):
        assert uniform_colour(w.frame()) == before
    gate.set()
    if after is not None:
        assert set(frames_until(w, after)) <= {before}
        assert uniform_colour(w.frame()) == after
    else:
        # One CSS pixel is 2 x 2 frame pixels at (200, 400).
        end = time.monotonic() + 10 * SLOW
        while True:
            item = w.frame()
            px = {(x, y): pixel(item, x, y)[:3] for x in (199, 200, 201, 202) for y in (399, 400, 401, 402)}
            if px[(200, 400)] != before or time.monotonic() > end:
                break
        green = {(x, y) for (x, y), c in px.items() if c == (0, 255, 0)}
        assert green == {(200, 400), (201, 400), (200, 401), (201, 401)}, px
        assert sum(1 for i in range(0, len(item.payload), 4) if item.payload[i:i + 3] != b"\x00\x00\xff") == 4
    assert w.close() == 0


def test_frames_of_an_animated_page_go_forward(start, site):
    """A page that recolours itself at every animation frame, framed with no
    script in between: every frame is one of its colours, none older than the
    frame before, and the colour moves on (a picture kept from before would
    stay)."""
    url = site.page("/animated", "<!doctype html><style>html,body{margin:0}</style><script>"
                    "let n = 0; const step = () => { n++; document.documentElement.style.background = "
                    "`rgb(${n % 256}, ${(n >> 8) % 256}, 200)`; requestAnimationFrame(step); }; step();</script>")
    w = start().ready()
    assert w.open(320, 400) == {"id": w.next_id, "ok": True}
    assert w.load(url) == {"id": w.next_id, "ok": True}
    counts = []
    end = time.monotonic() + 10 * SLOW
    while time.monotonic() < end and len(set(counts)) < 4:
        colour = uniform_colour(w.frame())
        assert colour is not None and colour[2] == 200, colour
        counts.append(colour[0] + 256 * colour[1])
    assert len(set(counts)) == 4, counts
    assert counts == sorted(counts), counts
    assert w.close() == 0
