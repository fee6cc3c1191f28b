"""Derives the background model that glimsel-matte runs from the shipped one.

  matte_scores.py SOURCE OUT

glimsel-matte normalises each colour byte v as (v/255 - mean)/spread with the
usual photo means and spreads; the shipped model was trained on v/255 - 0.5.
The derived model therefore begins with a Mul and an Add per channel that turn
the first into the second (x * spread + mean - 0.5, in float32).

glimsel-matte applies the logistic function to the model's first output. The
shipped model already ends in a Sigmoid node (followed by a Cast back to
float), so its bytes would all land at 128 or above. This drops that Sigmoid:
the first output keeps its name, type and shape but carries the scores that
went into it. SOURCE is only read.

glimsel-matte fetches only the first output, but the runtime runs the nodes
of every output of the graph: the derived model keeps the first output alone,
with the nodes and constants it needs (for the shipped model this drops the
side outputs: some 80 MB less memory at the peak of a run, and faster).
Exit status 1 with one line on standard error when the graph does not take
glimsel-matte's tensor or does not end so.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# What glimsel-matte feeds: float32 planes of red, green and blue.
SHAPE = [1, 3, 1024, 1024]
MEAN = np.array([0.485, 0.456, 0.406], dtype=np.float32)
SPREAD = np.array([0.229, 0.224, 0.225], dtype=np.float32)
CENTRE = np.float32(0.5)
# How far (in units in the last place) the step's constants may move from
# spread and mean - 0.5 so that bytes 0 and 255 come out exact.
NUDGE = 8


def fail(message):
    sys.exit("setup: " + message)


def taken(v):
    """glimsel-matte's tensor values for the bytes v, as it computes them."""
    return ((v / np.float32(255.0))[None, :] - MEAN[:, None]) / SPREAD[:, None]


def wanted(v):
    return v / np.float32(255.0) - CENTRE


def nudged(value, steps):
    bits = np.asarray(value, dtype=np.float32).view(np.int32) + np.int32(steps)
    return bits.view(np.float32)


def fit_channel(x, want, spread, shift):
    """Of the float32 factors and offsets within NUDGE units in the last place
    of spread and shift that give bytes 0 and 255 exactly, the pair with the
    fewest other bytes off, then the nearest; None when there is none."""
    best = None
    for i in range(-NUDGE, NUDGE + 1):
        product = x * nudged(spread, i)
        for j in range(-NUDGE, NUDGE + 1):
            y = product + nudged(shift, j)
            if y[0] != want[0] or y[255] != want[255]:
                continue
            rank = (int(np.count_nonzero(y != want)), abs(i) + abs(j), i, j)
            if best is None or rank < best:
                best = rank
    if best is None:
        return None
    return nudged(spread, best[2]), nudged(shift, best[3])


def step_constants():
    """The Mul and Add constants, shape [1,3,1,1] each."""
    v = np.arange(256, dtype=np.float32)
    x, want = taken(v), wanted(v)
    factors, offsets = [], []
    for k in range(3):
        fitted = fit_channel(x[k], want, SPREAD[k], MEAN[k] - CENTRE)
        if fitted is None:
            fail(f"no float32 step turns channel {k} of glimsel-matte's tensor into the model's.")
        factors.append(fitted[0])
        offsets.append(fitted[1])
    shape = (1, 3, 1, 1)
    return (np.array(factors, dtype=np.float32).reshape(shape),
            np.array(offsets, dtype=np.float32).reshape(shape))


def dims_of(info):
    t = info.type.tensor_type
    if not t.HasField("shape"):
        return None
    return [d.dim_value if d.HasField("dim_value") else None for d in t.shape.dim]


def fresh_name(graph, base):
    used = {t for n in graph.node for t in list(n.input) + list(n.output)}
    used |= {i.name for i in graph.initializer} | {i.name for i in graph.input}
    name, n = base, 1
    while name in used:
        name, n = f"{base}_{n}", n + 1
    return name


