"""morvane.graph: the recorded graph read back as data.

The record must be enough to compute the graph again: an evaluator written here from the
operations' names and constants alone reproduces every node's value, and central differences of
that evaluator reproduce every recorded local derivative.
"""

import math

import morvane as mv
import numpy as np
import pytest

FUNCTIONS = {
    "sin": math.sin,
    "cos": math.cos,
    "tan": math.tan,
    "sec": lambda x: 1 / math.cos(x),
    "csc": lambda x: 1 / math.sin(x),
    "cot": lambda x: 1 / math.tan(x),
    "log": math.log,
    "exp": math.exp,
    "abs": abs,
    "relu": lambda x: max(x, 0.0),
    "tanh": math.tanh,
    "sigmoid": lambda x: 1 / (1 + math.exp(-x)),
    "silu": lambda x: x / (1 + math.exp(-x)),
}
# The package's functions, which are not methods of Var.
PACKAGE_FUNCTIONS = {
    "sqrt": math.sqrt,
    "log1p": math.log1p,
    "expm1": math.expm1,
    "softplus": lambda x: math.log(1 + math.exp(x)),
}


def apply(op, constant, operands):
    """One node's value from its operation, its constant and its operands' values."""
    if op in FUNCTIONS | PACKAGE_FUNCTIONS:
        return (FUNCTIONS | PACKAGE_FUNCTIONS)[op](*operands)
    if op == "leakyRelu":
        return operands[0] if operands[0] > 0 else constant * operands[0]
    if op == "elu":
        return operands[0] if operands[0] > 0 else constant * (math.exp(operands[0]) - 1)
    if op in ("pow", "power") and constant is not None:
        return operands[0] ** constant
    if constant is not None:
        operands = [*operands, constant]
    a, b = operands
    return {"add": a + b, "subtract": a - b, "multiply": a * b, "divide": a / b, "power": a**b}[op]


def evaluate(graph, node, values):
    """A node's value from the leaves' values, by the recorded operations only."""
    record = graph.nodes[node]
    if record.op == "leaf":
        return values[node]
    operands = [evaluate(graph, edge.parent, values) for edge in graph.parents(node)]
    return apply(record.op, record.constant, operands)


EXPRESSIONS = {
    "neuron": lambda x, y: (x * -3.0 + y * 1.0 + 6.8813735870195432).tanh(),
    "reversed operands": lambda x, y: (2.0 - x) / (3.0 / y) + (-x),
    "constants": lambda x, y: (x + 1.5) * 4.0 - y / 4.0 - (y - 0.25),
    "powers": lambda x, y: x**3 + y ** (-2) + (x * y) ** 0,
    "with alpha": lambda x, y: (x - 2.0).leakyRelu(0.2) + (y - 3.0).elu(0.7) + x.elu(),
    **{name: (lambda x, y, name=name: getattr(x * 0.4 + y * 0.3, name)()) for name in FUNCTIONS},
    "real powers": lambda x, y: mv.power(x, 2.5) + mv.power(x, y) * mv.power(3.0, y - 1.0),
    **{
        name: (lambda x, y, name=name: getattr(mv, name)(x * 0.4 + y * 0.3))
        for name in PACKAGE_FUNCTIONS
    },
}


@pytest.mark.parametrize("expression", EXPRESSIONS.values(), ids=EXPRESSIONS)
def test_the_record_computes_the_graph_again(expression):
    x, y = mv.Var(0.7), mv.Var(1.3)
    out = expression(x, y)
    mv.backward(out)
    graph = mv.graph(out)
    assert graph.complete and graph.starts == 1
    leaves = {i: n.value for i, n in enumerate(graph.nodes) if n.op == "leaf"}
    for i, node in enumerate(graph.nodes):
        assert evaluate(graph, i, leaves) == pytest.approx(node.value, rel=1e-12, abs=1e-15)
        assert node.parents == len(graph.parents(i)) and node.pending == 0
    # Each recorded local derivative is the slope of its node's operation in that operand.
    for edge in graph.edges:
        child = graph.nodes[edge.child]
        operands = [graph.nodes[e.parent].value for e in graph.parents(edge.child)]
        k = [e.parent for e in graph.parents(edge.child)].index(edge.parent)
        h = 1e-6 * max(1.0, abs(operands[k]))

        def at(shift, operands=operands, k=k, child=child, h=h):
            moved = list(operands)
            moved[k] += shift * h
            return apply(child.op, child.constant, moved)

        slope = (at(1) - at(-1)) / (2 * h)
        assert edge.local_grad == pytest.approx(slope, rel=1e-6, abs=1e-8), (child.op, k)
    # The leaves' gradients are those backward gave the Vars.
    leaf_grads = [n.grad for n in graph.nodes if n.op == "leaf" and n.value in (0.7, 1.3)]
    assert sorted(leaf_grads) == sorted([x.grad, y.grad])


