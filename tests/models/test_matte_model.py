"""The background model glimsel-matte runs: derived at set-up from the shipped
model with a first step that turns glimsel-matte's normalised tensor into the
one the model was trained on, and without its final logistic node, so the mask
bytes use the whole range."""
import hashlib
import os
import re
import shutil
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
SETUP = SOURCE / "scripts" / "setup.d" / "30-models.sh"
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


@pytest.mark.parametrize("half,kept", [(False, ["Mul", "Add", "Identity"]),
                                       (True, ["Mul", "Add", "Identity", "Cast", "Cast"])])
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


def side_outputs(path):
    """Scores 2 x |input|, the 2 coming from an If whose branches read a
    constant of the outer graph, then a Sigmoid: the first output. Two more
    outputs share the Abs: one with a constant and a node of its own, one
    straight from the Abs."""
    branch = lambda name: helper.make_graph([helper.make_node("Identity", ["k"], [name + "_out"])], name, [],
                                            [tiny_models._output(name + "_out", [])])
    nodes = [helper.make_node("Abs", ["input"], ["a"]),
             helper.make_node("If", ["yes"], ["two"], then_branch=branch("then"), else_branch=branch("else")),
             helper.make_node("Mul", ["a", "two"], ["s"]),
             helper.make_node("Sigmoid", ["s"], ["mask"]),
             helper.make_node("Mul", ["a", "three"], ["t"]),
             helper.make_node("Neg", ["t"], ["side"])]
    full = [1, 3, SIDE, SIDE]
    return tiny_models._save(path, nodes, [tiny_models._input("input", full)],
                             [tiny_models._output("mask", full), tiny_models._output("side", full),
                              tiny_models._output("a", full)],
                             [tiny_models._const("k", np.float32(2.0)), tiny_models._const("three", np.float32(3.0)),
                              tiny_models._const("yes", np.array(True))])


def test_only_the_first_output_is_kept(start, tmp_path):
    """The runtime would run the other outputs' nodes too; they go, with the
    constants only they read. What the first output needs stays, also a
    constant that only a subgraph reads."""
    r = derive(side_outputs(tmp_path / "shipped.onnx"), tmp_path / "scores.onnx")
    assert (r.returncode, r.stderr) == (0, "")
    g = tiny_models.onnx.load(str(tmp_path / "scores.onnx")).graph
    assert [o.name for o in g.output] == ["mask"]
    assert [n.op_type for n in g.node] == ["Mul", "Add", "Abs", "If", "Mul"]
    assert sorted(i.name for i in g.initializer) == ["input_shift", "input_spread", "k", "yes"]
    assert [i.name for i in g.input] == ["input"]
    # Black: the model sees -0.5 everywhere, scores 1.0, bytes 186.
    mask = mask_of(start(MATTE, tmp_path / "scores.onnx"), bytes(SIDE * SIDE * 4), tmp_path)
    assert (mask == 186).all()


# ---- the first step: glimsel-matte's tensor into the model's ----------------

BYTES = np.arange(256, dtype=np.float32)
MODEL_VALUES = BYTES / np.float32(255.0) - np.float32(0.5)  # what the model was trained on
real_models = pytest.mark.skipif(not (MODELS / "background.onnx").exists(),
                                 reason="the real models come from scripts/setup.sh")


def matte_values():
    """glimsel-matte's tensor values for bytes 0..255, one row per channel."""
    picture = np.repeat(BYTES.astype(np.uint8), 4).tobytes() + bytes(SIDE * SIDE * 4 - 1024)
    return tiny_models.normalised(picture)[:, :256]


