"""The background model glimsel-matte runs: derived at set-up from the shipped
model without its final logistic node, so the mask bytes use the whole range."""
import hashlib
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import tiny_models
from conftest import MATTE

SIDE = tiny_models.SIDE
SOURCE = Path(os.environ.get("GLIMSEL_SOURCE", Path(__file__).resolve().parents[2]))
DERIVE = SOURCE / "scripts" / "setup.d" / "matte_scores.py"
DEMO = SOURCE / "scripts" / "demo.d"
MODELS = Path(os.environ.get("GLIMSEL_NPM_CACHE", "/var/cache/glimsel/npm")) / "models"
helper, T = tiny_models.helper, tiny_models.onnx.TensorProto

# Scores and their mask bytes once glimsel-matte applies the logistic function.
KNOWN = [(0.0, 128), (1.0, 186), (-1.0, 69), (10.0, 255), (-10.0, 0), (-3.0, 12), (3.0, 243)]


def derive(source, out):
    return subprocess.run([sys.executable, str(DERIVE), str(source), str(out)],
                          capture_output=True, text=True, timeout=600)


def ends_in_sigmoid(path, scores, half):
    """Fixed scores, then a Sigmoid; with half, in half precision between two
    Casts, as the shipped model ends."""
    values = np.asarray(scores, dtype=np.float32).reshape(1, 1, SIDE, SIDE)
    nodes = [helper.make_node("Identity", ["s"], ["logits"])]
    if half:
        nodes += [helper.make_node("Cast", ["logits"], ["h"], to=T.FLOAT16),
                  helper.make_node("Sigmoid", ["h"], ["p"]),
                  helper.make_node("Cast", ["p"], ["mask"], to=T.FLOAT)]
    else:
        nodes.append(helper.make_node("Sigmoid", ["logits"], ["mask"]))
    return tiny_models._save(path, nodes, [tiny_models._input("input", [1, 3, SIDE, SIDE])],
                             [tiny_models._output("mask", [1, 1, SIDE, SIDE])],
                             [tiny_models._const("s", values)])


def mask_of(matte, picture, tmp_path):
    (tmp_path / "picture").write_bytes(picture)
    assert matte.ask(f"{tmp_path / 'picture'}\t{tmp_path / 'mask'}") == "ok"
    return np.fromfile(tmp_path / "mask", dtype=np.uint8)


@pytest.mark.parametrize("half,kept", [(False, ["Identity"]), (True, ["Identity", "Cast", "Cast"])])
def test_derived_model_gives_scores(start, tmp_path, half, kept):
    scores = np.full(SIDE * SIDE, -10.0, dtype=np.float32)
    scores[: len(KNOWN)] = [s for s, _ in KNOWN]
    shipped = ends_in_sigmoid(tmp_path / "shipped.onnx", scores, half)
    before = hashlib.sha256(shipped.read_bytes()).hexdigest()
    r = derive(shipped, tmp_path / "scores.onnx")
    assert (r.returncode, r.stderr) == (0, "")
    assert hashlib.sha256(shipped.read_bytes()).hexdigest() == before

    derived = tiny_models.onnx.load(str(tmp_path / "scores.onnx"))
    assert [n.op_type for n in derived.graph.node] == kept
    assert derived.graph.node[-1].output == ["mask"]
    assert [o.name for o in derived.graph.output] == ["mask"]

    picture = bytes(SIDE * SIDE * 4)
    mask = mask_of(start(MATTE, tmp_path / "scores.onnx"), picture, tmp_path)
    assert list(mask[: len(KNOWN)]) == [b for _, b in KNOWN]
    assert (mask[len(KNOWN):] == 0).all()
    # The shipped model squeezes every byte into 128..255 (here 128 to 186).
    mask = mask_of(start(MATTE, shipped), picture, tmp_path)
    assert int(mask.min()) == 128 and int(mask.max()) == 186


