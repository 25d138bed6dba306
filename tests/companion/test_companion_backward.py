"""morvane.backward: every node below the start is reached, whatever else consumes it.

The engine's own pass is the reference where it is complete (bit for bit); where a side consumer
blocks it, the reference is the same function without that consumer and central differences.
"""

import morvane as mv
import numpy as np
import pytest

LOSSES = [
    mv.MSELoss,
    mv.MAELoss,
    mv.BCELoss,
    mv.CrossEntropyLoss,
    mv.CrossEntropyLossWithLogits,
]
X = np.random.default_rng(0).normal(size=(6, 3))
CLASSES = np.array([[0], [2], [1], [1], [0], [2]], dtype=float)


def network(loss):
    # Probabilities for the losses that take them, logits for the one that takes logits.
    tail = [mv.Sigmoid()] if loss in (mv.BCELoss, mv.MSELoss, mv.MAELoss) else [mv.Softmax()]
    if loss is mv.CrossEntropyLossWithLogits:
        tail = []
    net = mv.NeuralNetwork([mv.Linear(3, 5), mv.Tanh(), mv.Linear(5, 3), *tail])
    mv.seed_weights(net, seed=1)
    return net


def labels(loss):
    if loss in (mv.CrossEntropyLoss, mv.CrossEntropyLossWithLogits):
        return CLASSES
    return np.eye(3)[CLASSES[:, 0].astype(int)]


def weight_grads(net):
    return [
        mv.to_numpy(m, grad=True)
        for layer in net.layers
        if isinstance(layer, mv.Linear)
        for m in (layer.W, layer.b)
    ]


def bits(arrays):
    return [a.view(np.int64).tolist() for a in arrays]


def forward_loss(net, loss, log_softmax=False):
    out = net.forward(mv.to_matrix(X))
    if log_softmax:
        out.softmax()  # computed for a log line and dropped: a consumer outside the loss's graph
    return loss(mv.to_matrix(labels(loss)), out)


@pytest.mark.parametrize("loss", LOSSES)
def test_same_bits_as_the_engine_where_its_pass_is_complete(loss):
    engine_net, safe_net = network(loss), network(loss)
    engine_loss = forward_loss(engine_net, loss)
    engine_loss.grad = 1.0
    engine_loss.backward()
    safe_loss = forward_loss(safe_net, loss)
    assert not mv.blocked_nodes(safe_loss)
    mv.backward(safe_loss)
    assert safe_loss.grad == 1.0
    assert bits(weight_grads(safe_net)) == bits(weight_grads(engine_net))
    # The counts are left as the engine leaves them: three more steps, the engine's pass on one
    # network and the safe pass on the other, end in the same weights.
    for net, step in [(engine_net, "engine"), (safe_net, "safe")]:
        opt = mv.SGDOptimizer(0.1, net, momentum=0.9)
        for _ in range(3):
            opt.optimize()
            opt.resetGrad()
            out = forward_loss(net, loss)
            if step == "engine":
                out.grad = 1.0
                out.backward()
            else:
                mv.backward(out)
    assert bits(mv.state_dict(safe_net).values()) == bits(mv.state_dict(engine_net).values())


@pytest.mark.parametrize("loss", LOSSES)
def test_a_softmax_for_logging_no_longer_blocks_the_gradients(loss):
    blocked_net, reference_net = network(loss), network(loss)
    blocked = forward_loss(blocked_net, loss, log_softmax=True)
    report = mv.blocked_nodes(blocked)
    assert report.count > 0 and report.unexpanded > report.count
    mv.backward(blocked)
    reference = forward_loss(reference_net, loss)
    reference.grad = 1.0
    reference.backward()
    grads = weight_grads(blocked_net)
    assert all(np.any(g != 0.0) for g in grads)
    # The same gradients as the graph without the side consumer, summed in another order.
    for got, want in zip(grads, weight_grads(reference_net), strict=True):
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15)


def test_the_engine_pass_that_a_softmax_blocks_leaves_zeros():
    # What users met: the reason the safe pass exists.
    net = network(mv.CrossEntropyLossWithLogits)
    loss = forward_loss(net, mv.CrossEntropyLossWithLogits, log_softmax=True)
    loss.grad = 1.0
    loss.backward()
    assert all(np.all(g == 0.0) for g in weight_grads(net))


def with_side_consumers(a, b):
    s = a * b
    s.sin()  # discarded
    t = (s + a).exp()
    t.log()  # discarded
    return (t * s - b.cos()).tanh()


def test_gradients_through_side_consumers_match_finite_differences():
    assert mv.gradcheck(with_side_consumers, [0.3, -0.7], atol=1e-8, rtol=1e-7)


def test_a_matrix_function_with_side_consumers_matches_finite_differences():
    def f(w, x):
        h = (x @ w).tanh()
        h.softmax()  # discarded
        return mv.MSELoss(mv.Matrix(2, 2), h)

    w = np.array([[0.2, -0.4], [0.7, 0.1]])
    x = np.array([[1.0, 2.0], [-0.5, 0.3]])
    assert mv.gradcheck(f, [w, x], atol=1e-8, rtol=1e-7)


def test_starts_from_one_unless_told_otherwise():
    x = mv.Var(3.0)
    y = x * x
    mv.backward(y)
    assert (y.grad, x.grad) == (1.0, 6.0)
    z = mv.Var(2.0)
    mv.backward(z * 5.0, grad=-2.0)
    assert z.grad == -10.0


