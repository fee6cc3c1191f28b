"""glimsel-capture command line: usage, unknown words, no session bus."""

import os
import subprocess

import pytest

from conftest import CAPTURE

NO_BUS = '{"state":"error","code":"unsupported","error":"No desktop session bus."}\n'


def run(env, *args):
    return subprocess.run([CAPTURE, *args], env=env, capture_output=True, text=True, timeout=15)


def test_no_command_word(plain_env):
    result = run(plain_env)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == "usage: glimsel-capture screenshot|record|clicks|send ...\n"


def test_unknown_command_with_a_bus(desktop):
    result = desktop.run("snapshot", "--output", "x")
    assert (result.returncode, result.stdout, result.stderr) == (2, "", "unknown command snapshot\n")


@pytest.mark.parametrize("address", [None, "unix:path=/nonexistent/bus", "nonsense"])
@pytest.mark.parametrize("args", [["screenshot", "--output", "/tmp/x.png"], ["snapshot"]])
def test_no_session_bus(plain_env, address, args):
    env = dict(plain_env)
    if address:
        env["DBUS_SESSION_BUS_ADDRESS"] = address
    result = run(env, *args)
    assert (result.returncode, result.stdout, result.stderr) == (2, NO_BUS, "")


def test_x11_libraries_are_not_linked():
    dynamic = subprocess.run(["readelf", "-d", CAPTURE], capture_output=True, text=True, check=True).stdout
    needed = [line for line in dynamic.splitlines() if "(NEEDED)" in line]
    assert any("libgio-2.0" in line for line in needed)
    assert not any("libX11" in line or "libXi" in line for line in needed)