def refused_models(d):
    inp, out = tiny_models._input("input", [1, 3, SIDE, SIDE]), tiny_models._output("mask", [1, 3, SIDE, SIDE])
    save = tiny_models._save
    return {
        "not-sigmoid": (tiny_models.red_plane(d / "red.onnx"),
                        "the background model's output 'red' comes from a Slice node, not from a Sigmoid;"
                        " it is left as it is."),
        "used-inside": (save(d / "inside.onnx", [
            helper.make_node("Abs", ["input"], ["a"]),
            helper.make_node("Sigmoid", ["a"], ["mask"]),
            helper.make_node("Neg", ["mask"], ["other"])],
            [inp], [out, tiny_models._output("other", [1, 3, SIDE, SIDE])]),
            "the background model uses its output 'mask' inside the graph."),
        "cast-used-elsewhere": (save(d / "cast.onnx", [
            helper.make_node("Abs", ["input"], ["a"]),
            helper.make_node("Sigmoid", ["a"], ["p"]),
            helper.make_node("Cast", ["p"], ["mask"], to=T.FLOAT),
            helper.make_node("Neg", ["p"], ["other"])],
            [inp], [out, tiny_models._output("other", [1, 3, SIDE, SIDE])]),
            "the background model uses 'p' for more than its output 'mask'."),
        "on-input": (save(d / "direct.onnx", [helper.make_node("Sigmoid", ["input"], ["mask"])], [inp], [out]),
                     "the Sigmoid of the background model reads 'input', which no node computes."),
        "scores-also-output": (save(d / "both.onnx", [
            helper.make_node("Abs", ["input"], ["a"]),
            helper.make_node("Sigmoid", ["a"], ["mask"])],
            [inp], [out, tiny_models._output("a", [1, 3, SIDE, SIDE])]),
            "the background model also gives 'a' as an output."),
    }


@pytest.mark.parametrize("case", ["not-sigmoid", "used-inside", "cast-used-elsewhere", "on-input",
                                  "scores-also-output", "unreadable"])
def test_models_that_are_left_alone(tmp_path, case):
    if case == "unreadable":
        source = tmp_path / "garbage.onnx"
        source.write_bytes(b"\xff" * 64)
        want = f"setup: could not read the background model {source}: "
    else:
        source, message = refused_models(tmp_path)[case]
        want = "setup: " + message
    r = derive(source, tmp_path / "out.onnx")
    assert r.returncode == 1
    assert r.stderr.startswith(want) and r.stderr.count("\n") == 1
    if case != "unreadable":
        assert r.stderr == want + "\n"
    assert not (tmp_path / "out.onnx").exists()


@pytest.mark.skipif(not (MODELS / "background-scores.onnx").exists(),
                    reason="the real models come from scripts/setup.sh")
def test_real_model_on_the_demo_picture(start, tmp_path):
    sys.path.insert(0, str(DEMO))
    import models_host
    models_host.picture(str(tmp_path / "picture.png"))
    models_host.matte_input(str(tmp_path / "picture.png"), str(tmp_path / "picture.rgba"))
    matte = start(MATTE, MODELS / "background-scores.onnx")
    assert matte.ask(f"{tmp_path / 'picture.rgba'}\t{tmp_path / 'mask'}", timeout=300) == "ok"
    mask = np.fromfile(tmp_path / "mask", dtype=np.uint8).reshape(SIDE, SIDE)

    # Mask pixels in the 960x640 picture's coordinates: the ball (radius 150
    # at 760,330) and the plain background, 60 pixels clear of the card (the
    # model sees its text as a subject too) and of the ball.
    y, x = np.mgrid[0:SIDE, 0:SIDE]
    px, py = (x + 0.5) * 960 / SIDE, (y + 0.5) * 640 / SIDE
    r = np.hypot(px - 760, py - 330) / 150
    card = (px > 40 - 60) & (px < 560 + 60) & (py > 170 - 60) & (py < 470 + 60)
    ball, plain = r < 0.9, (r > 1.4) & ~card
    assert ball.sum() > 50000 and plain.sum() > 300000
    assert int(mask[ball].min()) > 192, int(mask[ball].min())
    assert int(mask[plain].max()) < 64, int(mask[plain].max())
