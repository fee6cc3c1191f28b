"""glimsel-capture against real desktops: the portal stack and Xvfb (tests/harness)."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))

import child  # noqa: E402
import desktop  # noqa: E402

# Instrumented builds start and run slower.
SLOW = 3 if os.environ.get("GLIMSEL_SANITIZE") == "1" else 1


@pytest.fixture(scope="session")
def capture():
    return child.capture_path()


@pytest.fixture(scope="session")
def portal():
    """One real portal stack for the run; its failure to start fails the tests."""
    with desktop.PortalStack(size=(320, 200), timeout=15 * SLOW) as stack:
        yield stack


@pytest.fixture
def xvfb():
    """A fresh Xvfb for each test (1000x700, not a default size)."""
    with desktop.Xvfb(size=(1000, 700)) as x:
        yield x
