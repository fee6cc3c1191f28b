"""glimsel-text requests: running either model on tensor files, the request
line and shape rules, the size limits, file problems and the output replies."""
import resource

import numpy as np
import pytest

from conftest import FAKE, NOT_FILES, SANITIZE, TEXT, Runner, clean_env, isolate, limit_file_size

NOT_A_SIZE = "error The picture is not a size Glimsel can read."
TOO_LARGE = "error The picture is too large to read."
UNREADABLE = "error Glimsel could not read the picture."
UNSAVED = "error Glimsel could not save what it read."
BAD = "error Bad request."


def tensor(path, shape, extra=b""):
    data = np.random.default_rng(7).standard_normal(int(np.prod(shape))).astype(np.float32) * 4
    path.write_bytes(data.tobytes() + extra)
    return data


def request(kind, src, shape, dst):
    return f"{kind}\t{src}\t{shape}\t{dst}"


@pytest.fixture
def text(start, models):
    return start(TEXT, models.sigmoid, models.mean)


def sigmoid(x):
    return 1 / (1 + np.exp(-x.astype(np.float64)))


def test_detect_and_recognize_run_their_own_models(text, tmp_path):
    x = tensor(tmp_path / "in", (1, 3, 32, 32))
    stale = tmp_path / "det"
    stale.write_bytes(b"\xff" * 100000)  # emptied before writing
    assert text.ask(request("detect", tmp_path / "in", "1x3x32x32", stale)) == "ok 1x3x32x32"
    got = np.fromfile(stale, dtype=np.float32)
    assert got.size == 3072
    assert np.allclose(got, sigmoid(x), rtol=1e-5, atol=1e-6)

    assert text.ask(request("recognize", tmp_path / "in", "1x3x32x32", tmp_path / "rec")) == "ok 1x1x32x32"
    got = np.fromfile(tmp_path / "rec", dtype=np.float32)
    assert np.allclose(got, x.reshape(3, 1024).mean(axis=0), rtol=1e-5, atol=1e-6)


