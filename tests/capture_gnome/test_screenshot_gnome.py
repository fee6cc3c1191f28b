"""Screenshots through GNOME's back-end: granted, refused, given up."""
import time

import pytest

from conftest import SLOW
import child
import png

BLUE = "#3366cc"
REFUSED = '{"state":"error","code":"permission","error":"The desktop did not allow the screenshot."}'


def shot(capture, stack, out, stdin=False):
    return child.Child([capture, "screenshot", "--output", str(out), "--interactive", "0"],
                       env=stack.env, stdin=stdin)


def pixels(path):
    pic = png.read_png(str(path))
    return pic.width, pic.height, {pic.pixel(x, y) for y in range(pic.height) for x in range(pic.width)}


def wait_for_dialog(stack, tmp_path, shown):
    """Waits until GNOME's question shows over the blue window (or is gone and
    the screen is all blue again), reading the screen itself."""
    blue = tuple(bytes.fromhex(BLUE[1:]))
    end = time.monotonic() + 10 * SLOW
    while True:
        _, _, seen = pixels(stack.grab(str(tmp_path / "screen.png")))
        if (seen != {blue}) == shown:
            return
        assert time.monotonic() < end, "the dialog is %s" % ("not shown" if shown else "still on the screen")
        time.sleep(0.3)


@pytest.fixture
def granted(stack):
    stack.set_permission("screenshot", "screenshot", "", ["yes"])
    yield
    stack.delete_permission("screenshot", "screenshot", "")


@pytest.fixture
def not_granted(stack):
    stack.delete_permission("screenshot", "screenshot", "")
    yield
    stack.set_permission("screenshot", "screenshot", "", ["yes"])


@pytest.mark.parametrize("colour", ["#cc3366", "#2ec27e"])
def test_granted_screenshot_is_the_window(capture, stack, granted, tmp_path, colour):
    out = tmp_path / "shot.png"
    with stack.colour_window([colour]):
        with shot(capture, stack, out) as p:
            assert p.next_line(timeout=20 * SLOW) == '{"state":"done","path":"%s"}' % out
            assert p.next_line(timeout=5) is child.EOF
            assert p.wait(timeout=5) == 0
    want = tuple(bytes.fromhex(colour[1:]))
    assert pixels(out) == (stack.width, stack.height, {want})


def test_refused_dialog_is_a_permission_error(capture, stack, not_granted, tmp_path):
    out = tmp_path / "shot.png"
    with stack.colour_window([BLUE]):
        with shot(capture, stack, out) as p:
            wait_for_dialog(stack, tmp_path, True)
            # Deny has the focus
            stack.input("key", "Return")
            assert p.next_line(timeout=10 * SLOW) == REFUSED
            assert p.wait(timeout=5) == 2
        wait_for_dialog(stack, tmp_path, False)
    assert not out.exists()


@pytest.mark.parametrize("how", ["quit", "end-of-input", "SIGTERM"])
def test_host_that_gives_up_takes_the_dialog_away(capture, stack, not_granted, tmp_path, how):
    out = tmp_path / "shot.png"
    with stack.colour_window([BLUE]):
        with shot(capture, stack, out, stdin=True) as p:
            wait_for_dialog(stack, tmp_path, True)
            if how == "quit":
                p.write("quit\n")
            elif how == "end-of-input":
                p.close_input()
            else:
                p.proc.terminate()
            assert p.next_line(timeout=5 * SLOW) is child.EOF
            assert p.wait(timeout=5 * SLOW) == 0
        # The helper closed its request, but xdg-desktop-portal 1.16 does not
        # pass that on to the question it asked for the permission: GNOME
        # keeps it until it is answered (docs/capture.md).
        stack.input("key", "Escape")
        wait_for_dialog(stack, tmp_path, False)
    assert not out.exists()
