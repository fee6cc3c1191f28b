"""Fixtures for the glimsel-capture process tests.

`desktop`: a temporary home with its own user-dirs.dirs, a private session
bus, and ways to start the fake portal and the helper in that environment.
"""

import os
import shutil
import subprocess
import sys
import tempfile

import pytest

from fakeportal import FakePortal, SessionBus

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
import users  # noqa: E402
BUILD = os.environ.get("GLIMSEL_BUILD", os.path.join(HERE, "..", "..", "build"))
CAPTURE = os.path.join(BUILD, "capture", "glimsel-capture")
SANITIZE = os.environ.get("GLIMSEL_SANITIZE") == "1"

# Variables that would lead the helper to the machine's own desktop.
DESKTOP_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_TYPE",
                     "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME")


def base_env(home):
    env = {k: v for k, v in os.environ.items() if k not in DESKTOP_VARIABLES}
    env["HOME"] = home
    return env


class Desktop:
    def __init__(self):
        # World-readable, so that tests may run the helper as another user.
        self.root = tempfile.mkdtemp(prefix="glimsel-capture-")
        os.chmod(self.root, 0o755)
        self.home = self.path("home")
        self.config = self.path("config")
        self.runtime = self.path("runtime")
        for d in (self.home, self.config, self.runtime):
            os.makedirs(d)
            os.chmod(d, 0o755)
        self.pictures = os.path.join(self.home, "Pictures")
        self.set_user_dirs('XDG_PICTURES_DIR="$HOME/Pictures"\n')
        self.bus = SessionBus(self.path("bus"))
        self.portal = None
        self.env = base_env(self.home)
        self.env.update(XDG_CONFIG_HOME=self.config, XDG_RUNTIME_DIR=self.runtime,
                        DBUS_SESSION_BUS_ADDRESS=self.bus.address)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def set_user_dirs(self, text):
        with open(os.path.join(self.config, "user-dirs.dirs"), "w") as f:
            f.write(text)

    def start_portal(self, script):
        self.portal = FakePortal(self.bus, script, self.root)
        return self.portal

    def start(self, *args, prefix=(), user=None, **kwargs):
        """user: (user, group) to run the helper as, through a readable copy."""
        argv, env = [CAPTURE, *args], self.env
        if user:
            argv, env = users.as_user(*user, argv, env)
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.Popen(list(prefix) + argv, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)

    def run(self, *args, timeout=15, **kwargs):
        process = self.start(*args, **kwargs)
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            raise
        return subprocess.CompletedProcess(process.args, process.returncode, out, err)

    def close(self):
        if self.portal:
            self.portal.stop()
        self.bus.stop()
        shutil.rmtree(self.root, ignore_errors=True)


def pytest_configure(config):
    config.addinivalue_line("markers", "tsan: also run in the ThreadSanitizer build")


def pytest_collection_modifyitems(items):
    # A module's TSAN names the cases (test ids without the file) that the
    # ThreadSanitizer build runs: fewer and shorter ones.
    for item in items:
        if item.name in getattr(item.module, "TSAN", ()):
            item.add_marker(pytest.mark.tsan)


@pytest.fixture
def desktop():
    d = Desktop()
    yield d
    d.close()


@pytest.fixture
def capture():
    return CAPTURE


@pytest.fixture
def plain_env(tmp_path):
    """An environment with no desktop at all: no bus, no display."""
    runtime = tmp_path / "runtime"
    runtime.mkdir()
    env = base_env(str(tmp_path))
    env["XDG_RUNTIME_DIR"] = str(runtime)
    return env


@pytest.fixture
def record(desktop):
    """Makes Recording objects (recording.py) on `desktop` and closes them after the test."""
    from recording import Recording
    made = []

    def make(*args, **kwargs):
        r = Recording(desktop, *args, **kwargs)
        made.append(r)
        return r
    yield make
    for r in made:
        r.close()
