"""Derives the background model that glimsel-matte runs from the shipped one.

  matte_scores.py SOURCE OUT

glimsel-matte applies the logistic function to the model's first output. The
shipped model already ends in a Sigmoid node (followed by a Cast back to
float), so its bytes would all land at 128 or above. This drops that Sigmoid:
the first output keeps its name, type and shape but carries the scores that
went into it. SOURCE is only read.
Exit status 1 with one line on standard error when the graph does not end so.
"""
import sys

import onnx


def fail(message):
    sys.exit("setup: " + message)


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
    onnx.save(model, argv[2])


if __name__ == "__main__":
    main(sys.argv)
