"""Tiny ONNX models (opset 17, IR version 8) with known shapes and values."""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SIDE = 1024
MEAN = np.array([0.485, 0.456, 0.406], dtype=np.float32)
SPREAD = np.array([0.229, 0.224, 0.225], dtype=np.float32)


def _save(path, nodes, inputs, outputs, initializers=()):
    graph = helper.make_graph(nodes, path.stem, inputs, outputs, initializer=list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], ir_version=8)
    onnx.checker.check_model(model)
    onnx.save(model, str(path))
    return path


def _input(name="x", shape=("n", "c", "h", "w")):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, list(shape))


def _output(name="y", shape=None, elem=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, elem, shape)


def _const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def sigmoid(path):
    """Any rank-4 float input; output Sigmoid(x), same shape."""
    return _save(path, [helper.make_node("Sigmoid", ["pixels"], ["scores"])],
                 [_input("pixels")], [_output("scores", ["n", "c", "h", "w"])])


def channel_mean(path):
    """Input [n,3,h,w] (the channel count is fixed); output the mean over channels, [n,1,h,w]."""
    return _save(path, [helper.make_node("ReduceMean", ["x"], ["y"], axes=[1], keepdims=1)],
                 [_input("x", ["n", 3, "h", "w"])], [_output("y", ["n", 1, "h", "w"])])


def constant(path, shape, value=0.25):
    """Ignores its input; output ConstantOfShape(shape) filled with value."""
    return _save(path, [
        helper.make_node("ConstantOfShape", ["shape"], ["y"],
                         value=helper.make_tensor("v", TensorProto.FLOAT, [1], [value]))],
        [_input()], [_output("y", [None] * len(shape))],
        [_const("shape", np.array(shape, dtype=np.int64))])


def scalar(path):
    """Output the mean of the whole input, with no dimensions."""
    return _save(path, [helper.make_node("ReduceMean", ["x"], ["y"], keepdims=0)],
                 [_input()], [_output("y", [])])


def reshaped(path, shape):
    """Output the input reshaped to shape (for example nine dimensions)."""
    return _save(path, [helper.make_node("Reshape", ["x", "shape"], ["y"])],
                 [_input()], [_output("y", [None] * len(shape))],
                 [_const("shape", np.array(shape, dtype=np.int64))])


def cast(path, elem):
    """Output the input cast to another element type."""
    return _save(path, [helper.make_node("Cast", ["x"], ["y"], to=elem)],
                 [_input()], [_output("y", ["n", "c", "h", "w"], elem)])


def _channel(name, out, first, last, source="input"):
    """Slice channels first..last of source into out."""
    return [helper.make_node("Slice", [source, f"{name}_s", f"{name}_e", f"{name}_a"], [out])], [
        _const(f"{name}_s", np.array([first], dtype=np.int64)),
        _const(f"{name}_e", np.array([last], dtype=np.int64)),
        _const(f"{name}_a", np.array([1], dtype=np.int64))]


def red_plane(path, elem=None, size=SIDE):
    """Matte model: the red plane of the input, [1,1,size,size], optionally cast."""
    nodes, inits = _channel("c", "red", 0, 1)
    out = "red"
    if size != SIDE:
        nodes.append(helper.make_node("Slice", ["red", "z_s", "z_e", "z_a"], ["small"]))
        inits += [_const("z_s", np.array([0, 0], dtype=np.int64)),
                  _const("z_e", np.array([size, size], dtype=np.int64)),
                  _const("z_a", np.array([2, 3], dtype=np.int64))]
        out = "small"
    if elem is not None:
        nodes.append(helper.make_node("Cast", [out], ["cast"], to=elem))
        out = "cast"
    return _save(path, nodes, [_input("input", [1, 3, SIDE, SIDE])],
                 [_output(out, [1, 1, size, size], elem or TensorProto.FLOAT)], inits)


def scores(path, values):
    """Matte model that ignores its input and answers the given 1024x1024 scores."""
    values = np.asarray(values, dtype=np.float32).reshape(1, 1, SIDE, SIDE)
    return _save(path, [helper.make_node("Identity", ["s"], ["y"])],
                 [_input("input", [1, 3, SIDE, SIDE])], [_output("y", [1, 1, SIDE, SIDE])],
                 [_const("s", values)])


def normalised(picture):
    """The input tensor a picture (1024*1024*4 bytes) must become, as float32."""
    rgb = np.frombuffer(picture, dtype=np.uint8).reshape(-1, 4)[:, :3]
    planes = rgb.T.astype(np.float32) / np.float32(255.0)
    return (planes - MEAN[:, None]) / SPREAD[:, None]


def exactness(path, expected):
    """Matte model whose first plane scores 0 where the input equals expected in all
    three channels bit for bit and at least 1e23 elsewhere; a second plane of -1e30
    follows, so an output of 2x1024x1024 elements is read from its first plane only."""
    e = np.asarray(expected, dtype=np.float32).reshape(1, 3, SIDE, SIDE)
    nodes = [
        helper.make_node("Sub", ["input", "e"], ["d"]),
        helper.make_node("Abs", ["d"], ["a"]),
        helper.make_node("ReduceMax", ["a"], ["m"], axes=[1], keepdims=1),
        helper.make_node("Mul", ["m", "big"], ["first"]),
        helper.make_node("Add", ["m", "one"], ["m1"]),
        helper.make_node("Mul", ["m1", "minus_big"], ["second"]),
        helper.make_node("Concat", ["first", "second"], ["y"], axis=1),
    ]
    inits = [_const("e", e), _const("big", np.float32(1e30)), _const("one", np.float32(1.0)),
             _const("minus_big", np.float32(-1e30))]
    return _save(path, nodes, [_input("input", [1, 3, SIDE, SIDE])],
                 [_output("y", [1, 2, SIDE, SIDE])], inits)


def mask_bounds(scores_f32):
    """The lowest and highest mask bytes for float32 scores when the exponential
    is the correctly rounded one or a neighbour of it (a float32 exponential
    may be off by one unit in the last place), with ties to even; and where the
    correctly rounded one gives an exact tie (a byte and a half)."""
    x = np.asarray(scores_f32, dtype=np.float32)
    with np.errstate(over="ignore", invalid="ignore"):
        e = np.exp(-x.astype(np.float64)).astype(np.float32)
        values = []
        for ee in (np.nextafter(e, np.float32(-np.inf)), e, np.nextafter(e, np.float32(np.inf))):
            v = (np.float32(1.0) / (np.float32(1.0) + ee)) * np.float32(255.0)
            values.append(np.rint(np.nan_to_num(v, nan=0.0)))
        v = (np.float32(1.0) / (np.float32(1.0) + e)) * np.float32(255.0)
    tie = (v - np.floor(v)) == np.float32(0.5)
    return np.minimum.reduce(values), np.maximum.reduce(values), tie
