"""glimsel-matte requests: the picture's normalisation into the tensor, the
mask bytes from the model's scores, picture and mask file problems, and
outputs the program cannot use."""
import numpy as np
import pytest

import tiny_models
from conftest import MATTE, NOT_FILES, Runner, limit_file_size

SIDE = tiny_models.SIDE
PICTURE = SIDE * SIDE * 4
T = tiny_models.onnx.TensorProto
UNREADABLE = "error Glimsel could not read the picture."
WRONG_SIZE = "error The picture was not the expected size."
UNSAVED = "error Glimsel could not save the mask."

# Scores with known mask bytes; NaN gives 0 (our choice).
KNOWN = [(0.0, 128), (1.0, 186), (-1.0, 69), (10.0, 255), (-10.0, 0), (-0.0, 128),
         (float("nan"), 0), (float("inf"), 255), (float("-inf"), 0), (1e30, 255), (-1e30, 0),
         (88.8, 255), (-88.8, 0), (104.0, 255), (-104.0, 0)]


def picture_bytes(seed=1):
    return np.random.default_rng(seed).integers(0, 256, PICTURE, dtype=np.uint8).tobytes()


@pytest.fixture(scope="module")
def matte_models(tmp_path_factory):
    d = tmp_path_factory.mktemp("matte")
    picture = picture_bytes()
    rng = np.random.default_rng(3)
    scores = (rng.standard_normal(SIDE * SIDE) * 6).astype(np.float32)
    scores[: len(KNOWN)] = [s for s, _ in KNOWN]
    fixed = tiny_models._save(d / "fixed.onnx", [tiny_models.helper.make_node("Sigmoid", ["x"], ["y"])],
                              [tiny_models._input("x", [1, 3, 512, 512])],
                              [tiny_models._output("y", [1, 3, 512, 512])])
    return type("MatteModels", (), dict(
        picture=picture, scores=scores,
        exact=tiny_models.exactness(d / "exact.onnx", tiny_models.normalised(picture)),
        scored=tiny_models.scores(d / "scores.onnx", scores),
        red=tiny_models.red_plane(d / "red.onnx"),
        small=tiny_models.red_plane(d / "small.onnx", size=512),
        int32=tiny_models.red_plane(d / "int32.onnx", elem=T.INT32),
        double=tiny_models.red_plane(d / "double.onnx", elem=T.DOUBLE),
        fixed=fixed,
    ))


def ask(matte, picture, mask):
    return matte.ask(f"{picture}\t{mask}")


def test_reference_values_of_the_normalisation():
    # Colour bytes 0 and 255 in each channel, the fourth byte anything.
    pixels = np.array([[0, 0, 0, 255], [255, 255, 255, 0]], dtype=np.uint8)
    picture = np.resize(pixels, (SIDE * SIDE, 4)).tobytes()
    t = tiny_models.normalised(picture)
    assert np.allclose(t[:, 0], [-2.117904, -2.035714, -1.804444], atol=1e-6)
    assert np.allclose(t[:, 1], [2.248908, 2.428571, 2.640000], atol=1e-6)


def test_tensor_is_exactly_the_normalised_picture(start, matte_models, tmp_path):
    # The model scores 0 (byte 128) where all three planes match bit for bit and
    # 1e23 or more (byte 255) elsewhere; its second plane (bytes 0) is never read.
    matte = start(MATTE, matte_models.exact)
    picture = np.frombuffer(matte_models.picture, dtype=np.uint8).copy()
    (tmp_path / "picture").write_bytes(picture.tobytes())
    assert ask(matte, tmp_path / "picture", tmp_path / "mask") == "ok"
    mask = np.fromfile(tmp_path / "mask", dtype=np.uint8)
    assert mask.size == SIDE * SIDE
    assert (mask == 128).all()

    # The fourth byte of a pixel never changes the tensor; the colour bytes do.
    picture[3::4] ^= 0x5A
    picture[4 * 10 + 1] ^= 1
    (tmp_path / "picture").write_bytes(picture.tobytes())
    assert ask(matte, tmp_path / "picture", tmp_path / "mask") == "ok"
    mask = np.fromfile(tmp_path / "mask", dtype=np.uint8)
    assert mask[10] == 255
    assert (np.delete(mask, 10) == 128).all()


def test_mask_bytes_from_scores(start, matte_models, tmp_path):
    matte = start(MATTE, matte_models.scored)
    (tmp_path / "picture").write_bytes(matte_models.picture)
    assert ask(matte, tmp_path / "picture", tmp_path / "mask") == "ok"
    mask = np.fromfile(tmp_path / "mask", dtype=np.uint8)
    assert list(mask[: len(KNOWN)]) == [b for _, b in KNOWN]

    # Elsewhere the same single-precision sums. The program's exponential may
    # differ from the correctly rounded one in the last place, so a byte may lie
    # anywhere that such a difference can move it; where none can, it is exact.
    # The scores hold eight exact ties (v a byte and a half): 0 and -0 give
    # 127.5, up to 128; six random ones give 210.5, 250.5 or 254.5, down to the
    # even byte.
    low, high, tie = tiny_models.mask_bounds(matte_models.scores)
    outside = (mask < low) | (mask > high)
    assert not outside.any(), f"{outside.sum()} bytes off, first at {np.argmax(outside)}"
    ties = np.flatnonzero(tie)
    assert len(ties) == 8
    assert (low[ties] == high[ties]).all()
    assert list(mask[ties]) == [int(b) for b in low[ties]]
    assert all(b % 2 == 0 for b in mask[ties])