def first_step(model):
    """The derived model's factor and offset (one per channel) and the tensor
    that the rest of the graph reads instead of the input."""
    g = model.graph
    mul, add = g.node[0], g.node[1]
    assert (mul.op_type, add.op_type) == ("Mul", "Add")
    assert mul.input[0] == g.input[0].name and add.input[0] == mul.output[0]
    constants = {i.name: tiny_models.numpy_helper.to_array(i) for i in g.initializer}
    factor, offset = constants[mul.input[1]], constants[add.input[1]]
    for c in (factor, offset):
        assert (c.dtype, c.shape) == (np.float32, (1, 3, 1, 1))
    return factor.reshape(3), offset.reshape(3), add.output[0]


def stepped(factor, offset):
    """The first step on glimsel-matte's values, in float32 as the runtime computes it."""
    return matte_values() * factor[:, None] + offset[:, None]


def ulps(a, b):
    return a.view(np.int32).astype(np.int64) - np.asarray(b, dtype=np.float32).view(np.int32)


def derived_tiny(tmp_path, scores=0.0):
    shipped = ends_in_sigmoid(tmp_path / "shipped.onnx", np.full(SIDE * SIDE, scores), False)
    r = derive(shipped, tmp_path / "scores.onnx")
    assert (r.returncode, r.stderr) == (0, "")
    return tiny_models.onnx.load(str(tmp_path / "scores.onnx"))


def test_first_step_gives_the_models_values_for_0_and_255(tmp_path):
    factor, offset, _ = first_step(derived_tiny(tmp_path))
    y = stepped(factor, offset)
    assert y.dtype == np.float32
    for k in range(3):
        assert y[k, 0] == MODEL_VALUES[0] == np.float32(-0.5)
        assert y[k, 255] == MODEL_VALUES[255] == np.float32(0.5)
    # The constants are spread and mean - 0.5, moved by a few units in the
    # last place at most (as far as bytes 0 and 255 need).
    assert (np.abs(ulps(factor, tiny_models.SPREAD)) <= 8).all()
    assert (np.abs(ulps(offset, tiny_models.MEAN - np.float32(0.5))) <= 8).all()
    # Every other byte is within three units in the last place of 0.5 (and
    # the same once rounded to half precision, which the real model's first
    # node asks for).
    assert np.abs(y - MODEL_VALUES).max() <= np.float32(3 * 2.0**-25)
    assert (y.astype(np.float16) == MODEL_VALUES.astype(np.float16)).all()


def equals_model(path):
    """A model to derive from: scores 0 where its input equals the model's
    values for the picture below in all three channels bit for bit, at most
    -1e20 elsewhere; then a Sigmoid."""
    nodes = [helper.make_node("Sub", ["input", "e"], ["d"]),
             helper.make_node("Abs", ["d"], ["a"]),
             helper.make_node("ReduceMax", ["a"], ["m"], axes=[1], keepdims=1),
             helper.make_node("Mul", ["m", "minus_big"], ["s"]),
             helper.make_node("Sigmoid", ["s"], ["mask"])]
    expected = MODEL_VALUES[channel_bytes()].reshape(1, 3, SIDE, SIDE)
    return tiny_models._save(path, nodes, [tiny_models._input("input", [1, 3, SIDE, SIDE])],
                             [tiny_models._output("mask", [1, 1, SIDE, SIDE])],
                             [tiny_models._const("e", expected),
                              tiny_models._const("minus_big", np.float32(-1e30))])