def test_a_second_pass_over_the_same_graph_is_refused_and_changes_nothing():
    x = mv.Var(1.5)
    a = x * 2.0
    y = a * 3.0
    mv.backward(y)
    assert (y.grad, a.grad, x.grad) == (1.0, 3.0, 6.0)
    with pytest.raises(RuntimeError, match="already back-propagated"):
        mv.backward(y, grad=5.0)
    assert (y.grad, a.grad, x.grad) == (1.0, 3.0, 6.0)
    assert mv.blocked_nodes(y).consumed == 2
    # After the engine's own pass too, whose second pass gave the partial sums 6, 6, 6.
    fresh = mv.Var(1.5)
    out = (fresh * 2.0) * 3.0
    out.grad = 1.0
    out.backward()
    with pytest.raises(RuntimeError):
        mv.backward(out)


def test_a_node_reset_under_its_consumer_and_passed_through_is_refused():
    # Found by the state machine: x is reset while y still consumes it, and the engine's pass
    # then takes its count below 0; a pass from above y must still see that.
    x = mv.Var(0.0)
    y = x**0
    x.resetGradAndParents()
    y.grad = 1.0
    y.backward()
    z = y**0
    with pytest.raises(RuntimeError, match="already back-propagated"):
        mv.backward(z)


def seen(*vs):
    """Each Var's gradient and pending count."""
    return [(v.grad, mv.graph(v, 1).nodes[0].pending) for v in vs]


def side_graph(outside):
    """x = a*2 and t = sin(x); `outside` consumers that t does not reach: x + 1, then exp(a)."""
    a = mv.Var(0.5)
    x = a * 2.0
    t = x.sin()
    kept = [x + 1.0, a.exp()][:outside]
    return a, x, t, kept


@pytest.mark.parametrize("outside", [1, 2])
def test_a_second_pass_is_refused_before_anything_changes_whatever_else_consumes_the_graph(
    outside,
):
    a, x, t, kept = side_graph(outside)
    mv.backward(t)
    before = seen(a, x, t, *kept)
    with pytest.raises(RuntimeError, match="already back-propagated"):
        mv.backward(t)
    assert seen(a, x, t, *kept) == before


# Starts, made after the pass from t, of passes that reach a node that pass expanded.
def from_x(a, x, t, kept):
    return x  # x's own edges were traversed


def from_a_new_consumer(a, x, t, kept):
    return t * 3.0  # recorded onto t after its pass


def from_an_outside_consumer(a, x, t, kept):
    return kept[0]  # x + 1 reaches x


def after_the_engine_pass(a, x, t, kept):
    y = x.cos()
    y.grad = 1.0
    y.backward()  # the module's own pass: y is expanded, x stays blocked by x + 1
    return y * 1.0


@pytest.mark.parametrize(
    "second", [from_x, from_a_new_consumer, from_an_outside_consumer, after_the_engine_pass]
)
def test_every_pass_that_reaches_an_expanded_node_is_refused_before_it_changes_anything(second):
    a, x, t, kept = side_graph(2)
    mv.backward(t)
    start = second(a, x, t, kept)
    before = seen(a, x, t, start, *kept)
    with pytest.raises(RuntimeError, match="already back-propagated"):
        mv.backward(start)
    assert seen(a, x, t, start, *kept) == before


def test_leaves_and_reset_nodes_never_count_as_passed_through():
    # A weight reused by the next step, and a node made a leaf again, are not second passes.
    w = mv.Var(2.0)
    mv.backward(w * 3.0)
    mv.backward(w * 5.0)
    assert w.grad == 8.0
    a, x, t, kept = side_graph(2)
    mv.backward(t)
    x.resetGradAndParents()
    mv.backward(x * 4.0)
    assert x.grad == 4.0
    # Reset under its consumer: y's pass still reaches the leaf x.
    y = x * 3.0
    x.resetGradAndParents()
    mv.backward(y)
    assert x.grad == 3.0


def test_two_losses_sharing_a_leaf_each_pass_once():
    x = mv.Var(1.0)
    first, second = x * 2.0, x * 3.0
    assert mv.blocked_nodes(first).count == 1
    mv.backward(first)
    mv.backward(second)
    assert x.grad == 5.0


def test_the_report_names_the_blocking_nodes_nearest_first():
    x = mv.Var(0.5)
    near = x * 2.0
    far = x + 1.0
    out = (near * 3.0) + far
    near.sin()
    far.cos()
    report = mv.blocked_nodes(out, limit=1)
    assert report.count == 2 and report.unexpanded == 3
    assert len(report.nodes) == 1 and report.nodes[0].val in (1.0, 1.5)
    assert "2 node(s)" in str(report) and "morvane.backward" in str(report)
    with pytest.raises(ValueError):
        mv.blocked_nodes(out, limit=-1)


def test_deep_and_wide_graphs_without_recursion():
    x = mv.Var(1.0)
    total = x
    for _ in range(200_000):
        total = total + x
    total.sin()  # blocks the engine's pass at the top of the chain
    mv.backward(total)
    assert x.grad == 200_001.0


@pytest.mark.parametrize("bad", [1.0, None, mv.Matrix(1, 1)])
def test_only_a_var_can_start(bad):
    with pytest.raises(TypeError):
        mv.backward(bad)
