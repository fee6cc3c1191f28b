"""Non-interactive screenshots through the real portal (sway headless, wlr backend)."""
import json
import os

import pytest

from conftest import SLOW
import child
import desktop
import png


def json_text(s):
    return s.replace("\\", "\\\\").replace('"', '\\"')


def shoot(capture, stack, output):
    """Takes one screenshot; the caller holds desktop.screenshot_lock()."""
    with child.Child([capture, "screenshot", "--output", output, "--interactive", "0"],
                     env=stack.env, stdin=False) as p:
        line = p.next_line(timeout=20 * SLOW)
        rest = p.next_line(timeout=5 * SLOW)
        return line, rest, p.wait(timeout=5 * SLOW)


def assert_solid(path, stack, colour):
    pic = png.read_png(path)
    assert (pic.width, pic.height) == (stack.width, stack.height)
    want = bytes.fromhex(colour.lstrip("#"))
    rows = {bytes(b for x in range(pic.width) for b in pic.pixel(x, y)) for y in range(pic.height)}
    assert rows == {want * pic.width}, f"{path} is not all {colour}"


# Each case paints the screen anew, so a stale picture cannot pass.
CASES = [
    ("new file", "#3366cc", lambda tmp: os.path.join(tmp, "shot.png"), False),
    ("replaces a file", "#e01b24", lambda tmp: os.path.join(tmp, "old.png"), True),
    ("quote and backslash", "#2ec27e", lambda tmp: os.path.join(tmp, 'a"b\\c.png'), False),
    ("other file system", "#f6d32d", lambda tmp: os.path.join("/dev/shm", os.path.basename(tmp) + ".png"), False),
]


@pytest.mark.parametrize("name,colour,where,existing", CASES, ids=[c[0] for c in CASES])
def test_screenshot_is_the_output(capture, portal, tmp_path, name, colour, where, existing):
    out = where(str(tmp_path))
    if existing:
        with open(out, "wb") as f:
            f.write(b"not a picture")
    portal.set_background(colour)
    try:
        with desktop.screenshot_lock():
            line, rest, rc = shoot(capture, portal, out)
            moved = not os.path.exists(desktop.PORTAL_SCREENSHOT)
        assert line == '{"state":"done","path":"%s"}' % json_text(out)
        assert rest is child.EOF
        assert rc == 0
        assert_solid(out, portal, colour)
        if os.stat(os.path.dirname(out)).st_dev == os.stat("/tmp").st_dev:
            assert moved, "the picture was copied, not moved, out of the backend's place"
    finally:
        if out.startswith("/dev/shm/") and os.path.exists(out):
            os.unlink(out)


def test_unwritable_output_is_a_write_error(capture, portal, tmp_path):
    out = str(tmp_path / "missing" / "shot.png")
    with desktop.screenshot_lock():
        line, rest, rc = shoot(capture, portal, out)
        kept = os.path.exists(desktop.PORTAL_SCREENSHOT)
        if kept:
            os.unlink(desktop.PORTAL_SCREENSHOT)
    assert line.startswith('{"state":"error","code":"write","error":"'), line
    assert json.loads(line)["error"], "the write error has no message"
    assert rest is child.EOF
    assert rc == 2
    assert not os.path.exists(out)
    assert kept, "the picture was lost although it could not be stored"
