"""mv.backward_steps: a pass followed on a copy of the graph, checked against the real passes.

Random graphs mix the engine's operations with nodes of any number of edges and any local
derivatives (`custom_node`), nodes that are consumed twice by one operation, leaves that already
hold gradients, and side consumers: nodes built on the graph but not below the start. The steps
must leave the graph untouched, and their last gradients must be, bit for bit, those that
`mv.backward` and `Var.backward` then leave. Which nodes the module's own pass never expands is
checked against the rule as the documentation states it, computed here from the graph alone.
"""

import math
import struct

import morvane as mv
import pytest
from graphs import side_consumer
from hypothesis import given, settings
from hypothesis import strategies as st
from morvane import _native

FLOATS = st.floats(-4.0, 4.0, allow_nan=False, allow_infinity=False) | st.sampled_from(
    [0.0, -0.0, 1e-300, 3.0e200, 0.1, 1 / 3, 1.0, -1.0, 2.0**-53]
)
TINY = 2.0**-53  # 1 + TINY rounds back to 1, so the order of additions shows in the bits


@st.composite
def programs(draw):
    """A list of nodes: leaves first, then operations on earlier nodes."""
    leaves = [(draw(FLOATS), draw(FLOATS)) for _ in range(draw(st.integers(1, 4)))]
    ops = []
    for k in range(draw(st.integers(1, 30))):
        count = len(leaves) + k
        kind = draw(st.sampled_from(["add", "mul", "tanh", "custom", "custom"]))
        arity = {"add": 2, "mul": 2, "tanh": 1}.get(kind) or draw(st.integers(1, 4))
        # Often one of a few nodes: many consumers, whose order of arrival shows in the bits.
        node = st.integers(0, count - 1) | st.integers(max(0, count - 3), count - 1)
        operands = [draw(node | st.integers(0, min(2, count - 1))) for _ in range(arity)]
        locals_ = [draw(FLOATS) for _ in range(arity)]
        ops.append((kind, operands, locals_, draw(FLOATS)))
    start = draw(st.integers(len(leaves), len(leaves) + len(ops) - 1))
    return leaves, ops, start


def build(program):
    leaves, ops, start = program
    nodes = []
    for value, grad in leaves:
        v = mv.Var(value)
        v.grad = grad
        nodes.append(v)
    for kind, operands, locals_, value in ops:
        a = [nodes[i] for i in operands]
        if kind == "add":
            nodes.append(a[0] + a[1])
        elif kind == "mul":
            nodes.append(a[0] * a[1])
        elif kind == "tanh":
            nodes.append(a[0].tanh())
        else:
            nodes.append(_native.custom_node(value, list(zip(a, locals_, strict=True))))
    return nodes, nodes[start]  # every node stays alive: those not below start consume it


def bits(values):
    return [struct.pack("<d", v) for v in values]


def snapshot(output):
    g = mv.graph(output)
    return [tuple(bits([n.value, n.grad])) + (n.pending,) for n in g.nodes], g.edges


def unexpanded_by_rule(g):
    """Nodes below the start that `start.backward()` leaves unexpanded, by the rule: a node
    waits for every consumer ever recorded, so it is stuck when one lies outside the graph
    (more pending than edges into it here) or is itself stuck."""
    inside = [0] * len(g.nodes)
    for e in g.edges:
        inside[e.parent] += 1
    stuck = [False] * len(g.nodes)
    changed = True
    while changed:
        changed = False
        for i in range(1, len(g.nodes)):
            if stuck[i]:
                continue
            if g.nodes[i].pending > inside[i] or any(
                stuck[e.child] for e in g.edges if e.parent == i
            ):
                stuck[i] = changed = True
    return {i for i, s in enumerate(stuck) if s}


@settings(max_examples=200, deadline=None)
@given(programs(), FLOATS)
def test_the_last_step_has_the_gradients_of_mv_backward(program, seed):
    _, output = keep = build(program)
    before = snapshot(output)
    steps = mv.backward_steps(output, seed)
    assert snapshot(output) == before, "following the pass changed the graph"
    assert not steps.never_expanded
    mv.backward(output, seed)
    assert bits(steps.grads) == bits(n.grad for n in mv.graph(output).nodes)
    assert keep


@settings(max_examples=200, deadline=None)
@given(programs(), FLOATS)
def test_the_last_step_has_the_gradients_of_the_modules_own_pass(program, seed):
    _, output = keep = build(program)
    before = snapshot(output)
    steps = mv.backward_steps(output, seed, mode="Var.backward")
    assert snapshot(output) == before
    g = steps.graph
    stuck = unexpanded_by_rule(g)
    assert set(steps.never_expanded) == {i for i in stuck if g.nodes[i].op != "leaf"}
    assert len(stuck) == mv.blocked_nodes(output).unexpanded
    expanded = [step.node for step in steps]
    assert len(set(expanded)) == len(expanded)  # each node once
    output.grad = seed
    output.backward()
    assert bits(steps.grads) == bits(n.grad for n in mv.graph(output).nodes)
    assert keep


