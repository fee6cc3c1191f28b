"""The pick overlay on Xorg with two dummy monitors, driven by real input
(xdotool), checked on the X screen pixel by pixel and by its one result line.

Layouts: "side" has 640x480 at 0,0 and 800x600 at 640,0; "away" has
640x480 at 200,120 and 800x600 at 840,0 (no monitor at the origin, a gap,
unequal heights), once at scale 1 and once with GDK_SCALE=2, where the
picture is in device pixels, twice the logical desktop box.
"""
import os
import signal
import subprocess
import time

import numpy as np
import pytest

import desktop
import xlib
from conftest import (CANCELLED, DIM, SLOW, area, error_line, image_line, over, picker_windows, read_picture,
                      record_line, run, wait_for)
from overlay import Desk, Pick

SIDE = [(640, 480, 0, 0), (800, 600, 640, 0)]
AWAY = [(640, 480, 200, 120), (800, 600, 840, 0)]


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    """Both layouts' servers for the module, started once."""
    folder = str(tmp_path_factory.mktemp("desks"))
    with desktop.XorgDummy(SIDE) as side, desktop.XorgDummy(AWAY) as away:
        desks = {"side": Desk(side, 1, folder), "away": Desk(away, 1, folder),
                 "away x2": Desk(away, 2, folder)}
        yield desks


@pytest.fixture
def side(servers):
    return servers["side"]


def start(picker, desk, tmp_path, intent, *args):
    """A pick in the intent, its windows shown and first drawn (nothing selected)."""
    out = str(tmp_path / "cut.png") if intent == "image" else None
    p = Pick(picker, desk, *args, mode="area" if intent == "image" else "record", output=out)
    p.out = out
    try:
        p.screen()
    except BaseException:
        p.proc.kill()
        raise
    return p


def on(desk, screen, x, y):
    """A logical desktop point at (x, y) inside a monitor's window."""
    mx, my, _, _ = desk.monitors[screen]
    return mx + x, my + y


# (desk, intent, screen, selection in window coordinates x, y, w, h)
DRAGS = [
    ("side", "record", 1, (100, 50, 200, 200)),
    ("side", "image", 0, (30, 40, 150, 90)),
    ("side", "image", 1, (700, 10, 97, 41)),
    ("away", "record", 0, (10, 20, 300, 100)),
    ("away", "image", 1, (100, 50, 120, 80)),
    ("away x2", "image", 1, (20, 30, 100, 50)),
    ("away x2", "record", 0, (15, 25, 60, 40)),
]


@pytest.mark.parametrize("name,intent,screen,rect", DRAGS,
                         ids=[f"{d[0]}-{d[1]}-screen{d[2]}" for d in DRAGS])
