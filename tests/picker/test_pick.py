"""glimsel-picker pick on Xvfb (one monitor, 800x600 at 0,0): the command
line, start-up failures and the scripted test drag in both intents."""
import os

import numpy as np
import pytest

import desktop
from conftest import (CANCELLED, area, error_line, image_line, pattern, read_picture, record_line,
                      run, save_picture)

UNSUPPORTED = error_line("unsupported", "No desktop to show the picker on.")
NO_OUTPUT = error_line("native", "No output file was given.")
AREA_ERROR = error_line("area", "That area is no longer on screen.")
NO_AREA = record_line(0, 0, 0, 0, 0)


@pytest.fixture(scope="module")
def picture(tmp_path_factory):
    """The 800x600 desktop at twice its size: desktop unit (x, y) is pixel (2x, 2y)."""
    pixels = pattern(1600, 1200)
    return save_picture(str(tmp_path_factory.mktemp("pictures") / "desktop.png"), pixels), pixels


# (case, argv after the program, environment: "x" for Xvfb or "none", stdout, stderr, status)
COMMAND_LINE = [
    ("no command", [], "x", [], "usage: glimsel-picker pick|crop ...\n", 2),
    ("no command, no display", [], "none", [], "usage: glimsel-picker pick|crop ...\n", 2),
    ("unknown command", ["choose", "--mode", "record"], "x", [], "unknown command choose\n", 2),
    ("command words are exact", ["Pick"], "x", [], "unknown command Pick\n", 2),
    ("empty command", [""], "x", [], "unknown command \n", 2),
    # the display is needed before the command word is looked at
    ("unknown command, no display", ["choose"], "none", [UNSUPPORTED], "", 2),
    ("pick, no display", ["pick", "--mode", "record"], "none", [UNSUPPORTED], "", 2),
    ("no display comes before a missing picture", ["pick", "--mode", "record", "--image", "/nonexistent.png"],
     "none", [UNSUPPORTED], "", 2),
    ("crop: no display comes before a missing picture", ["crop", "--output", "/nonexistent/o.png", "--image",
     "/nonexistent.png"], "none", [UNSUPPORTED], "", 2),
    ("image intent without output", ["pick"], "x", [NO_OUTPUT], "", 2),
    ("any mode but record is the image intent", ["pick", "--mode", "Record"], "x", [NO_OUTPUT], "", 2),
    ("output as the last word", ["pick", "--mode", "area", "--output"], "x", [NO_OUTPUT], "", 2),
]


@pytest.mark.parametrize("argv,where,lines,err,status", [c[1:] for c in COMMAND_LINE],
                         ids=[c[0] for c in COMMAND_LINE])
def test_command_line(picker, xvfb, argv, where, lines, err, status):
    env = xvfb.env if where == "x" else desktop.clean_env()
    got = run([picker] + argv, env)
    assert got == (status, lines, err)


def loader_message(path):
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf, GLib
    try:
        GdkPixbuf.Pixbuf.new_from_file(path)
    except GLib.Error as e:
        return e.message
    raise AssertionError(f"{path} loads")


