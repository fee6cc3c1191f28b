"""Memory bounds whatever the page does: a web process that allocates without
ever yielding is ended before it passes the limit by the margin, and a script
result too large for the protocol never leaves the page, so the program's own
memory stays small. Every case runs under a memory watchdog (watchdog.py)."""
import re
import time

import pytest

from conftest import LOAD, SLOW, b64
from watchdog import Watchdog, resident_mib

# The program's bounds (web/bounds.h), in MiB and bytes.
PAGE_LIMIT = 3072
PAGE_MARGIN = 512
PAGE_KILL = PAGE_LIMIT + PAGE_MARGIN // 2
RESULT_LIMIT = 64 << 20
PROGRAM_BOUND = 1024  # the program's own resident memory stays below this

STOPPED = "The website stopped rendering. Try a shorter capture."
TOO_LARGE = "The script's result is too large."

# A watchdog cap well past each bound, far below the machine's memory.
PROGRAM_CAP = 2048
CHILD_CAP = 5120


@pytest.fixture
def guarded(start):
    w = start().ready()
    assert w.open() == {"id": w.next_id, "ok": True}
    with Watchdog(w, PROGRAM_CAP, CHILD_CAP) as dog:
        yield w, dog
    assert dog.tripped is None, dog.tripped


# Loops that allocate and touch memory as fast as they can (about 2 GB/s
# here) and never return to the event loop.
TYPED = "const keep = []; for (;;) { const a = new Uint8Array(32 << 20); a.fill(1); keep.push(a); }"
WASM = ("const m = new WebAssembly.Memory({initial: 1, maximum: 65536});"
        "for (;;) { const old = m.buffer.byteLength; m.grow(512); new Uint8Array(m.buffer).fill(1, old); }")
CANVAS = ("const keep = []; for (;;) { const c = document.createElement('canvas'); c.width = c.height = 4096;"
          "const x = c.getContext('2d'); x.fillStyle = 'red'; x.fillRect(0, 0, 4096, 4096); keep.push(c); }")


@pytest.mark.parametrize("loop", [TYPED, WASM, CANVAS], ids=["typed-arrays", "wasm-grow", "canvases"])
@pytest.mark.parametrize("when", ["after-load", "during-load"])
def test_page_that_allocates_without_yielding(guarded, site, loop, when):
    w, dog = guarded
    if when == "after-load":
        html = f"<title>hungry</title><script>setTimeout(() => {{ {loop} }}, 0);</script>"
        assert w.load(site.page(f"/hungry-{when}", html)) == {"id": w.next_id, "ok": True}
        assert w.next(60 * SLOW).raw == b'{"event":"crashed"}'
    else:
        html = f"<title>hungry</title><script>{loop}</script>"
        rid = w.command("load", b64(site.page(f"/hungry-{when}", html)))
        got = {w.next(60 * SLOW).raw, w.next(10 * SLOW).raw}
        assert got == {b'{"event":"crashed"}', b'{"id":%d,"error":"%s"}' % (rid, STOPPED.encode())}
    # The program ended it, above its threshold (whole MiB, rounded down) and
    # within the margin.
    said = re.findall(rb"the web process uses (\d+) MiB of memory; ending it", bytes(w.err_tail))
    assert len(said) == 1, bytes(w.err_tail[-2000:])
    assert PAGE_KILL <= int(said[0]) < PAGE_LIMIT + PAGE_MARGIN
    assert PAGE_LIMIT < dog.web_peak <= PAGE_LIMIT + PAGE_MARGIN
    assert w.load(site.page("/after-hungry", "<title>after hungry</title>")) == {"id": w.next_id, "ok": True}
    assert w.value("document.title") == "after hungry"


# 500 MB of JSON in five strings (a single string that long is more than
# the page can make into JSON at all).
BIG = "Array.from({length: 5}, (_, i) => String(i).repeat(1e8))"

# A page getter whose value is huge, and one that is small only the first
# time it is read: what the program gets is the text made from that read.
GETTERS = f"""<title>getters</title><script>
Object.defineProperty(window, "huge", {{get() {{ return {BIG}; }}}});
let reads = 0;
window.sly = {{get g() {{ return ++reads === 1 ? "small" : {BIG}; }}}};
</script>"""

L = RESULT_LIMIT


@pytest.mark.parametrize("script,expected", [
    (BIG, {"error": TOO_LARGE}),
    ("'x'.repeat(3e8)", {"error": TOO_LARGE}),
    ("huge", {"error": TOO_LARGE}),
    ("[1, {a: huge}]", {"error": TOO_LARGE}),
    ("sly", {"value": {"g": "small"}}),
    # The JSON text's length in bytes: two quotes and the letters.
    (f"'x'.repeat({L - 2})", {"value": "x" * (L - 2)}),
    (f"'x'.repeat({L - 1})", {"error": TOO_LARGE}),
    # Two bytes a letter: short enough in the page, one byte too long here.
    (f"'é'.repeat({L // 2 - 1})", {"value": "é" * (L // 2 - 1)}),
    (f"'é'.repeat({L // 2 - 1}) + 'x'", {"error": TOO_LARGE}),
    # Too long for the page to make into JSON at all.
    ("'x'.repeat(5e8)", {"error": TOO_LARGE}),
    ("(() => { let a = []; for (let i = 0; i < 1e6; i++) a = [a]; return a; })()", {"error": TOO_LARGE}),
], ids=["500MB", "300MB", "getter", "getter-inside", "getter-read-once", "at-limit", "past-limit",
        "at-limit-utf8", "past-limit-utf8", "500MB-string", "too-deep"])
def test_large_result(guarded, site, script, expected):
    w, dog = guarded
    assert w.load(site.page("/getters", GETTERS)) == {"id": w.next_id, "ok": True}
    dog.reset()
    assert w.eval(script, timeout=60 * SLOW) == {"id": w.next_id, **expected}
    assert dog.program_peak < PROGRAM_BOUND
    assert w.value("document.title") == "getters"


def test_memory_of_a_large_answer_is_given_back(guarded, site):
    w, dog = guarded
    assert w.load(site.page("/plain", "<title>plain</title>")) == {"id": w.next_id, "ok": True}
    assert w.value("1") == 1
    before = resident_mib(w.proc.pid)
    for _ in range(3):
        assert len(w.value(f"'x'.repeat({L - 2})", timeout=60 * SLOW)) == L - 2
    end = time.monotonic() + 5 * SLOW
    while resident_mib(w.proc.pid) > before + 32:
        assert time.monotonic() < end, f"{resident_mib(w.proc.pid)} MiB, {before} MiB before"
        time.sleep(0.1)
    assert dog.program_peak < PROGRAM_BOUND


@pytest.mark.parametrize("stringify,expected", [
    ("() => '1}\\n{\"id\":1,\"ok\":true'", None),  # would be two lines on the stream
    ("() => '[1, 2]'", None),  # white space: not as JSON.stringify writes it
    ("() => '\"\\ud800\"'", None),  # a lone surrogate is no UTF-8
    ("() => ({toString() { return 'x'.repeat(1e8); }})", None),  # not a string at all
    ("() => '[1,2]'", [1, 2]),
])
def test_page_that_replaces_json_stringify(guarded, site, stringify, expected):
    w, dog = guarded
    assert w.load(site.page("/plain", "<title>plain</title>")) == {"id": w.next_id, "ok": True}
    assert w.value(f"(JSON.stringify = {stringify}, 3)") == expected
    assert dog.program_peak < PROGRAM_BOUND
