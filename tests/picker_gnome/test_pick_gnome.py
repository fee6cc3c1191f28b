"""glimsel-picker pick on headless GNOME with two virtual monitors side by
side (640x360 at 0,0 and 480x360 at 640,0), real pointer and keys through
mutter's RemoteDesktop API."""
import os
import sys
import time

import numpy as np
import pytest
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "picker"))

import child  # noqa: E402
import gnome  # noqa: E402
from conftest import pattern, save_picture  # noqa: E402  (the picker tests' picture helpers)

SLOW = 3 if os.environ.get("GLIMSEL_SANITIZE") == "1" else 1
MONITORS = [(640, 360), (480, 360)]
DESKTOP = (1120, 360)


@pytest.fixture(scope="module")
def stack():
    with gnome.GnomeStack(monitors=MONITORS, timeout=30 * SLOW) as g:
        yield g


@pytest.fixture(scope="module")
def picture(tmp_path_factory):
    pixels = pattern(*DESKTOP)
    return save_picture(str(tmp_path_factory.mktemp("gnome-picker") / "desktop.png"), pixels), pixels


@pytest.fixture(scope="session")
def picker():
    return os.path.join(os.environ["GLIMSEL_BUILD"], "picker", "glimsel-picker")


def shown(stack, tmp_path, pixels):
    """Waits until both monitors show the overlay over the picture (the
    picture's pixels, dimmed, where nothing is drawn)."""
    end = time.monotonic() + 15 * SLOW
    spots = [(320, 200), (900, 200)]
    while True:
        with Image.open(stack.grab(str(tmp_path / "screen.png"))) as im:
            screen = np.asarray(im.convert("RGB"))
        if all(np.all(screen[y, x] < pixels[y, x]) for x, y in spots):
            return
        assert time.monotonic() < end, "the overlay did not show on both monitors"
        time.sleep(0.2)


def pick(picker, stack, tmp_path, picture, intent, steps):
    with child.Child([picker, "pick", *intent, "--image", picture[0]], env=stack.env) as p:
        shown(stack, tmp_path, picture[1])
        stack.input(*steps)
        line = p.next_line(timeout=10 * SLOW)
        assert p.next_line(timeout=5 * SLOW) is child.EOF
        return line, p.wait(timeout=5 * SLOW)


def drag(monitor, a, b):
    return ["monitor", monitor, "move", *a, "down", "move", (a[0] + b[0]) // 2, (a[1] + b[1]) // 2,
            "move", *b, "up", "key", "Return"]


# (case, monitor, press, release, the area: display and desktop rectangle)
DRAGS = [
    ("first monitor", 0, (100, 50), (400, 250), (0, 100, 50, 300, 200)),
    ("second monitor", 1, (100, 100), (300, 250), (1, 740, 100, 200, 150)),
    ("upwards and to the left", 1, (300, 250), (100, 100), (1, 740, 100, 200, 150)),
]


@pytest.mark.parametrize("monitor, a, b, want", [d[1:] for d in DRAGS], ids=[d[0] for d in DRAGS])
def test_record_drag_gives_the_area(picker, stack, tmp_path, picture, monitor, a, b, want):
    line, rc = pick(picker, stack, tmp_path, picture, ["--mode", "record"], drag(monitor, a, b))
    d, x, y, w, h = want
    assert line == ('{"state":"done","intent":"record","area":{"display":%d,"x":%d,"y":%d,'
                    '"width":%d,"height":%d}}' % (d, x, y, w, h))
    assert rc == 0


def test_image_drag_cuts_the_area_out_of_the_picture(picker, stack, tmp_path, picture):
    out = str(tmp_path / "cut.png")
    line, rc = pick(picker, stack, tmp_path, picture, ["--output", out], drag(1, (20, 30), (120, 90)))
    assert line == ('{"state":"done","intent":"image","path":"%s","width":100,"height":60,'
                    '"area":{"display":1,"x":660,"y":30,"width":100,"height":60}}' % out)
    assert rc == 0
    with Image.open(out) as im:
        cut = np.asarray(im.convert("RGB"))
    assert np.array_equal(cut, picture[1][30:90, 660:760])


def test_escape_cancels(picker, stack, tmp_path, picture):
    line, rc = pick(picker, stack, tmp_path, picture, ["--mode", "record"],
                    ["monitor", 1, "move", 100, 100, "down", "move", 200, 200, "key", "Escape"])
    assert (line, rc) == ('{"state":"cancelled"}', 0)