@pytest.fixture
def red(start, matte_models):
    return start(MATTE, matte_models.red)


@pytest.mark.parametrize("picture,reply", [
    ("missing", UNREADABLE), ("empty-path", UNREADABLE),
    ("short", WRONG_SIZE), ("empty", WRONG_SIZE), ("folder", WRONG_SIZE),
    ("long", "ok"),
])
def test_picture_files(red, tmp_path, picture, reply):
    path = tmp_path / "picture"
    data = picture_bytes()
    if picture == "short":
        path.write_bytes(data[:-1])
    elif picture == "empty":
        path.write_bytes(b"")
    elif picture == "folder":
        path.mkdir()
    elif picture == "long":
        path.write_bytes(data + b"\xff")
    elif picture == "empty-path":
        path = ""
    assert ask(red, path, tmp_path / "mask") == reply
    assert (tmp_path / "mask").exists() == (reply == "ok")
    if reply == "ok":
        # The red plane's scores, so the mask follows the red bytes.
        red_bytes = np.frombuffer(data, dtype=np.uint8)[0::4]
        mask = np.fromfile(tmp_path / "mask", dtype=np.uint8)
        assert mask.size == SIDE * SIDE
        order = np.argsort(red_bytes, kind="stable")
        assert (np.diff(mask[order].astype(int)) >= 0).all()
        assert mask[red_bytes == 0].max() < mask[red_bytes == 255].min()


@pytest.mark.parametrize("target", ["empty-path", "missing-folder", "folder", "/dev/full"])
def test_mask_that_cannot_be_saved(red, tmp_path, target):
    (tmp_path / "picture").write_bytes(picture_bytes())
    mask = {"empty-path": "", "missing-folder": tmp_path / "nowhere" / "mask", "folder": tmp_path,
            "/dev/full": "/dev/full"}[target]
    assert ask(red, tmp_path / "picture", mask) == UNSAVED
    assert ask(red, tmp_path / "picture", tmp_path / "mask") == "ok"


@pytest.mark.parametrize("writing", [False, True], ids=["picture", "mask"])
@pytest.mark.parametrize("kind", NOT_FILES)
def test_path_that_is_no_file_is_refused_at_once(red, not_a_file, tmp_path, kind, writing):
    """Answered at once, whatever is at the other end (the mask is more than a
    pipe holds), then the next request is served."""
    (tmp_path / "picture").write_bytes(picture_bytes())
    other = not_a_file(kind, writing)
    picture, mask = (tmp_path / "picture", other) if writing else (other, tmp_path / "mask")
    assert red.ask(f"{picture}\t{mask}", timeout=10) == (UNSAVED if writing else UNREADABLE)
    assert not (tmp_path / "mask").exists()
    assert ask(red, tmp_path / "picture", tmp_path / "mask") == "ok"
    assert (tmp_path / "mask").stat().st_size == SIDE * SIDE


def test_mask_written_in_part_is_reported(matte_models, tmp_path):
    """Writes past 65536 bytes fail: what was written stays."""
    r = Runner(MATTE, [matte_models.scored], preexec_fn=limit_file_size(65536))
    try:
        assert r.line() == "ready"
        (tmp_path / "picture").write_bytes(picture_bytes())
        assert ask(r, tmp_path / "picture", tmp_path / "mask") == UNSAVED
        mask = np.fromfile(tmp_path / "mask", dtype=np.uint8)
        assert mask.size == 65536
        assert list(mask[:len(KNOWN)]) == [b for _, b in KNOWN]
        assert r.finish() == ("", 0)
    finally:
        r.kill()


def test_mask_file_is_emptied_and_path_keeps_tabs(red, tmp_path):
    (tmp_path / "picture").write_bytes(picture_bytes())
    mask = tmp_path / "a\tb"
    mask.write_bytes(b"\x01" * (3 * SIDE * SIDE))
    assert ask(red, tmp_path / "picture", mask) == "ok"
    assert mask.stat().st_size == SIDE * SIDE


def test_request_lines(red, tmp_path):
    (tmp_path / "picture").write_bytes(picture_bytes())
    assert red.ask(str(tmp_path / "picture")) == "error Bad request."
    red.send(b"\r\n\n")  # no replies
    assert red.ask(f"{tmp_path / 'picture'}\t{tmp_path / 'mask'}\r") == "ok"
    assert (tmp_path / "mask").stat().st_size == SIDE * SIDE


@pytest.mark.parametrize("model,reply", [
    ("small", "error The background model gave an unexpected answer."),
    ("int32", "error The background model gave an answer of a kind Glimsel cannot read."),
    ("double", "error The background model gave an answer of a kind Glimsel cannot read."),
])
def test_outputs_that_cannot_become_a_mask(start, matte_models, tmp_path, model, reply):
    matte = start(MATTE, getattr(matte_models, model))
    (tmp_path / "picture").write_bytes(picture_bytes())
    for _ in range(2):
        assert ask(matte, tmp_path / "picture", tmp_path / "mask") == reply
    assert not (tmp_path / "mask").exists()


def test_run_refused_by_the_runtime_is_replied_on_one_line(start, matte_models, tmp_path):
    matte = start(MATTE, matte_models.fixed)
    (tmp_path / "picture").write_bytes(picture_bytes())
    for _ in range(2):
        reply = ask(matte, tmp_path / "picture", tmp_path / "mask")
        assert reply.startswith("error ") and "Expected: 512" in reply
        assert len(reply.encode()) <= len("error ") + 511
    assert not (tmp_path / "mask").exists()
