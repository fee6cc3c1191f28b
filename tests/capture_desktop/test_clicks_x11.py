"""The click watcher on a real X server (Xvfb), driven by XTest through xdotool."""
import os
import signal
import time

import pytest

from conftest import SLOW
import child

READY = '{"state":"ready","width":1000,"height":700}'
QUIET = 0.3 * SLOW  # how long "no further line" is watched
PAUSE = 0.2 * SLOW  # lets the watcher read one write before the next


def start(capture, xvfb, **env):
    p = child.Child([capture, "clicks"], env=dict(xvfb.env, **env))
    assert p.next_line(timeout=10 * SLOW) == READY
    return p


def assert_alive(p, xvfb, x, y):
    """The watcher still reports: a click at x, y comes back."""
    xvfb.xdotool("mousemove", str(x), str(y), "click", "1")
    assert p.next_line(timeout=5 * SLOW) == f"click {x} {y}"


def assert_ended(p):
    assert p.wait(timeout=5 * SLOW) == 0
    assert p.next_line(timeout=5 * SLOW) is child.EOF


def test_only_button_1_is_reported_with_its_position(capture, xvfb):
    with start(capture, xvfb) as p:
        for x, y in [(0, 0), (999, 699), (123, 456), (500, 1)]:
            # right button, wheel up, wheel down, middle: none of them is a click
            xvfb.xdotool("mousemove", str(x), str(y), "click", "3", "click", "4", "click", "5",
                         "click", "2", "click", "1")
            assert p.next_line(timeout=5 * SLOW) == f"click {x} {y}"
        xvfb.xdotool("click", "3", "click", "4", "click", "5")
        p.no_line_for(QUIET)
        p.close_input()
        assert_ended(p)


def test_presses_while_busy_are_all_reported_at_the_pointer_then(capture, xvfb):
    with start(capture, xvfb) as p:
        os.kill(p.proc.pid, signal.SIGSTOP)
        try:
            xvfb.xdotool("mousemove", "10", "10", "click", "1", "mousemove", "20", "30", "click", "1",
                         "mousemove", "40", "50", "click", "1")
        finally:
            os.kill(p.proc.pid, signal.SIGCONT)
        # the position is read when the press is handled: all three at the last place
        for _ in range(3):
            assert p.next_line(timeout=5 * SLOW) == "click 40 50"
        p.no_line_for(QUIET)


# (case, writes with a pause between them, whether the watcher ends)
INPUT_CASES = [
    ("quit line", [b"quit\n"], True),
    ("quit inside a word", [b"disquitting"], True),
    ("quit split across writes", [b"qu", b"it"], True),
    ("quit after a finished line", [b"hello\nqu", b"it"], True),
    ("qu ends a finished line", [b"qu\n", b"it\n"], False),
    ("q-u-i-t one byte at a time", [b"q", b"u", b"i", b"t"], True),
    # 255 bytes are read and dropped; "qu" at their end never meets the "it" after them
    ("300 bytes without newline", [b"x" * 253 + b"qu" + b"it" + b"y" * 43], False),
    ("no quit", [b"hello\n", b"quiet\n"], False),
]


@pytest.mark.parametrize("name,writes,ends", INPUT_CASES, ids=[c[0] for c in INPUT_CASES])
def test_input(capture, xvfb, name, writes, ends):
    with start(capture, xvfb) as p:
        for i, data in enumerate(writes):
            if i:
                time.sleep(PAUSE)
                assert_alive(p, xvfb, 7 + i, 9)  # between the parts: still watching
            p.write(data)
        if ends:
            assert_ended(p)
            return
        time.sleep(PAUSE)
        assert_alive(p, xvfb, 300, 200)
        p.write(b"quit\n")  # reading went on after what came before
        assert_ended(p)


def test_end_of_input_ends_without_output(capture, xvfb):
    with start(capture, xvfb) as p:
        assert_alive(p, xvfb, 1, 2)
        p.close_input()
        assert_ended(p)


def test_display_going_away_ends_the_watcher(capture, xvfb):
    with start(capture, xvfb) as p:
        assert_alive(p, xvfb, 5, 6)
        xvfb.kill()
        assert_ended(p)


WAYLAND = '{"state":"error","code":"unsupported","error":"Wayland desktops don\'t share clicks outside an app."}'

# A working X display is there in every case: only the session variables decide.
ENV_CASES = [
    ("empty WAYLAND_DISPLAY", {"WAYLAND_DISPLAY": ""}, READY),
    ("x11 session type", {"XDG_SESSION_TYPE": "x11"}, READY),
    ("WAYLAND_DISPLAY beats x11", {"WAYLAND_DISPLAY": "wayland-9", "XDG_SESSION_TYPE": "x11"}, WAYLAND),
    ("wayland session type", {"XDG_SESSION_TYPE": "wayland"}, WAYLAND),
]


@pytest.mark.parametrize("name,env,first", ENV_CASES, ids=[c[0] for c in ENV_CASES])
def test_session_environment(capture, xvfb, name, env, first):
    with child.Child([capture, "clicks"], env=dict(xvfb.env, **env)) as p:
        assert p.next_line(timeout=10 * SLOW) == first
        if first == READY:
            assert_alive(p, xvfb, 11, 12)
            p.close_input()
            assert_ended(p)
        else:
            assert p.next_line(timeout=5 * SLOW) is child.EOF
            assert p.wait(timeout=5 * SLOW) == 2