def test_drag_then_enter(picker, servers, tmp_path, name, intent, screen, rect):
    desk = servers[name]
    wx, wy, w, h = rect
    x, y = on(desk, screen, wx, wy)
    sel = (x, y, w, h)
    with start(picker, desk, tmp_path, intent) as p:
        p.press(x, y)
        p.move(x + w // 2, y + h // 3)
        p.move(x + w, y + h)
        p.screen(sel, screen)  # mid-drag, the button still held
        p.release(x + w, y + h)
        p.screen(sel, screen)
        p.quiet(0.3)  # a selection waits for Enter
        p.key("Return", at=on(desk, 1 - screen, 5, 5))  # keys reach it over either window
        if intent == "record":
            p.ends(record_line(screen, x, y, w, h))
        else:
            bx, by, bw, bh = desk.box(sel)
            p.ends(image_line(p.out, bw, bh, area(screen, x, y, w, h)))
            got, size, _ = read_picture(p.out)
            assert size == (bw, bh)
            assert np.array_equal(got, desk.cut(sel))


def test_label_shows_picture_pixels(picker, servers, tmp_path):
    """At scale 2 a 100 by 50 selection is labelled 200 × 100."""
    desk = servers["away x2"]
    x, y = on(desk, 1, 20, 30)
    with start(picker, desk, tmp_path, "record") as p:
        p.drag(x, y, x + 100, y + 50)
        p.screen((x, y, 100, 50), 1)
        assert desk.label[2] == desk.size_of("200 × 100")[0] + 16
        assert desk.size_of("200 × 100") != desk.size_of("100 × 50")
        p.key("Escape")
        p.ends(CANCELLED)


# (case, selection in monitor 0's window (480 high) given the label's text
# height th, where the label goes); the selections are 60 high unless told
LABELS = [
    ("below", lambda th: (50, 100, 120, 60), "below"),
    ("below, just fits", lambda th: (50, 480 - th - 16 - 60, 120, 60), "below"),
    ("above, one unit too low for below", lambda th: (50, 480 - th - 15 - 60, 120, 60), "above"),
    ("above at its highest", lambda th: (50, th + 18, 120, 480 - th - 18 - 5), "above"),
    ("inside, one unit higher", lambda th: (50, th + 17, 120, 480 - th - 17 - 5), "inside"),
    ("inside when it spans the monitor", lambda th: (300, 0, 200, 470), "inside"),
    ("cut off at the right edge", lambda th: (600, 200, 39, 40), "below"),
]


@pytest.mark.parametrize("rect,where", [c[1:] for c in LABELS], ids=[c[0] for c in LABELS])
def test_size_label_place(picker, side, tmp_path, rect, where):
    th = side.size_of("120 × 60")[1]
    x, y, w, h = rect = rect(th)
    with start(picker, side, tmp_path, "record") as p:
        p.drag(x, y, x + w, y + h)
        p.screen(rect, 0)
        _, ly, _, lh = side.label
        assert {"below": ly == y + h + 8, "above": ly + lh == y - 6, "inside": ly == y + 6}[where]
        p.key("Return")
        p.ends(record_line(0, x, y, w, h))


# The pointer never leaves the monitors (the server keeps it on them).
# (case, desk, press point, release point, result area: display, x, y, w, h)
CLIPPED = [
    ("monitor 0 into 1", "side", (600, 100), (700, 200), (0, 600, 100, 40, 100)),
    ("monitor 1 into 0", "side", (700, 200), (600, 100), (1, 640, 100, 60, 100)),
    ("monitor 1 from its first column", "side", (640, 100), (700, 150), (1, 640, 100, 60, 50)),
    ("monitor 0 from its last column", "side", (639, 100), (560, 150), (0, 560, 100, 79, 50)),
    ("monitor 0 into monitor 1 lower", "away", (800, 400), (1000, 590), (0, 800, 400, 40, 190)),
    ("monitor 0 into monitor 1 higher", "away", (800, 400), (1000, 50), (0, 800, 120, 40, 280)),
    ("monitor 1 into monitor 0", "away", (900, 100), (300, 500), (1, 840, 100, 60, 400)),
]


@pytest.mark.parametrize("name,a,b,want", [c[1:] for c in CLIPPED], ids=[c[0] for c in CLIPPED])
def test_drag_stays_on_its_monitor(picker, servers, tmp_path, name, a, b, want):
    desk = servers[name]
    with start(picker, desk, tmp_path, "record") as p:
        p.press(*a)
        p.move(*b)
        p.screen(want[1:], want[0])
        p.release(*b)
        p.key("KP_Enter", at=a)
        p.ends(record_line(*want))


def test_half_units_round_away_from_zero(picker, servers, tmp_path):
    """At scale 2 an odd device pixel is half a unit: 450.5 becomes 451."""
    desk = servers["away x2"]
    with start(picker, desk, tmp_path, "record") as p:
        p.xdotool("mousemove", 901, 101, "mousedown", 1, "mousemove", 1001, 151,
                  "sleep", 0.03, "mousemove", 1101, 201, "sleep", 0.03, "mouseup", 1)
        p.screen((451, 51, 100, 50), 1)
        p.key("Return")
        p.ends(record_line(1, 451, 51, 100, 50))


def test_too_small_drag_is_dropped(picker, side, tmp_path):
    """A 3-unit drag drops the selection: all dimmed, the hint back on screen 0;
    Enter then does nothing in the image intent."""
    with start(picker, side, tmp_path, "image") as p:
        p.drag(700, 100, 800, 200)
        p.screen((700, 100, 100, 100), 1)
        p.drag(900, 100, 903, 300)
        p.screen()
        p.key("Return", "KP_Enter", at=(900, 100))
        p.quiet()
        p.drag(10, 10, 14, 14)  # 4 by 4 is enough
        p.screen((10, 10, 4, 4), 0)
        p.key("Return")
        p.ends(image_line(p.out, 4, 4, area(0, 10, 10, 4, 4)))


def test_record_enter_without_selection(picker, side, tmp_path):
    with start(picker, side, tmp_path, "record") as p:
        p.drag(100, 100, 300, 102)  # 2 high: dropped
        p.screen()
        p.key("Return", at=(700, 300))
        p.ends(record_line(0, 0, 0, 0, 0))


def test_new_press_starts_a_new_selection(picker, side, tmp_path):
    """A press drops the selection at once; the hint follows the press to its monitor."""
    with start(picker, side, tmp_path, "record") as p:
        p.drag(100, 100, 200, 200)
        p.screen((100, 100, 100, 100), 0)
        p.press(900, 300)
        p.screen((900, 300, 0, 0), 1)
        p.move(850, 260)
        p.screen((850, 260, 50, 40), 1)
        p.release(850, 260)
        p.screen((850, 260, 50, 40), 1)
        p.key("Return")
        p.ends(record_line(1, 850, 260, 50, 40))


# (case, xdotool steps before the cancel, button)
CANCELS = [
    ("right click", [], 3),
    ("middle click", [], 2),
    ("right click mid-drag", [(700, 100), "mousedown", 1, (800, 200)], 3),
    ("middle click mid-drag", [(100, 100), "mousedown", 1, (300, 200)], 2),
    ("right click with a selection", [(100, 100), "mousedown", 1, (300, 200), "mouseup", 1], 3),
]


@pytest.mark.parametrize("steps,button", [c[1:] for c in CANCELS], ids=[c[0] for c in CANCELS])
@pytest.mark.parametrize("intent", ["image", "record"])
def test_other_buttons_cancel(picker, side, tmp_path, intent, steps, button):
    with start(picker, side, tmp_path, intent) as p:
        if steps:
            p.xdotool(*steps)
        p.xdotool((500, 300), "click", button)
        p.ends(CANCELLED)
        assert os.listdir(tmp_path) == []


def test_escape_and_other_keys(picker, side, tmp_path):
    """Keys other than Enter and Escape change nothing; Escape cancels a selection."""
    with start(picker, side, tmp_path, "image") as p:
        p.drag(100, 100, 300, 200)
        p.key("a", "space", "Tab", "BackSpace", "Delete", "q", "KP_Add", "ISO_Enter", "Linefeed",
              "ctrl+c", "alt+F4", at=(200, 150))
        p.quiet()
        p.screen((100, 100, 200, 100), 0)
        p.key("Escape")
        p.ends(CANCELLED)
        assert os.listdir(tmp_path) == []


# (case, intent, --adjust value, whether the release finishes)
ADJUST = [
    ("image, 0", "image", "0", True),
    ("image, empty", "image", "", True),
    ("image, yes", "image", "yes", True),
    ("image, 1", "image", "1", False),
    ("record, 0", "record", "0", False),
]


@pytest.mark.parametrize("intent,value,finishes", [c[1:] for c in ADJUST], ids=[c[0] for c in ADJUST])
def test_adjust(picker, side, tmp_path, intent, value, finishes):
    with start(picker, side, tmp_path, intent, "--adjust", value) as p:
        p.drag(900, 300, 902, 400)  # too small: never finishes
        p.quiet(0.3)
        p.drag(700, 100, 900, 250)
        want = (image_line(p.out, 200, 150, area(1, 700, 100, 200, 150)) if intent == "image"
                else record_line(1, 700, 100, 200, 150))
        if not finishes:
            p.quiet()
            p.key("Return")
        p.ends(want)


def flood(p, *steps):
    """Stops the picker, queues input, lets it go: it meets all of it at once."""
    os.kill(p.proc.proc.pid, signal.SIGSTOP)
    try:
        p.xdotool(*steps)
    finally:
        os.kill(p.proc.proc.pid, signal.SIGCONT)


# (case, intent, extra option, input queued while stopped, the one line)
ONE_LINE = [
    ("escape first", "record", (), ["key", "Escape", "Return", "Escape", "KP_Enter", "click", 3, "click", 2],
     CANCELLED),
    ("enter first", "record", (), ["key", "Return", "Escape", "Return", "click", 3], record_line(0, 0, 0, 0, 0)),
    ("right click first", "image", (), ["click", 3, "click", 2, "key", "Escape", "Escape"], CANCELLED),
    ("release saves, then more", "image", ("--adjust", "0"),
     ["mousedown", 1, (200, 200), "mouseup", 1, "key", "Return", "Escape", "click", 3, "mousedown", 1,
      (300, 300), "mouseup", 1], image_line("{out}", 100, 100, area(0, 100, 100, 100, 100))),
]


@pytest.mark.parametrize("intent,extra,steps,line", [c[1:] for c in ONE_LINE], ids=[c[0] for c in ONE_LINE])
def test_one_line_whatever_follows(picker, side, tmp_path, intent, extra, steps, line):
    with start(picker, side, tmp_path, intent, *extra) as p:
        p.move(100, 100)
        flood(p, *steps)
        p.ends(line.replace("{out}", p.out or ""))


def test_one_line_when_the_test_drag_meets_escape(picker, side):
    """The picker is held after its first paint, before its 300 ms test drag
    is due, while Escape is queued: both are ready in one turn of its loop.
    Escape wins, alone."""
    side.server.xdotool("mousemove", "100", "100")
    dimmed = tuple(int(v) for v in over(side.pixels[5, 5], *DIM))
    with xlib.Screen(side.server.display) as screen:
        for attempt in range(5):
            with Pick(picker, side, "--test-drag", "10,10,110,60", mode="record", wait=False) as p:
                pid = p.proc.proc.pid
                end = time.monotonic() + 20 * SLOW
                while screen.pixel(5, 5) != dimmed:  # the first paint: the loop runs, the timer too
                    assert time.monotonic() < end and p.proc.proc.poll() is None
                os.kill(pid, signal.SIGSTOP)
                try:
                    subprocess.run(["xdotool", "key", "Escape"], env=side.env, timeout=10, check=True)
                    time.sleep(0.5)
                    early = p.proc.lines.qsize()
                finally:
                    os.kill(pid, signal.SIGCONT)
                if early:  # the test drag came before the hold: try again
                    p.line()
                    p.proc.wait(timeout=10 * SLOW)
                    continue
                p.ends(CANCELLED)
                return
    pytest.skip("the test drag always finished before the picker could be held")


# (desk, area x, y, w, h, picture box)
AWAY_CROPS = [
    ("away", (200, 0, 10, 10), (0, 0, 10, 10)),
    ("away", (197, 5, 10, 10), (0, 5, 7, 10)),
    ("away", (1635, 596, 10, 10), (1435, 596, 5, 4)),
    ("away", (190, 0, 10, 10), None),
    ("away x2", (100, 0, 10, 10), (0, 0, 20, 20)),
    ("away x2", (97, 5, 10, 10), (0, 10, 14, 20)),
    ("away x2", (815, 296, 10, 10), (1430, 592, 10, 8)),
    ("away x2", (820, 0, 10, 10), None),
]


@pytest.mark.parametrize("name,xywh,box", AWAY_CROPS, ids=[f"{c[0]}-{c[1]}" for c in AWAY_CROPS])
def test_crop_on_a_desktop_away_from_the_origin(picker, servers, tmp_path, name, xywh, box):
    """The desktop box starts at 200,0 here: its corner is picture pixel 0,0."""
    desk = servers[name]
    out = str(tmp_path / "cut.png")
    status, lines, _ = run([picker, "crop", "--image", desk.picture, "--output", out]
                           + [a for o, v in zip(("--x", "--y", "--w", "--h"), xywh) for a in (o, str(v))],
                           desk.env)
    if box is None:
        assert (status, lines) == (2, [error_line("area", "That area is no longer on screen.")])
        return
    bx, by, bw, bh = box
    assert (status, lines) == (0, [image_line(out, bw, bh)])
    got, size, _ = read_picture(out)
    assert np.array_equal(got, desk.pixels[by:by + bh, bx:bx + bw])


@pytest.fixture(scope="module")
def managed(tmp_path_factory):
    """The side-by-side layout with a window manager (openbox)."""
    with desktop.XorgDummy(SIDE) as server, desktop.Openbox(server.env):
        yield Desk(server, 1, str(tmp_path_factory.mktemp("managed")))


def window_state(env, window):
    r = subprocess.run(["xprop", "-id", str(window), "_NET_WM_STATE"], env=env, capture_output=True,
                       text=True, timeout=10)
    return set(r.stdout.split("=", 1)[-1].replace(",", " ").split())


def window_at(env, window):
    r = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)], env=env,
                       capture_output=True, text=True, timeout=10)
    v = dict(line.split("=", 1) for line in r.stdout.split())
    return int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"])