def test_operations_and_constants_as_written():
    x = mv.Var(3.0)
    graph = mv.graph((2.0 - x) * 5.0)
    assert [(n.op, n.constant) for n in graph.nodes] == [
        ("multiply", 5.0),
        ("subtract", None),  # 2 - x records the 2 as a leaf, before x
        ("leaf", None),
        ("leaf", None),
    ]
    assert [n.value for n in graph.nodes[2:]] == [2.0, 3.0]
    assert [(e.child, e.parent, e.local_grad) for e in graph.edges] == [
        (0, 1, 5.0),
        (1, 2, 1.0),
        (1, 3, -1.0),
    ]


def test_pending_counts_every_consumer_and_a_pass_consumes_them():
    x = mv.Var(0.5)
    y = x * x + 1.0
    x.sin()  # a consumer outside the graph below y
    assert [n.pending for n in mv.graph(y).nodes] == [0, 1, 3]
    y.grad = 1.0
    y.backward()
    assert [n.pending for n in mv.graph(y).nodes] == [0, 0, 1]


def test_a_matrix_starts_from_each_element_once():
    shared = mv.Var(1.0)
    m = mv.Matrix(2, 2)
    m[0, 0] = shared
    m[1, 1] = shared
    m[0, 1] = shared * 2.0
    graph = mv.graph(m)
    assert graph.starts == 3 and graph.node_count == 3
    assert [n.op for n in graph.nodes] == ["leaf", "multiply", "leaf"]
    assert graph.edges == [mv.GraphEdge(1, 0, 2.0)]


def test_a_reset_node_is_a_leaf_again():
    x = mv.Var(2.0)
    y = x.exp()
    y.resetGradAndParents()
    assert mv.graph(y).nodes == [mv.GraphNode(math.exp(2.0), 0.0, "leaf", None, 0, 0)]


def test_a_long_chain_is_returned_in_part_and_counted_whole():
    x = mv.Var(1.0)
    y = x
    for _ in range(300_000):
        y = y + 1.0
    part = mv.graph(y, max_nodes=4)
    assert part.node_count == 300_001 and not part.complete
    assert [n.value for n in part.nodes] == [300_001.0, 300_000.0, 299_999.0, 299_998.0]
    assert [(e.child, e.parent) for e in part.edges] == [(0, 1), (1, 2), (2, 3)]
    assert part.nodes[3].parents == 1  # its edge leads beyond the limit
    whole = mv.graph(y, max_nodes=10**6)
    assert whole.complete and whole.nodes[-1].value == 1.0 and len(whole.edges) == 300_000
    assert mv.graph(y, max_nodes=0).nodes == []


@pytest.mark.parametrize(
    "start, max_nodes, error",
    [
        (1.0, 10, TypeError),
        ([mv.Var(1.0)], 10, TypeError),
        (mv.Var(1.0), -1, ValueError),
        (mv.Var(1.0), 2.5, ValueError),
        (mv.Var(1.0), True, ValueError),
    ],
)
def test_bad_arguments(start, max_nodes, error):
    with pytest.raises(error):
        mv.graph(start, max_nodes)


def test_names_reach_the_graph_and_old_positional_graphs_still_build():
    a, b = mv.Var(1.5), mv.Var(-2.0)
    m = mv.to_matrix([[4.0, 5.0]])
    out = a * b + m[0, 1]
    g = mv.graph(out, names={"a": a, "b": b, "m": m, "note": "ignored", 3: a})
    assert {g.names[i]: g.nodes[i].value for i in g.names} == {"a": 1.5, "b": -2.0, "m[0, 1]": 5.0}
    assert g.parameters == frozenset() and mv.graph(out).names == {}
    old = mv.Graph(g.nodes, g.edges, g.starts, g.node_count)  # as code written before names does
    assert old.names == {} and old.functions == {} and old.complete


def test_a_layer_listed_twice_is_named_at_its_first_position():
    shared = mv.Linear(2, 2)
    net = mv.NeuralNetwork([shared, mv.Tanh(), shared])
    out = net.forward(mv.to_matrix([[1.0, 2.0]]))
    g = mv.graph(out, network=net)
    assert sorted(g.names.values()) == sorted(
        f"0.{kind}[{', '.join(map(str, index))}]"
        for kind, array in (("weight", np.zeros((2, 2))), ("bias", np.zeros(2)))
        for index, _ in np.ndenumerate(array)
    )
    assert g.parameters == frozenset(g.names)


def test_function_names_follow_their_nodes_when_addresses_are_given_again():
    def make(name):
        def f(x):
            return 2 * x, (2.0,)

        f.__qualname__ = name
        return mv.scalar_function(f)

    functions = [make("double"), make("twice"), make("times_two")]
    seen, a = [], mv.Var(1.0)
    for k in range(60):
        node = functions[k % 3](a) if k % 4 else a.tanh()  # custom nodes and others in turn
        g = mv.graph(node, max_nodes=1)
        expected = {0: functions[k % 3].__qualname__} if k % 4 else {}
        assert g.functions == expected and g.nodes[0].op == ("custom" if k % 4 else "tanh")
        seen.append(g.addresses[0])
        del node, g  # the node is freed: its address may be given to the next one
    # Addresses were indeed given again: from the pool's free list at once. Without the pool (the
    # sanitizer build) freed nodes go back to the heap, whose quarantine holds them much longer.
    if mv.pool_memory().mapped:
        assert len(set(seen)) < len(seen) / 2