def channel_bytes():
    """The picture's colour bytes, [3, pixels]: pixel j holds byte j % 256 in
    channel (j // 256) % 3 and 0 in the others."""
    j = np.arange(SIDE * SIDE)
    planes = np.zeros((3, SIDE * SIDE), dtype=np.uint8)
    planes[(j // 256) % 3, j] = j % 256
    return planes


def test_first_step_run_by_the_runtime(start, tmp_path):
    """glimsel-matte runs the derived step as numpy computes it above, byte
    for byte: 0 and 255 exact in every channel, the other bytes exact where
    numpy says so."""
    r = derive(equals_model(tmp_path / "shipped.onnx"), tmp_path / "scores.onnx")
    assert (r.returncode, r.stderr) == (0, "")
    factor, offset, _ = first_step(tiny_models.onnx.load(str(tmp_path / "scores.onnx")))
    exact = stepped(factor, offset) == MODEL_VALUES
    assert exact[:, [0, 255]].all() and not exact.all()

    rgba = np.full((SIDE * SIDE, 4), 77, dtype=np.uint8)
    rgba[:, :3] = channel_bytes().T
    mask = mask_of(start(MATTE, tmp_path / "scores.onnx"), rgba.tobytes(), tmp_path)
    j = np.arange(SIDE * SIDE)
    want = np.where(exact[(j // 256) % 3, j % 256], 128, 0)
    assert (mask == want).all(), np.nonzero(mask != want)[0][:10]


def one_input(path, shape, kind=T.FLOAT):
    """A model that ends as the derivation wants but takes another input;
    shape None gives an input of no known shape."""
    info = helper.make_tensor_value_info("input", kind, shape or [1])
    tiny_models._save(path, [helper.make_node("Abs", ["input"], ["a"]),
                             helper.make_node("Sigmoid", ["a"], ["mask"])],
                      [info], [tiny_models._output("mask", [1, 3, SIDE, SIDE])])
    if shape is None:
        model = tiny_models.onnx.load(str(path))
        model.graph.input[0].type.tensor_type.ClearField("shape")
        tiny_models.onnx.save(model, str(path))
    return path


def two_inputs(path):
    full = [1, 3, SIDE, SIDE]
    return tiny_models._save(path, [
        helper.make_node("Add", ["input", "more"], ["a"]),
        helper.make_node("Sigmoid", ["a"], ["mask"])],
        [tiny_models._input("input", full), tiny_models._input("more", full)],
        [tiny_models._output("mask", full)])


def input_as_output(path):
    full = [1, 3, SIDE, SIDE]
    return tiny_models._save(path, [
        helper.make_node("Abs", ["input"], ["a"]),
        helper.make_node("Sigmoid", ["a"], ["mask"])],
        [tiny_models._input("input", full)], [tiny_models._output("mask", full), tiny_models._output("input", full)])


def is_not(shape):
    return f"the background model's input 'input' is {shape}, not 1x3x1024x1024."


@pytest.mark.parametrize("make,message", [
    (lambda p: one_input(p, [1, 3, 512, 512]), is_not("1x3x512x512")),
    (lambda p: one_input(p, [1, 4, SIDE, SIDE]), is_not("1x4x1024x1024")),
    (lambda p: one_input(p, [1, 3, SIDE, SIDE + 1]), is_not("1x3x1024x1025")),
    (lambda p: one_input(p, ["n", 3, SIDE, SIDE]), is_not("?x3x1024x1024")),
    (lambda p: one_input(p, [3, SIDE, SIDE]), is_not("3x1024x1024")),
    (lambda p: one_input(p, [1, 1, 3, SIDE, SIDE]), is_not("1x1x3x1024x1024")),
    (lambda p: one_input(p, None), is_not("unknown")),
    (lambda p: one_input(p, [1, 3, SIDE, SIDE], T.FLOAT16), "the background model's input 'input' is not a float tensor."),
    (lambda p: one_input(p, [1, 3, SIDE, SIDE], T.DOUBLE), "the background model's input 'input' is not a float tensor."),
    (two_inputs, "the background model takes 2 inputs, not the one tensor glimsel-matte gives."),
    (input_as_output, "the background model gives its input 'input' as an output."),
], ids=["smaller", "four-channels", "one-column-more", "free-batch", "rank-3", "rank-5", "no-shape", "half",
        "double", "two-inputs", "input-as-output"])
def test_models_with_another_input_are_left_alone(tmp_path, make, message):
    source = make(tmp_path / "shipped.onnx")
    r = derive(source, tmp_path / "out.onnx")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "setup: " + message + "\n")
    assert not (tmp_path / "out.onnx").exists()


def test_an_initializer_listed_as_input_is_no_input(tmp_path):
    """Older models list their constants among the inputs too."""
    shipped = ends_in_sigmoid(tmp_path / "shipped.onnx", np.zeros(SIDE * SIDE), False)
    model = tiny_models.onnx.load(str(shipped))
    model.graph.input.append(helper.make_tensor_value_info("s", T.FLOAT, [1, 1, SIDE, SIDE]))
    tiny_models.onnx.save(model, str(shipped))
    r = derive(shipped, tmp_path / "scores.onnx")
    assert (r.returncode, r.stderr) == (0, "")
    first_step(tiny_models.onnx.load(str(tmp_path / "scores.onnx")))


def test_the_steps_names_are_new_to_the_graph(tmp_path):
    full = [1, 3, SIDE, SIDE]
    shipped = tiny_models._save(tmp_path / "shipped.onnx", [
        helper.make_node("Abs", ["input"], ["input_centred"]),
        helper.make_node("Neg", ["input_centred"], ["input_scaled"]),
        helper.make_node("Abs", ["input_scaled"], ["a"]),
        helper.make_node("Sigmoid", ["a"], ["mask"])],
        [tiny_models._input("input", full)], [tiny_models._output("mask", full)])
    r = derive(shipped, tmp_path / "scores.onnx")
    assert (r.returncode, r.stderr) == (0, "")
    g = tiny_models.onnx.load(str(tmp_path / "scores.onnx")).graph
    assert [(n.op_type, list(n.input), list(n.output)) for n in g.node] == [
        ("Mul", ["input", "input_spread"], ["input_scaled_1"]),
        ("Add", ["input_scaled_1", "input_shift"], ["input_centred_1"]),
        ("Abs", ["input_centred_1"], ["input_centred"]),
        ("Neg", ["input_centred"], ["input_scaled"]),
        ("Abs", ["input_scaled"], ["mask"])]


def pinned_sum():
    return re.search(r"^derived_sum=([0-9a-f]{64})$", SETUP.read_text(), re.M).group(1)


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


@real_models
def test_real_model_derived_as_pinned(tmp_path):
    r = derive(MODELS / "background.onnx", tmp_path / "scores.onnx")
    assert (r.returncode, r.stderr) == (0, "")
    assert sha256(tmp_path / "scores.onnx") == pinned_sum()
    model = tiny_models.onnx.load(str(tmp_path / "scores.onnx"))
    _, _, centred = first_step(model)
    # The model's own first node casts the step's result to half precision,
    # in which every byte comes out as the model's value (checked above).
    readers = [n for n in model.graph.node if centred in n.input]
    assert [(n.op_type, n.attribute[0].i) for n in readers] == [("Cast", T.FLOAT16)]
    assert not [n for n in model.graph.node if model.graph.input[0].name in n.input and n.op_type != "Mul"]


@real_models
def test_setup_derives_again_over_an_older_derivation(tmp_path):
    """A cache from before the first step holds a derived model newer than
    the original: the set-up makes it again, then leaves it."""
    models = tmp_path / "models"
    models.mkdir()
    for name in ["text-detect.onnx", "text-recognize.onnx", "text-keys.txt", "background.onnx"]:
        (models / name).symlink_to(MODELS / name)
    old = models / "background-scores.onnx"
    old.write_bytes(b"an older derivation")
    later = (MODELS / "background.onnx").stat().st_mtime + 3600
    os.utime(old, (later, later))
    env = dict(os.environ, GLIMSEL_NPM_CACHE=str(tmp_path))
    for round, said in enumerate(["setup: deriving background-scores.onnx", "setup: models already in"]):
        r = subprocess.run(["bash", str(SETUP)], env=env, capture_output=True, text=True, timeout=600)
        assert (r.returncode, r.stderr) == (0, ""), round
        assert r.stdout.splitlines()[0].startswith(said), r.stdout
        assert sha256(old) == pinned_sum()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["models"]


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