def test_managed_windows(picker, managed, tmp_path):
    """Full-screen on their monitors, above the others, out of the task bar;
    the first one has the keyboard."""
    with start(picker, managed, tmp_path, "record") as p:
        places = {}
        for window in p.windows:
            assert {"_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_ABOVE",
                    "_NET_WM_STATE_SKIP_TASKBAR"} <= window_state(managed.env, window)
            places[window_at(managed.env, window)] = window
        assert sorted(places) == [(0, 0, 640, 480), (640, 0, 800, 600)]
        focus = managed.server.xdotool("getwindowfocus").strip()
        assert int(focus) == places[(0, 0, 640, 480)]
        p.xdotool((1000, 300))  # focus stays where it was given, not under the pointer
        p.key("Escape")
        p.ends(CANCELLED)


def test_window_manager_close_is_refused(picker, managed, tmp_path):
    """Close requests change nothing: the windows stay and still take a drag."""
    with start(picker, managed, tmp_path, "record") as p:
        for window in p.windows:
            xlib.request_close(managed.server.display, window)
        p.quiet()
        assert sorted(picker_windows(managed.env, 2)) == sorted(p.windows)
        p.screen()
        p.drag(700, 100, 800, 150)
        p.screen((700, 100, 100, 50), 1)
        p.key("Return", at=(750, 120))
        p.ends(record_line(1, 700, 100, 100, 50))


