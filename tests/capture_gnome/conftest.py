"""glimsel-capture through GNOME's portal back-end (tests/harness/gnome.py)."""
import json
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import child  # noqa: E402
import gnome  # noqa: E402

# Instrumented builds start and run slower.
SLOW = 3 if os.environ.get("GLIMSEL_SANITIZE") == "1" else 1
# The program that shows GNOME's screen-cast chooser.
CHOOSER = "xdg-desktop-portal-gnome"


@pytest.fixture(scope="session")
def capture():
    return child.capture_path()


@pytest.fixture(scope="module")
def stack():
    """One GNOME desktop per module (about 2 s to start)."""
    with gnome.GnomeStack(monitors=[(640, 360)], timeout=30 * SLOW) as g:
        yield g


def record(capture, stack, *options):
    return child.Child([capture, "record", *options], env=stack.env)


def share(stack, select=True):
    """Answers GNOME's chooser: the first row, then Share."""
    if select:
        stack.ui("select", CHOOSER)
    stack.ui("press", CHOOSER, "Share")


def segment_file(tmp_path, ready, out, fps):
    """The host's argument file: lossless, so colours stay exact."""
    args = ["/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
            "-pixel_format", ready["format"], "-video_size", "%dx%d" % (ready["width"], ready["height"]),
            "-framerate", str(fps), "-i", "pipe:0", "-c:v", "ffv1", str(out)]
    path = tmp_path / (os.path.basename(str(out)) + ".args")
    path.write_bytes(b"".join(a.encode() + b"\0" for a in args))
    return path


def frames_rgb(path, width, height):
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                       capture_output=True, timeout=300, check=True)
    size = width * height * 3
    assert len(r.stdout) % size == 0, "a frame was cut short"
    return [r.stdout[i:i + size] for i in range(0, len(r.stdout), size)]


def solid(colour, width, height):
    return bytes.fromhex(colour.lstrip("#")) * (width * height)


def ready_line(p, timeout):
    line = p.next_line(timeout=timeout)
    assert line is not child.EOF and line.startswith('{"state":"ready"'), line
    return json.loads(line)


def finish(p, timeout=10):
    """quit, then the rest of the output and the exit status."""
    p.write("quit\n")
    rest = []
    while (line := p.next_line(timeout=timeout)) is not child.EOF:
        rest.append(line)
    return rest, p.wait(timeout=timeout)
