"""glimsel-capture record: the stream, its held frame and the ready line."""

import json

import pytest

from recording import Recording, start_step


@pytest.fixture
def record(desktop):
    made = []

    def make(*args, **kwargs):
        r = Recording(desktop, *args, **kwargs)
        made.append(r)
        return r
    yield make
    for r in made:
        r.close()


def test_smoke(record):
    r = record(source=["--size", "64x48"])
    line = r.ready()
    assert line == '{"state":"ready","width":64,"height":48,"format":"bgr0","token":"tok","source":"monitor"}'
    e = r.encoder(64, 48, "--expect", "0,0,64,48")
    r.segment(e)
    e.wait_for("frame", count=10)
    assert r.end() == {"state": "ended", "code": 0}
    assert all(f["ok"] for f in e.frames())
    r.send("quit\n")
    assert r.line() is None
    assert r.wait() == 0
    print(r.portal.calls())
