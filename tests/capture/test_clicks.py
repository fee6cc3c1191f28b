"""glimsel-capture clicks: the refusals that need no X server.

Watching real clicks is tested against Xvfb in tests/capture_desktop/."""

import os
import subprocess

import pytest

from conftest import BUILD, CAPTURE

WAYLAND = "Wayland desktops don't share clicks outside an app."
NO_X11 = "There is no X11 desktop."
NO_LIBRARIES = "The X11 libraries (libX11, libXi) are missing."
NOT_OPENED = "The X11 desktop could not be opened."


def clicks(env):
    return subprocess.run([CAPTURE, "clicks"], env=env, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=15)


@pytest.mark.parametrize("variables, message", [
    ({"WAYLAND_DISPLAY": "wayland-0", "XDG_SESSION_TYPE": "x11", "DISPLAY": ":0"}, WAYLAND),
    ({"WAYLAND_DISPLAY": "wayland-0"}, WAYLAND),
    ({"XDG_SESSION_TYPE": "wayland", "DISPLAY": ":0"}, WAYLAND),
    ({"WAYLAND_DISPLAY": "", "XDG_SESSION_TYPE": "x11"}, NO_X11),
    ({"XDG_SESSION_TYPE": "Wayland"}, NO_X11),
    ({"DISPLAY": ""}, NO_X11),
    ({}, NO_X11),
    ({"WAYLAND_DISPLAY": "", "DISPLAY": ":4321"}, NOT_OPENED),
])
def test_refusals(plain_env, variables, message):
    result = clicks(dict(plain_env, **variables))
    assert result.stdout == '{"state":"error","code":"unsupported","error":"%s"}\n' % message
    assert result.returncode == 2


@pytest.mark.parametrize("case", ["not-a-library", "function-missing"])
def test_missing_libraries(plain_env, tmp_path, case):
    if case == "not-a-library":
        (tmp_path / "libX11.so.6").write_text("not a library")
        libraries = str(tmp_path)
    else:
        libraries = os.path.join(BUILD, "tests", "capture", "fake-xi")
    result = clicks(dict(plain_env, DISPLAY=":4321", LD_LIBRARY_PATH=libraries))
    assert result.stdout == '{"state":"error","code":"unsupported","error":"%s"}\n' % NO_LIBRARIES
    assert result.returncode == 2