def order_shows(mode):
    """start feeds p, q and r, which add -1, TINY and TINY into x (grad 1): x ends at 2 TINY,
    TINY or 0 as p comes first, second or last, so only the engine's own order gives its bits.
    With a side consumer on each, mv.backward expands p, q and r in its second part."""
    x = mv.Var(0.5)
    x.grad = 1.0
    p, q, r = (_native.custom_node(1.0, [(x, local)]) for local in (-1.0, TINY, TINY))
    start = _native.custom_node(1.0, [(p, 1.0), (q, 1.0), (r, 1.0)])
    side = [v * 2.0 for v in (p, q, r)] if mode == "mv.backward" else []
    return start, x, [p, q, r, side]


@pytest.mark.parametrize("mode", ["mv.backward", "Var.backward"])
def test_the_steps_take_the_engines_order(mode):
    start, x, keep = order_shows(mode)
    steps = mv.backward_steps(start, mode=mode)
    if mode == "mv.backward":
        mv.backward(start)
    else:
        start.grad = 1.0
        start.backward()
    assert x.grad in (0.0, TINY, 2 * TINY)
    assert bits(steps.grads) == bits(n.grad for n in mv.graph(start).nodes)
    assert keep


def neuron():
    x1, x2 = mv.Var(2.0), mv.Var(0.0)
    w1, w2 = mv.Var(-3.0), mv.Var(1.0)
    b = mv.Var(6.8813735870195432)
    n = x1 * w1 + x2 * w2 + b
    o = n.tanh()
    return o, {"x1": x1, "x2": x2, "w1": w1, "w2": w2, "b": b, "n": n, "o": o}


def test_each_step_passes_the_chain_rule_on_in_order():
    o, names = neuron()
    steps = mv.backward_steps(o, names=names)
    labels = [steps.label(step.node) for step in steps]
    assert labels[0] == "o" and len(labels) == 5  # tanh, two sums, two products
    first = steps[0]
    assert [steps.label(c.parent) for c in first.contributions] == ["n"]
    (c,) = first.contributions
    assert c.local_grad == 1 - o.val**2 and c.added == c.local_grad and c.pending == 0
    # A product sends each operand the other's value times the gradient above it.
    for step in steps:
        if steps.graph.nodes[step.node].op == "multiply":
            x, w = step.contributions
            assert math.isclose(x.added, step.grad * steps.graph.nodes[w.parent].value)
    assert str(steps).splitlines()[0].startswith("step 1: expand o: n += ")
    assert math.isclose(steps.grads[_index(steps, "x1")], -1.5)
    assert steps.grads_after(0)[0] == 1.0 and steps.grads_after(0)[1:] == [0.0] * 9


def _index(steps, name):
    return next(i for i, n in steps.graph.names.items() if n == name)


def test_a_side_consumer_shows_as_a_node_that_never_expands():
    loss, names = side_consumer()
    stuck = mv.backward_steps(loss, mode="Var.backward", names=names)
    never = [stuck.label(i) for i in stuck.never_expanded]
    assert never[0] == "h" and len(never) == 2  # h, and the product below it
    h = _index(stuck, "h")
    assert stuck.pending_after(len(stuck))[h] == 1  # still waiting for `logged`
    assert stuck.grads[_index(stuck, "w")] == 0.0
    assert "never expanded (each still waits for a consumer): h, node" in str(stuck)
    full = mv.backward_steps(loss, names=names)
    assert [full.label(s.node) for s in full][-2:] == ["h", f"node {h + 1} (multiply)"]
    assert full.pending_after(len(full))[h] == 0  # mv.backward counts the graph's consumers
    assert full.grads[_index(full, "w")] != 0.0


def test_a_graph_already_passed_through_is_refused_as_mv_backward_refuses_it():
    o, _ = neuron()
    mv.backward(o)
    before = snapshot(o)
    with pytest.raises(RuntimeError, match="already back-propagated"):
        mv.backward_steps(o)
    assert snapshot(o) == before
    again = mv.backward_steps(o, mode="Var.backward")  # the module's pass runs again: follow it
    o.backward()
    assert bits(again.grads) == bits(n.grad for n in mv.graph(o).nodes)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda o: mv.backward_steps(mv.Matrix(1, 1)), TypeError),
        (lambda o: mv.backward_steps(o, mode="backward"), ValueError),
        (lambda o: mv.backward_steps(o, max_nodes=3), ValueError),
    ],
)
def test_misuse_is_refused(call, error):
    o, _ = neuron()
    with pytest.raises(error):
        call(o)
