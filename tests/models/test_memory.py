"""Bad input in both programs: every malformed or failing request gets its
reply and the next one is served; and thousands of mixed requests leave the
resident memory flat once warmed up."""
import threading

import numpy as np
import pytest

import tiny_models
from conftest import MATTE, SANITIZE, TEXT

BAD = "error Bad request."
UNREADABLE = "error Glimsel could not read the picture."
TEXT_UNSAVED = "error Glimsel could not save what it read."
MASK_UNSAVED = "error Glimsel could not save the mask."
NOT_A_SIZE = "error The picture is not a size Glimsel can read."
PICTURE = tiny_models.SIDE * tiny_models.SIDE * 4


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("files")
    rng = np.random.default_rng(5)
    for name, count in [("t16", 3 * 16 * 16), ("t32", 3 * 32 * 32), ("t824", 3 * 8 * 24), ("t4", 4 * 16 * 16)]:
        (d / name).write_bytes(rng.standard_normal(count).astype(np.float32).tobytes())
    (d / "short").write_bytes(b"\0" * 100)
    (d / "picture").write_bytes(rng.integers(0, 256, PICTURE, dtype=np.uint8).tobytes())
    return d


def b(*parts):
    return b"".join(p if isinstance(p, bytes) else str(p).encode() for p in parts)


def text_cases(d):
    ok = b("detect\t", d / "t16", "\t1x3x16x16\t", d / "out")
    return [
        (b"a" * 20000, [BAD] * 3),  # taken as 8191 + 8191 + 3618 bytes
        (b"a" * 8191, [BAD]),
        (b"a" * 8192, [BAD, BAD]),
        (b("detect\t", d / "t16", "\t1x3x16x16\t", d / ("x" * 9000)), [TEXT_UNSAVED, BAD]),
        (b"\0", [BAD]),
        (b"\0\0\0\tx\ty\tz", [BAD]),
        (b("detect\0\t", d / "t16", "\t1x3x16x16\t", d / "out"), [BAD]),
        (b("detect\t", d / "t16", "\0junk\t1x3x16x16\t", d / "out"), [UNREADABLE]),
        (b("detect\t", d / "t16", "\t1x3x16x16\t", d / "nul", "\0junk"), [TEXT_UNSAVED]),
        (b("detect\t", d / "t16", "\t1x3x16x16\0junk\t", d / "out"), ["ok 1x3x16x16"]),
        (b"\xff\xfe\x01\x02binary\x7f", [BAD]),
        (b"detect\t\t\t", [BAD]),
        (b("detect\t", d / "t16", "\t99999999999999999999999x1x1x1\t", d / "out"), [NOT_A_SIZE]),
        (b("detect\t", d / "t16", "\t1x1x1x", "9" * 8000, "\t", d / "out"), [NOT_A_SIZE]),
        (b("detect\t", d / "short", "\t1x3x16x16\t", d / "out"), [UNREADABLE]),
        (b("detect\t", d, "\t1x3x16x16\t", d / "out"), [UNREADABLE]),
        (b("detect\t", d / "t16", "\t1x3x16x16\t", d / "missing" / "out"), [TEXT_UNSAVED]),
    ], ok, "ok 1x3x16x16"


def matte_cases(d):
    ok = b(d / "picture", "\t", d / "mask")
    return [
        (b"a" * 20000, [BAD] * 3),
        (b"\0", [BAD]),
        (b"\0\t\0", [UNREADABLE]),
        (b(d / "picture", "\0\t", d / "mask"), [UNREADABLE]),
        (b(d / "picture", "\t", d / "nul", "\0x"), [MASK_UNSAVED]),
        (b(d / "picture", "\t", d / ("m" * 300)), [MASK_UNSAVED]),
        (b("nothere\t", "m" * 9000), [UNREADABLE, BAD]),
        (b(d / "short", "\t", d / "mask"), ["error The picture was not the expected size."]),
        (b"\xff\xfe\x01\x02binary\x7f", [BAD]),
    ], ok, "ok"