def test_longer_input_file_is_served_from_its_start(text, tmp_path):
    x = tensor(tmp_path / "in", (1, 3, 4, 5), extra=b"\x00\x00\xc0\x7f" * 3 + b"z")
    assert text.ask(request("detect", tmp_path / "in", "1x3x4x5", tmp_path / "out")) == "ok 1x3x4x5"
    assert np.allclose(np.fromfile(tmp_path / "out", dtype=np.float32), sigmoid(x), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("shape,reply", [
    ("1x3x32x32x5", "ok 1x3x32x32"),
    ("1x3x32x32 and more", "ok 1x3x32x32"),
    (" 1x +3x\v32x0032", "ok 1x3x32x32"),
])
def test_shape_forms_that_are_served(text, tmp_path, shape, reply):
    tensor(tmp_path / "in", (1, 3, 32, 32))
    assert text.ask(request("detect", tmp_path / "in", shape, tmp_path / "out")) == reply
    assert (tmp_path / "out").stat().st_size == 12288


def test_output_path_keeps_further_tabs(text, tmp_path):
    tensor(tmp_path / "in", (1, 3, 32, 32))
    assert text.ask(request("detect", tmp_path / "in", "1x3x32x32", tmp_path / "a\tb")) == "ok 1x3x32x32"
    assert (tmp_path / "a\tb").stat().st_size == 12288


@pytest.mark.parametrize("line", [
    "Detect\t{i}\t1x3x32x32\t{o}", "DETECT\t{i}\t1x3x32x32\t{o}", "detect \t{i}\t1x3x32x32\t{o}",
    "recognise\t{i}\t1x3x32x32\t{o}", "\t{i}\t1x3x32x32\t{o}",
    "detect\t{i}\t1x3x32x32", "detect\t{i}", "detect", "recognize\t\t",
    "detect\t{i}\t1x3x32\t{o}", "detect\t{i}\t1X3x32x32\t{o}", "detect\t{i}\t1 x3x32x32\t{o}",
    "detect\t{i}\t1xx3x32x32\t{o}", "detect\t{i}\t1x3x32x\t{o}", "detect\t{i}\tx3x32x32\t{o}",
    "detect\t{i}\t0xax3x32x32\t{o}", "detect\t{i}\t1x3x32x-\t{o}", "detect\t{i}\t\t{o}",
    "detect\t{i}\t1x3x32x 32x\t{o}".replace("x 32x", "x+-32"),
])
def test_malformed_requests(text, tmp_path, line):
    tensor(tmp_path / "in", (1, 3, 32, 32))
    assert text.ask(line.format(i=tmp_path / "in", o=tmp_path / "out")) == BAD
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("shape,reply", [
    ("0x3x32x32", NOT_A_SIZE),
    ("0x10x3x32", NOT_A_SIZE),  # decimal: four numbers, the first 0
    ("1x3x32x8193", NOT_A_SIZE),
    ("1x-3x32x32", NOT_A_SIZE),
    ("-0x3x32x32", NOT_A_SIZE),
    ("1x3x32x99999999999999999999999999", NOT_A_SIZE),
    ("1x9000x8192x8192", NOT_A_SIZE),  # the dimensions are tested before the count
    ("1x2x8192x8192", TOO_LARGE),
    ("8192x8192x8192x8192", TOO_LARGE),
    # Accepted sizes: the 16-byte input file is then too short.
    ("1x3x32x8192", UNREADABLE),
    ("1x1x8192x8192", UNREADABLE),
    ("8192x1x8192x1", UNREADABLE),
])
def test_size_limits(text, tmp_path, shape, reply):
    (tmp_path / "in").write_bytes(b"\0" * 16)
    assert text.ask(request("detect", tmp_path / "in", shape, tmp_path / "out")) == reply
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("source", ["missing", "short", "folder", "empty-path"])
def test_input_file_that_cannot_be_read(text, tmp_path, source):
    path = tmp_path / "in"
    if source == "short":
        path.write_bytes(b"\0" * (12288 - 1))
    elif source == "folder":
        path.mkdir()
    elif source == "empty-path":
        path = ""
    assert text.ask(request("detect", path, "1x3x32x32", tmp_path / "out")) == UNREADABLE
    assert not (tmp_path / "out").exists()
    tensor(tmp_path / "good", (1, 3, 32, 32))
    assert text.ask(request("detect", tmp_path / "good", "1x3x32x32", tmp_path / "out")) == "ok 1x3x32x32"


@pytest.mark.parametrize("target", ["missing-folder", "folder", "empty-path"])
def test_output_file_that_cannot_be_written(text, tmp_path, target):
    tensor(tmp_path / "in", (1, 3, 32, 32))
    out = {"missing-folder": tmp_path / "nowhere" / "out", "folder": tmp_path, "empty-path": ""}[target]
    assert text.ask(request("detect", tmp_path / "in", "1x3x32x32", out)) == UNSAVED
    assert text.ask(request("recognize", tmp_path / "in", "1x3x32x32", tmp_path / "out")) == "ok 1x1x32x32"


def test_output_file_on_a_full_device_is_reported(text, tmp_path):
    tensor(tmp_path / "in", (1, 3, 32, 32))
    assert text.ask(request("detect", tmp_path / "in", "1x3x32x32", "/dev/full")) == UNSAVED


@pytest.mark.parametrize("writing", [False, True], ids=["input", "output"])
@pytest.mark.parametrize("kind", NOT_FILES)
def test_path_that_is_no_file_is_refused_at_once(text, not_a_file, tmp_path, kind, writing):
    """Answered at once, whatever is at the other end, then the next request is served."""
    x = tensor(tmp_path / "in", (1, 3, 128, 128))  # its output is more than a pipe holds
    other = not_a_file(kind, writing)
    src, dst = (tmp_path / "in", other) if writing else (other, tmp_path / "out")
    assert text.ask(request("detect", src, "1x3x128x128", dst), timeout=10) == (UNSAVED if writing else UNREADABLE)
    assert not (tmp_path / "out").exists()
    assert text.ask(request("detect", tmp_path / "in", "1x3x128x128", tmp_path / "out")) == "ok 1x3x128x128"
    assert np.allclose(np.fromfile(tmp_path / "out", dtype=np.float32), sigmoid(x), rtol=1e-5, atol=1e-6)


def test_output_file_written_in_part_is_reported(models, tmp_path):
    """Writes past 4096 bytes fail: what was written stays, the next request is served."""
    r = Runner(TEXT, [models.sigmoid, models.mean], preexec_fn=limit_file_size(4096))
    try:
        assert r.line() == "ready"
        x = tensor(tmp_path / "in", (1, 3, 32, 32))
        assert r.ask(request("detect", tmp_path / "in", "1x3x32x32", tmp_path / "out")) == UNSAVED
        got = np.fromfile(tmp_path / "out", dtype=np.float32)
        assert got.size == 1024
        assert np.allclose(got, sigmoid(x)[:1024], rtol=1e-5, atol=1e-6)
        tensor(tmp_path / "small", (1, 3, 8, 8))
        assert r.ask(request("recognize", tmp_path / "small", "1x3x8x8", tmp_path / "rec")) == "ok 1x1x8x8"
        assert (tmp_path / "rec").stat().st_size == 256
        assert r.finish() == ("", 0)
    finally:
        r.kill()


def test_run_refused_by_the_runtime_is_replied_on_one_line(text, tmp_path):
    tensor(tmp_path / "in", (1, 4, 16, 16))
    reply = text.ask(request("recognize", tmp_path / "in", "1x4x16x16", tmp_path / "out"))
    # The runtime's own words; its line breaks have become spaces.
    assert reply.startswith("error ") and reply != BAD and "Expected: 3" in reply
    assert len(reply.encode()) <= len("error ") + 511
    assert not (tmp_path / "out").exists()
    assert text.ask(request("detect", tmp_path / "in", "1x4x16x16", tmp_path / "out")) == "ok 1x4x16x16"


def test_line_endings_and_empty_lines(text, tmp_path):
    tensor(tmp_path / "in", (1, 3, 2, 2))
    line = request("detect", tmp_path / "in", "1x3x2x2", tmp_path / "out").encode()
    text.send(b"\n\r\n\n")  # no replies
    assert text.ask(line + b"\r") == "ok 1x3x2x2"  # ends in CR LF
    assert text.ask(line) == "ok 1x3x2x2"
    # A carriage return cuts the line: the output path is lost.
    assert text.ask(request("detect", tmp_path / "in", "1x3x2x2\rx", tmp_path / "out")) == BAD


@pytest.mark.parametrize("model,shape,reply,size", [
    ("shape123", "1x1x1x1", "ok 1x2x3", 6),
    ("rank8", "1x1x2x3", "ok 6x1x1x1x1x1x1x1", 6),
    # The reply line is cut at 127 characters.
    ("wide", "1x1x1x1", ("ok 0" + "x100000000000000000" * 7)[:127], 0),
    ("scalar", "1x1x2x2", "error The text model gave an answer of a shape Glimsel cannot read.", None),
    ("rank9", "1x1x1x1", "error The text model gave an answer of a shape Glimsel cannot read.", None),
    ("int32", "1x1x2x2", "error The text model gave an answer of a kind Glimsel cannot read.", None),
    ("double", "1x1x2x2", "error The text model gave an answer of a kind Glimsel cannot read.", None),
])
def test_output_shapes_and_kinds(start, models, tmp_path, model, shape, reply, size):
    text = start(TEXT, models.sigmoid, getattr(models, model))
    tensor(tmp_path / "in", [int(d) for d in shape.split("x")])
    assert text.ask(request("recognize", tmp_path / "in", shape, tmp_path / "out")) == reply
    if size is None:
        assert not (tmp_path / "out").exists()
    else:
        got = np.fromfile(tmp_path / "out", dtype=np.float32)
        assert got.size == size
        if model == "shape123":
            assert (got == 0.25).all()


@pytest.mark.skipif(SANITIZE, reason="address limits do not mix with the sanitizer's shadow memory")
def test_input_buffer_that_cannot_be_had(tmp_path):
    copy = isolate(tmp_path, TEXT, FAKE)
    probe = Runner(copy, ["d.onnx", "r.onnx"], env=clean_env())
    try:
        assert probe.line() == "ready"
        with open(f"/proc/{probe.proc.pid}/status") as f:
            size = next(int(row.split()[1]) for row in f if row.startswith("VmSize:")) * 1024
        probe.finish()
    finally:
        probe.kill()
    limit = size + 64 * 1024 * 1024

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    r = Runner(copy, ["d.onnx", "r.onnx"], env=clean_env(), preexec_fn=cap)
    try:
        assert r.line() == "ready"
        assert r.ask(request("detect", tmp_path / "in", "1x1x8192x8192", tmp_path / "out")) == \
            "error There is not enough memory to read the text."
        assert r.ask("next") == BAD
        assert r.finish() == ("", 0)
    finally:
        r.kill()