def test_image_save_error_after_the_overlay(picker, side, tmp_path):
    out = str(tmp_path / "gone" / "cut.png")
    with Pick(picker, side, mode="area", output=out) as p:
        p.screen()
        p.drag(10, 20, 60, 70)
        p.key("Return", at=(30, 30))
        p.ends(error_line("write", f"Failed to open “{out}” for writing: No such file or directory"))


def test_redraws_repeat_the_first_paint(picker, side, tmp_path):
    """At a scale of 1.5 (picture 2160x900) the filtered picture is not
    computed here, but once a dropped drag has brought the overlay back to
    nothing selected, every pixel must be as it was at the first paint."""
    import copy
    from conftest import pattern, save_picture, screenshot
    desk = copy.copy(side)
    desk.picture = save_picture(str(tmp_path / "desktop.png"), pattern(2160, 900))
    monitors = [(slice(y, y + h), slice(x, x + w)) for x, y, w, h in side.monitors]
    with Pick(picker, desk, mode="record") as p:
        shots = [screenshot(desk.env)]

        def settled():
            shots.append(screenshot(desk.env))
            same = all(np.array_equal(shots[-1][m], shots[-2][m]) for m in monitors)
            return None if same and (shots[-1][monitors[1]] > 0).all() else "still changing"
        wait_for(settled, 10, "the first paint")
        first = shots[-1]

        def as_first(want):
            def check():
                same = all(np.array_equal(screenshot(desk.env)[m], first[m]) for m in monitors)
                return None if same == want else f"same as the first paint: {same}"
            return check
        p.drag(700, 100, 900, 300)
        wait_for(as_first(False), 10, "the selection")
        p.drag(100, 100, 102, 300)  # too small: dropped
        wait_for(as_first(True), 10, "the first paint's pixels again")
        p.key("Escape")
        p.ends(CANCELLED)