@pytest.mark.parametrize("program", ["text", "matte"])
def test_bad_input_is_answered_and_service_goes_on(start, models, files, program):
    if program == "text":
        runner = start(TEXT, models.sigmoid, models.mean)
        cases, ok, ok_reply = text_cases(files)
    else:
        runner = start(MATTE, tiny_models.red_plane(files / "red.onnx"))
        cases, ok, ok_reply = matte_cases(files)
    for data, replies in cases:
        runner.send(data + b"\n")
        got = [runner.line() for _ in replies]
        assert got == replies, data[:80]
        assert runner.ask(ok) == ok_reply
    assert not (files / "nul").exists()


def mixed_text(d):
    """Requests and the number of replies each gets."""
    return [
        (b("detect\t", d / "t16", "\t1x3x16x16\t", d / "o1"), 1),
        (b("recognize\t", d / "t824", "\t1x3x8x24\t", d / "o2"), 1),
        (b"nonsense", 1),
        (b("detect\t", d / "missing", "\t1x3x16x16\t", d / "o3"), 1),
        (b("detect\t", d / "short", "\t1x3x16x16\t", d / "o3"), 1),
        (b("detect\t", d / "t16", "\t1x3x16x9000\t", d / "o3"), 1),
        (b("recognize\t", d / "t4", "\t1x4x16x16\t", d / "o3"), 1),
        (b("detect\t", d / "t16", "\t1x3x16x16\t", d / "missing" / "o3"), 1),
        (b"b" * 9000, 2),
        (b("detect\t", d / "t32", "\t1x3x32x32\t", d / "o4"), 1),
        (b"\0\t\0", 1),
    ]


def mixed_matte(d):
    bad = [
        (b"no tab", 1),
        (b(d / "missing", "\t", d / "m2"), 1),
        (b(d / "short", "\t", d / "m2"), 1),
        (b"\0\t\0", 1),
        (b"c" * 9000, 2),
        (b(d / "t16", "\t", d / "m2"), 1),
    ]
    return ([(b(d / "picture", "\t", d / "m1"), 1), (b(d / "picture", "\t", d / "missing" / "m2"), 1)]
            + bad * 4)


def serve(runner, requests):
    """Sends the requests from a thread and reads every reply; gives the replies."""
    data = b"".join(r + b"\n" for r, _ in requests)
    writer = threading.Thread(target=runner.send, args=(data,))
    writer.start()
    replies = [runner.line() for r, n in requests for _ in range(n)]
    writer.join(timeout=60)
    assert not writer.is_alive()
    return replies


@pytest.mark.parametrize("program", ["text", "matte"])
def test_resident_memory_stays_flat(start, models, files, program, record_property):
    if program == "text":
        runner = start(TEXT, models.sigmoid, models.mean)
        cycle = mixed_text(files)
    else:
        runner = start(MATTE, tiny_models.red_plane(files / "red.onnx"))
        cycle = mixed_matte(files)
    total, batch, warm_up = 10_000, 500, 1_000
    requests = [cycle[i % len(cycle)] for i in range(total)]
    samples = []
    for first in range(0, total, batch):
        replies = serve(runner, requests[first:first + batch])
        oks = sum(r.startswith("ok") for r in replies)
        assert oks == sum(1 for r, _ in requests[first:first + batch] if r.endswith((b"o1", b"o2", b"o4", b"m1")))
        assert all(r == "ok" or r.startswith("ok ") or r.startswith("error ") for r in replies)
        samples.append((first + batch, runner.rss_kib()))
    after_warm_up = next(kib for n, kib in samples if n == warm_up)
    growth = max(kib for _, kib in samples) - after_warm_up
    record_property("rss_kib", samples)
    print(f"{program}: VmRSS after {warm_up} requests {after_warm_up} KiB, "
          f"at most {growth} KiB more up to {total}: {samples}")
    if not SANITIZE:  # the sanitizer's quarantine holds freed memory on purpose
        assert growth < 1024