@pytest.mark.parametrize("intent", [["--mode", "record"], ["--output", "cut.png"]], ids=["record", "image"])
@pytest.mark.parametrize("kind", ["missing", "cut short", "not a picture"])
def test_picture_that_cannot_be_read(picker, xvfb, picture, tmp_path, kind, intent):
    """No overlay: the loader's message, status 2, also in the record intent."""
    path = str(tmp_path / "desktop.png")
    if kind == "cut short":
        with open(picture[0], "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data[:len(data) // 2])
    elif kind == "not a picture":
        with open(path, "w") as f:
            f.write("not a picture\n")
    intent = [str(tmp_path / a) if a == "cut.png" else a for a in intent]
    status, lines, _ = run([picker, "pick", *intent, "--image", path, "--test-drag", "1,1,50,50"], xvfb.env)
    assert (status, lines) == (2, [error_line("native", loader_message(path))])
    assert not os.path.exists(tmp_path / "cut.png")


def pick(picker, env, picture, drag, *extra):
    return run([picker, "pick", "--image", picture, "--test-drag", drag, *extra], env)


# (case, test drag, record line's area: display, x, y, w, h)
RECORD = [
    ("downward", "10,20,110,70", (0, 10, 20, 100, 50)),
    ("upward and left", "110,70,10,20", (0, 10, 20, 100, 50)),
    ("clipped at the monitor's far edges", "700,500,900,700", (0, 700, 500, 100, 100)),
    ("clipped at its near edges", "-30,-40,20,30", (0, 0, 0, 20, 30)),
    ("4 by 4 is a selection", "10,10,14,14", (0, 10, 10, 4, 4)),
    ("3 wide is none", "10,10,13,40", (0, 0, 0, 0, 0)),
    ("3 high is none", "10,10,40,13", (0, 0, 0, 0, 0)),
    ("4 after clipping is a selection", "796,596,900,900", (0, 796, 596, 4, 4)),
    ("3 after clipping is none", "797,10,900,40", (0, 0, 0, 0, 0)),
    ("wholly off the monitor", "900,10,1000,100", (0, 0, 0, 0, 0)),
    ("malformed", "ten,20,110,70", (0, 0, 0, 0, 0)),
    ("three numbers", "10,20,110", (0, 0, 0, 0, 0)),
    ("empty", "", (0, 0, 0, 0, 0)),
    ("blanks are allowed before numbers", " 10, 20, 110, 70", (0, 10, 20, 100, 50)),
    ("trailing text is ignored", "10,20,110,70,5x", (0, 10, 20, 100, 50)),
]


@pytest.mark.parametrize("drag,want", [c[1:] for c in RECORD], ids=[c[0] for c in RECORD])
def test_record_test_drag(picker, xvfb, picture, drag, want):
    # no output needed; --adjust does not matter in the record intent
    assert pick(picker, xvfb.env, picture[0], drag, "--mode", "record", "--adjust", "0") == \
        (0, [record_line(*want)], "")


# (case, test drag, area object, picture box (x, y, w, h) or None for the area error)
IMAGE = [
    ("valid drag", "10,20,110,70", (0, 10, 20, 100, 50), (20, 40, 200, 100)),
    ("clipped to the monitor", "780,590,900,700", (0, 780, 590, 20, 10), (1560, 1180, 40, 20)),
    # not a selection: display -1, the clamped rectangle is still cut out
    ("too small still cut", "10,10,12,13", (-1, 10, 10, 2, 3), (20, 20, 4, 6)),
    ("one unit is 2 pixels here", "10,10,11,11", (-1, 10, 10, 1, 1), (20, 20, 2, 2)),
    ("empty drag", "10,10,10,10", (-1, 10, 10, 0, 0), None),
    ("malformed", "x", (-1, 0, 0, 0, 0), None),
]


@pytest.mark.parametrize("drag,want,box", [c[1:] for c in IMAGE], ids=[c[0] for c in IMAGE])
def test_image_test_drag(picker, xvfb, picture, tmp_path, drag, want, box):
    out = str(tmp_path / "cut.png")
    got = pick(picker, xvfb.env, picture[0], drag, "--output", out)
    if box is None:
        # a failed cut-out after the overlay ran still exits with 0
        assert got == (0, [AREA_ERROR], "")
        assert os.listdir(tmp_path) == []
        return
    assert got == (0, [image_line(out, box[2], box[3], area(*want))], "")
    x, y, w, h = box
    pixels, size, _ = read_picture(out)
    assert size == (w, h)
    assert np.array_equal(pixels, picture[1][y:y + h, x:x + w])


def test_image_save_error_exits_with_0(picker, xvfb, picture, tmp_path):
    out = str(tmp_path / "gone" / "cut.png")
    status, lines, _ = pick(picker, xvfb.env, picture[0], "10,20,110,70", "--output", out)
    assert status == 0
    assert lines == [error_line("write", f"Failed to open “{out}” for writing: No such file or directory")]


def test_image_save_into_a_fifo_is_refused(picker, xvfb, picture, tmp_path):
    """The overlay would stay on the screen while the save waited for a reader."""
    out = tmp_path / "cut.png"
    os.mkfifo(out)
    status, lines, _ = pick(picker, xvfb.env, picture[0], "10,20,110,70", "--output", str(out))
    assert (status, lines) == (0, [error_line("write", "The screenshot could not be saved.")])


def test_record_ignores_output(picker, xvfb, picture, tmp_path):
    out = tmp_path / "cut.png"
    assert pick(picker, xvfb.env, picture[0], "1,2,30,40", "--mode", "record", "--output", str(out)) == \
        (0, [record_line(0, 1, 2, 29, 38)], "")
    assert not out.exists()


@pytest.mark.parametrize("name", ['q"uote\\back\tslash', "ünï ✂"])
def test_image_path_is_escaped(picker, xvfb, picture, tmp_path, name):
    out = str(tmp_path / name)
    status, lines, _ = pick(picker, xvfb.env, picture[0], "0,0,10,10", "--output", out)
    assert (status, lines) == (0, [image_line(out, 20, 20, area(0, 0, 0, 10, 10))])


def test_without_test_drag_it_waits(picker, xvfb, picture):
    """The overlay stays until the user acts: here Escape, with the pointer on it."""
    import child
    from conftest import picker_windows
    with child.Child([picker, "pick", "--mode", "record", "--image", picture[0]], env=xvfb.env) as p:
        picker_windows(xvfb.env, 1)
        p.no_line_for(0.5)
        xvfb.xdotool("mousemove", "400", "300", "sleep", "0.1", "key", "Escape")
        assert p.next_line(timeout=10) == CANCELLED
        assert p.wait(timeout=10) == 0
        assert p.next_line() is child.EOF


# (case, options besides the picture, the one line)
PICK_OPTIONS = [
    # "--mode" is --output's value and an option word itself
    ("an option word as a value", ["--output", "--mode", "record", "--test-drag", "10,20,110,70"],
     record_line(0, 10, 20, 100, 50)),
    ("first --mode wins", ["--mode", "record", "--mode", "area", "--test-drag", "10,20,110,70"],
     record_line(0, 10, 20, 100, 50)),
    ("first --test-drag wins", ["--mode", "record", "--test-drag", "10,20,110,70", "--test-drag", "1,1,9,9"],
     record_line(0, 10, 20, 100, 50)),
    ("--test-drag as the last word is no test drag", ["--mode", "record", "--test-drag"], None),
]


@pytest.mark.parametrize("args,line", [c[1:] for c in PICK_OPTIONS], ids=[c[0] for c in PICK_OPTIONS])
def test_pick_options(picker, xvfb, picture, args, line):
    import child
    from conftest import picker_windows
    with child.Child([picker, "pick", "--image", picture[0], *args], env=xvfb.env) as p:
        if line is None:  # it waits for the user
            picker_windows(xvfb.env, 1, p)
            p.no_line_for(0.6)
            xvfb.xdotool("mousemove", "400", "300", "sleep", "0.1", "key", "Escape")
            line = CANCELLED
        assert p.next_line(timeout=20) == line
        assert p.wait(timeout=10) == 0
        assert p.next_line() is child.EOF