def renormalise(model):
    """Puts the step in front of the graph's one input, in place; gives the
    name of the step's result."""
    graph = model.graph
    constants = {i.name for i in graph.initializer}
    inputs = [i for i in graph.input if i.name not in constants]
    if len(inputs) != 1:
        fail(f"the background model takes {len(inputs)} inputs, not the one tensor glimsel-matte gives.")
    info = inputs[0]
    if not info.type.HasField("tensor_type") or info.type.tensor_type.elem_type != TensorProto.FLOAT:
        fail(f"the background model's input '{info.name}' is not a float tensor.")
    dims = dims_of(info)
    if dims != SHAPE:
        shown = "unknown" if dims is None else "x".join("?" if d is None else str(d) for d in dims)
        fail(f"the background model's input '{info.name}' is {shown}, not 1x3x1024x1024.")
    if info.name in {o.name for o in graph.output}:
        fail(f"the background model gives its input '{info.name}' as an output.")
    factor, offset = step_constants()
    spread, shift, scaled, centred = (fresh_name(graph, f"{info.name}_{what}")
                                      for what in ("spread", "shift", "scaled", "centred"))
    graph.initializer.extend([numpy_helper.from_array(factor, spread), numpy_helper.from_array(offset, shift)])
    for n in graph.node:
        for i, t in enumerate(n.input):
            if t == info.name:
                n.input[i] = centred
    graph.node.insert(0, helper.make_node("Add", [scaled, shift], [centred], name=centred))
    graph.node.insert(0, helper.make_node("Mul", [info.name, spread], [scaled], name=scaled))
    return centred


def derive(model):
    """Removes the Sigmoid that makes the first output, in place. Casts may
    follow it (a half-precision model casts its answer to float)."""
    graph = model.graph
    if not graph.output:
        fail("the background model has no output.")
    name = graph.output[0].name
    makers = {t: n for n in graph.node for t in n.output}
    readers = {}
    for n in graph.node:
        for t in n.input:
            readers.setdefault(t, []).append(n)
    if name in readers:
        fail(f"the background model uses its output '{name}' inside the graph.")
    outputs = {o.name for o in graph.output}
    t = name
    while True:
        node = makers.get(t)
        if node is None:
            fail(f"no node of the background model makes '{t}'.")
        if t != name and (len(readers[t]) != 1 or t in outputs):
            fail(f"the background model uses '{t}' for more than its output '{name}'.")
        if node.op_type == "Sigmoid" and node.domain in ("", "ai.onnx"):
            break
        if node.op_type != "Cast":
            fail(f"the background model's output '{name}' comes from a {node.op_type} node,"
                 " not from a Sigmoid; it is left as it is.")
        t = node.input[0]
    scores = node.input[0]
    if scores in outputs:
        fail(f"the background model also gives '{scores}' as an output.")
    if scores not in makers:
        fail(f"the Sigmoid of the background model reads '{scores}', which no node computes.")
    graph.node.remove(node)
    for info in [v for v in graph.value_info if v.name == t]:
        graph.value_info.remove(info)
    if t != name:
        reader = readers[t][0]
        reader.input[list(reader.input).index(t)] = scores
        return model
    # The Sigmoid made the output: its input takes the output's name.
    for n in graph.node:
        for i, u in enumerate(n.input):
            if u == scores:
                n.input[i] = name
        for i, u in enumerate(n.output):
            if u == scores:
                n.output[i] = name
    for info in [v for v in graph.value_info if v.name == scores]:
        graph.value_info.remove(info)
    return model


def reads(node):
    """The tensors a node reads, also from within its subgraphs."""
    names = list(node.input)
    for a in node.attribute:
        for g in ([a.g] if a.HasField("g") else []) + list(a.graphs):
            for n in g.node:
                names.extend(reads(n))
    return names


def first_output_only(model, step):
    """Drops every output but the first and what only the others need, in
    place. The tensor step and what makes it stay even where the first output
    does not read it (a model of fixed scores)."""
    graph = model.graph
    del graph.output[1:]
    makers = {t: n for n in graph.node for t in n.output if t}
    live, todo = set(), [graph.output[0].name, step]
    while todo:
        node = makers.get(todo.pop())
        if node is not None and id(node) not in live:
            live.add(id(node))
            todo.extend(reads(node))
    kept = [n for n in graph.node if id(n) in live]
    del graph.node[:]
    graph.node.extend(kept)
    used = {t for n in kept for t in reads(n)} | {graph.output[0].name}
    made = {t for n in kept for t in n.output}
    unused = {i.name for i in graph.initializer if i.name not in used}
    for field, drop in ((graph.initializer, unused), (graph.input, unused),
                        (graph.value_info, {v.name for v in graph.value_info if v.name not in made})):
        for item in [i for i in field if i.name in drop]:
            field.remove(item)
    return model


def main(argv):
    if len(argv) != 3:
        sys.exit("usage: matte_scores.py SOURCE OUT")
    try:
        model = onnx.load(argv[1])
    except Exception as e:  # onnx raises several kinds for unreadable files
        fail(f"could not read the background model {argv[1]}: {e}")
    # No checker: the shipped graph lists its nodes out of order, which
    # ONNX Runtime accepts and the checker does not.
    derive(model)
    first_output_only(model, renormalise(model))
    onnx.save(model, argv[2])


if __name__ == "__main__":
    main(sys.argv)
