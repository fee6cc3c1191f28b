"""glimsel-picker through its command line on real X servers (tests/harness).

Pictures are made here with a pattern whose every pixel is known
(`pattern`), screenshots of the X screen are read into numpy arrays, and
text sizes are measured by GTK itself on the display under test, so every
expected pixel and edge is computed, not guessed.
"""
import json
import os
import subprocess
import sys
import time

import numpy as np
import pytest
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import desktop  # noqa: E402

# Without a session bus GTK's accessibility bridge asks libdbus to start one
# for the display, and that start now and then blocks gtk_init for good.
# A desktop has its bus; these X servers have none.
os.environ.setdefault("NO_AT_BRIDGE", "1")

# Instrumented builds start and run slower.
SLOW = 3 if os.environ.get("GLIMSEL_SANITIZE") == "1" else 1
PYTHON = "/usr/bin/python3"
TITLE = "Glimsel Picker"
CANCELLED = '{"state":"cancelled"}'


@pytest.fixture(scope="session")
def picker():
    build = os.environ.get("GLIMSEL_BUILD")
    if not build:
        raise AssertionError("GLIMSEL_BUILD is not set")
    path = os.path.join(build, "picker", "glimsel-picker")
    if not os.access(path, os.X_OK):
        raise AssertionError(f"{path} is not built")
    return path


def pattern(width, height):
    """An RGB picture in which neighbouring pixels differ in every channel and
    no channel is below 64 (so dimmed and undimmed never agree). Every channel
    repeats after 191 pixels across and down, so it is built from one tile."""
    n = 191
    x = np.arange(n, dtype=np.int64)[None, :]
    y = np.arange(n, dtype=np.int64)[:, None]
    r = 64 + (x * 7 + y * 3) % 191
    g = 64 + (x * 5 + y * 11) % 191
    b = 64 + (x * 13 + y * 2) % 191
    tile = np.stack(np.broadcast_arrays(r, g, b), axis=-1).astype(np.uint8)
    return np.tile(tile, (-(-height // n), -(-width // n), 1))[:height, :width].copy()


def save_picture(path, pixels):
    Image.fromarray(pixels, "RGB").save(path, compress_level=1)
    return path


def read_picture(path):
    with Image.open(path) as im:
        return np.asarray(im.convert("RGB")).copy(), im.size, im.mode


def screenshot(env):
    """The whole X screen now, as an (h, w, 3) uint8 array."""
    r = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], env=env,
                       capture_output=True, timeout=30 * SLOW)
    if r.returncode != 0:
        raise AssertionError(f"import failed: {r.stderr.decode(errors='replace')}")
    w, h, data = desktop.parse_ppm(r.stdout)
    return np.frombuffer(data, dtype=np.uint8).reshape(h, w, 3)


def over(base, colour, alpha):
    """colour (0..1 per channel) at alpha over base pixels, byte for byte as the
    compositing does it: the colour premultiplied and kept in 16 bits, cut to
    8 bits, then source + destination * (255 - alpha) / 255 with rounding."""
    a8 = int(alpha * 65535 + 0.5) >> 8
    c8 = np.array([int(c * alpha * 65535 + 0.5) >> 8 for c in colour], dtype=np.int64)
    t = np.asarray(base, dtype=np.int64) * (255 - a8) + 0x80
    return c8 + (((t >> 8) + t) >> 8)


DIM = ((0, 0, 0), 0.38)
LABEL_BOX = ((0.08, 0.08, 0.09), 0.86)
HINT_PANEL = ((59 / 255, 28 / 255, 135 / 255), 0.95)
BORDER = ((1, 1, 1), 0.95)


def wait_for(check, timeout, what):
    """Polls check() (None when satisfied, else a description) until timeout s."""
    end = time.monotonic() + timeout * SLOW
    last = None
    while True:
        last = check()
        if last is None:
            return
        if time.monotonic() >= end:
            raise AssertionError(f"timed out waiting for {what}: {last}")
        time.sleep(0.1)


def picker_windows(env, count, proc=None):
    """Ids of the visible picker windows once there are count of them; fails
    at once when proc (a child.Child) has ended."""
    found = []

    def check():
        if proc is not None and proc.proc.poll() is not None:
            proc.wait(timeout=5)
            raise AssertionError(f"the picker ended with status {proc.proc.returncode} before showing "
                                 f"its windows: {list(proc.lines.queue)} {proc.stderr[-2000:]!r}")
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$"],
                           env=env, capture_output=True, text=True, timeout=10)
        found[:] = [int(w) for w in r.stdout.split()]
        return None if len(found) == count else f"{len(found)} windows"
    wait_for(check, 20, f"{count} picker windows")
    return found


TEXT_SIZES = r"""
import json, sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Pango
Gtk.init([])
w = Gtk.Window()
font = Pango.FontDescription.from_string("Sans Bold 11")
out = []
for text in json.loads(sys.argv[1]):
    layout = w.create_pango_layout(text)
    layout.set_font_description(font)
    out.append(list(layout.get_pixel_size()))
print(json.dumps(out))
"""


def text_sizes(env, texts):
    """Pixel sizes (w, h) of texts in "Sans Bold 11", as GTK measures them on env's display."""
    r = subprocess.run([PYTHON, "-c", TEXT_SIZES, json.dumps(texts)], env=env,
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError(f"measuring texts failed: {r.stderr}")
    return [tuple(s) for s in json.loads(r.stdout)]


def run(argv, env, timeout=20):
    """Runs the picker to its end: (status, stdout lines, stderr)."""
    r = subprocess.run(argv, env=env, capture_output=True, timeout=timeout * SLOW)
    out = r.stdout.decode("utf-8", "surrogateescape")
    assert out == "" or out.endswith("\n"), f"output does not end a line: {out!r}"
    return r.returncode, out.splitlines(), r.stderr.decode("utf-8", "replace")


def area(display, x, y, w, h):
    return f'{{"display":{display},"x":{x},"y":{y},"width":{w},"height":{h}}}'


def record_line(display, x, y, w, h):
    return f'{{"state":"done","intent":"record","area":{area(display, x, y, w, h)}}}'


def image_line(path, w, h, area_json=None):
    tail = f',"area":{area_json}' if area_json is not None else ""
    return f'{{"state":"done","intent":"image","path":"{json_escape(path)}","width":{w},"height":{h}{tail}}}'


def error_line(code, message):
    return f'{{"state":"error","code":"{code}","error":"{json_escape(message)}"}}'


def json_escape(text):
    out = []
    for ch in text.encode("utf-8", "surrogateescape"):
        if ch == 0x22:
            out.append(b'\\"')
        elif ch == 0x5C:
            out.append(b"\\\\")
        elif ch < 0x20:
            out.append(b"\\u%04x" % ch)
        else:
            out.append(bytes([ch]))
    return b"".join(out).decode("utf-8", "surrogateescape")


@pytest.fixture(scope="module")
def xvfb():
    """One Xvfb (one monitor, 800x600) shared by a module's cases."""
    with desktop.Xvfb(size=(800, 600)) as x:
        yield x
