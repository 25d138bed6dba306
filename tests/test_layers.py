"""Layer, Linear and the activation layers."""

import gc
import math
import struct

import pytest
from _morvane import (
    ELU,
    Layer,
    LeakyReLU,
    Linear,
    Matrix,
    NeuralNetwork,
    ReLU,
    Sigmoid,
    SiLU,
    Softmax,
    Tanh,
)
from helpers import from_rows, grads, linear_by_hand, values


def sigmoid(x):
    return 1.0 / (math.exp(-x) + 1.0)


def softmax_rows(rows):
    out = []
    for row in rows:
        top = max(row)
        exps = [math.exp(x - top) for x in row]
        total = 0.0
        for e in exps:
            total = total + e
        out.append([e / total for e in exps])
    return out


def elementwise(fn):
    return lambda rows: [[fn(x) for x in row] for row in rows]


# --- names, flags and shapes -------------------------------------------------------------------


@pytest.mark.parametrize(
    ("in_dim", "out_dim", "name"),
    [(3, 2, "Linear(3, 2)"), (784, 128, "Linear(784, 128)"), (1, 1, "Linear(1, 1)")],
)
def test_linear_name_flag_and_shapes(in_dim, out_dim, name):
    layer = Linear(in_dim, out_dim)
    assert isinstance(layer, Layer)
    assert layer.name == name
    assert layer.trainable is True
    assert (layer.W.rows, layer.W.cols) == (in_dim, out_dim)
    assert (layer.b.rows, layer.b.cols) == (1, out_dim)
    assert values(layer.b) == [[0.0] * out_dim]
    assert all(g == 0.0 for row in grads(layer.W) for g in row)


@pytest.mark.parametrize(
    ("layer", "name"),
    [
        (ReLU(), "ReLU()"),
        (Sigmoid(), "Sigmoid()"),
        (Tanh(), "Tanh()"),
        (SiLU(), "SiLU()"),
        (Softmax(), "Softmax()"),
        (LeakyReLU(0.01), "LeakyReLU(alpha=0.010000)"),
        (LeakyReLU(alpha=1e-7), "LeakyReLU(alpha=0.000000)"),
        (LeakyReLU(2), "LeakyReLU(alpha=2.000000)"),
        (ELU(1.0), "ELU(alpha=1.000000)"),
        (ELU(alpha=-0.5), "ELU(alpha=-0.500000)"),
        (ELU(1234.5678915), "ELU(alpha=1234.567892)"),
    ],
)
def test_activation_name_and_flag(layer, name):
    assert isinstance(layer, Layer)
    assert layer.name == name
    assert layer.trainable is False


@pytest.mark.parametrize(
    ("make", "args", "error"),
    [
        (Layer, (), TypeError),
        (LeakyReLU, (), TypeError),
        (ELU, (), TypeError),
        (ReLU, (1.0,), TypeError),
        (Softmax, (1,), TypeError),
        (LeakyReLU, ("0.1",), TypeError),
        (Linear, (2.0, 3), TypeError),
        (Linear, (2, 3, None), TypeError),
        (Linear, (2**31, 1), TypeError),
        (Linear, (-1, 2), ValueError),
        (Linear, (2, -1), ValueError),
    ],
)
def test_bad_constructor_arguments(make, args, error):
    with pytest.raises(error):
        make(*args)


@pytest.mark.parametrize(
    ("layer", "attr"),
    [
        (Linear(2, 3), "W"),
        (Linear(2, 3), "b"),
        (Linear(2, 3), "name"),
        (Linear(2, 3), "trainable"),
        (ReLU(), "name"),
        (ELU(1.0), "trainable"),
    ],
)
def test_properties_are_read_only(layer, attr):
    with pytest.raises(AttributeError):
        setattr(layer, attr, getattr(layer, attr))


@pytest.mark.parametrize("layer", [ReLU(), LeakyReLU(0.1), Sigmoid(), Tanh(), SiLU(), ELU(1.0)])
def test_activations_expose_no_training_methods(layer):
    assert not hasattr(layer, "optimizeWeights")
    assert not hasattr(layer, "resetGrad")
    with pytest.raises(AttributeError):
        layer.optimizeWeights(0.1)


# --- weight initialisation ---------------------------------------------------------------------


def weights_of(layer, tmp_path):
    """Every weight of `layer`, read in bulk from the weights file (after 12 bytes of headers)."""
    path = tmp_path / "init.bin"
    NeuralNetwork([layer]).saveWeights(str(path))
    count = layer.W.rows * layer.W.cols
    return struct.unpack_from(f"<{count}d", path.read_bytes(), 12)


@pytest.mark.parametrize(
    ("init", "in_dim", "out_dim", "fan"),
    [
        (None, 1000, 1000, 1000),
        ("he", 1000, 1000, 1000),
        ("he", 500, 2000, 500),
        ("Xavier", 1000, 1000, 1000),
        ("GLOROT", 1000, 1000, 1000),
        ("", 1000, 1000, 1000),
        ("anything", 2000, 500, 2000),
        ("xavier", 1000, 1000, 2000),
        ("glorot", 1000, 1000, 2000),
        ("glorot", 2000, 500, 2500),
    ],
)
def test_initial_weights_follow_the_scheme(init, in_dim, out_dim, fan, tmp_path):
    layer = Linear(in_dim, out_dim) if init is None else Linear(in_dim, out_dim, init)
    w = weights_of(layer, tmp_path)
    sigma = math.sqrt(2.0 / fan)
    # One million draws: the standard error of the sample std is 0.07% of sigma and that of the
    # mean 0.1% of sigma, so these bounds hold by dozens of standard errors, yet He and Xavier
    # differ by a factor of sqrt(2).
    mean = math.fsum(w) / len(w)
    std = math.sqrt(math.fsum((v - mean) ** 2 for v in w) / len(w))
    assert std == pytest.approx(sigma, rel=0.05)
    assert abs(mean) < 0.02 * sigma
    assert values(layer.b) == [[0.0] * out_dim]


def test_each_layer_draws_its_own_weights():
    first, second = Linear(4, 4), Linear(4, 4)
    assert values(first.W) != values(second.W)
    assert len({v for row in values(first.W) for v in row}) == 16


# --- Linear.forward ----------------------------------------------------------------------------


@pytest.fixture
def linear():
    layer = Linear(3, 2)
    layer.b[0, 0] = 0.25
    layer.b[0, 1] = -1.5
    return layer


@pytest.mark.parametrize(
    "x",
    [
        [[1.0, 2.0, 3.0], [-0.5, 0.0, 4.25], [1e-3, -7.0, 0.3], [0.1, 0.2, 0.7]],
        [[0.3, -1.1, 2.9]],
    ],
)
def test_linear_forward_matches_hand_computation(linear, x):
    inp = from_rows(x)
    out = linear.forward(inp)
    assert (out.rows, out.cols) == (len(x), 2)
    assert values(out) == linear_by_hand(x, linear)
    assert values(inp) == x


def test_linear_forward_records_the_graph(linear):
    x = [[0.5, -2.0, 3.0]]
    out = linear.forward(from_rows(x))
    y = out[0, 1]
    y.grad = 1.0
    y.backward()
    assert grads(linear.W) == [[0.0, 0.5], [0.0, -2.0], [0.0, 3.0]]
    assert grads(linear.b) == [[0.0, 1.0]]


def test_weight_set_through_view_changes_next_forward(linear):
    x = [[1.0, 1.0, 1.0]]
    before = values(linear.forward(from_rows(x)))
    linear.W[2, 1] = 100.0
    assert linear.W[2, 1].val == 100.0
    after = values(linear.forward(from_rows(x)))
    assert after[0][0] == before[0][0]
    assert after == linear_by_hand(x, linear)


def test_forward_with_wrong_column_count_fails(linear):
    with pytest.raises(RuntimeError, match="Dimension mismatch"):
        linear.forward(Matrix(1, 2))


# --- optimizeWeights and resetGrad -------------------------------------------------------------


def set_grads(layer, g):
    for m in (layer.W, layer.b):
        for i in range(m.rows):
            for j in range(m.cols):
                m[i, j].grad = g


def test_optimize_weights_steps_against_the_gradient(linear):
    w0, b0 = values(linear.W), values(linear.b)
    handle = linear.W[0]  # a row copy: its handles share the layer's nodes
    set_grads(linear, 0.75)

    linear.optimizeWeights(0.1)
    w1 = [[v - 0.1 * 0.75 for v in row] for row in w0]
    b1 = [[v - 0.1 * 0.75 for v in row] for row in b0]
    assert values(linear.W) == w1
    assert values(linear.b) == b1
    assert values(handle) == w1[:1]
    assert grads(linear.W) == [[0.75] * 2] * 3

    linear.optimizeWeights(0.1)  # gradients were kept, so the same step again
    assert values(linear.W) == [[v - 0.1 * 0.75 for v in row] for row in w1]

    b2 = values(linear.b)
    linear.optimizeWeights(learning_rate=-0.1)  # a negative rate moves along the gradient
    assert values(linear.b) == [[v - -0.1 * 0.75 for v in row] for row in b2]


def test_optimize_with_zero_rate_changes_nothing(linear):
    w0, b0 = values(linear.W), values(linear.b)
    set_grads(linear, -3.0)
    linear.optimizeWeights(0)
    assert (values(linear.W), values(linear.b)) == (w0, b0)


def test_reset_grad_clears_gradients_and_keeps_values(linear):
    out = linear.forward(from_rows([[1.0, -2.0, 0.5], [3.0, 0.0, 1.0]]))
    y = out[1, 0]
    y.grad = 1.0
    y.backward()
    assert grads(linear.b) == [[1.0, 0.0]]
    w0, b0 = values(linear.W), values(linear.b)

    linear.resetGrad()
    assert grads(linear.W) == [[0.0, 0.0]] * 3
    assert grads(linear.b) == [[0.0, 0.0]]
    assert (values(linear.W), values(linear.b)) == (w0, b0)


# --- views keep their layer alive --------------------------------------------------------------


def test_weight_view_outlives_the_expression_that_made_the_layer():
    W = Linear(2, 3).W
    b = Linear(4, 5).b
    element = Linear(2, 2).W[1, 1]
    gc.collect()
    assert (W.rows, W.cols, b.rows, b.cols) == (2, 3, 1, 5)
    W[1, 2] = 4.5
    assert W[1, 2].val == 4.5
    assert values(b) == [[0.0] * 5]
    element.val = 2.0
    assert element.val == 2.0


def test_view_of_a_layer_whose_python_object_is_gone():
    layer = Linear(2, 1)
    layer.W[0, 0] = 1.0
    layer.W[1, 0] = 2.0
    W = layer.W
    del layer
    gc.collect()
    assert values(W) == [[1.0], [2.0]]


# --- activation forwards -----------------------------------------------------------------------

X = [[-2.0, 0.0, 0.5], [3.0, -0.25, -7.5]]


@pytest.mark.parametrize(
    ("layer", "expected"),
    [
        (ReLU(), elementwise(lambda x: x if x > 0 else 0.0)),
        (LeakyReLU(0.1), elementwise(lambda x: x if x > 0 else x * 0.1)),
        (LeakyReLU(1e-7), elementwise(lambda x: x if x > 0 else x * 1e-7)),
        (Sigmoid(), elementwise(sigmoid)),
        (Tanh(), elementwise(math.tanh)),
        (SiLU(), elementwise(lambda x: sigmoid(x) * x)),
        (ELU(1.0), elementwise(lambda x: x if x > 0 else (math.exp(x) - 1.0) * 1.0)),
        (ELU(0.3), elementwise(lambda x: x if x > 0 else (math.exp(x) - 1.0) * 0.3)),
        (Softmax(), softmax_rows),
    ],
    ids=lambda p: p.name if isinstance(p, Layer) else "",
)
def test_activation_forward(layer, expected):
    inp = from_rows(X)
    out = layer.forward(inp)
    assert (out.rows, out.cols) == (2, 3)
    assert values(out) == expected(X)
    assert values(inp) == X


def test_small_alpha_is_kept_at_full_precision():
    out = LeakyReLU(1e-7).forward(from_rows([[-3.0, -2.0]]))
    assert values(out) == [[-3.0 * 1e-7, -2.0 * 1e-7]]
    assert out[0, 0].val != 0.0


def test_special_values_of_the_activations():
    assert ReLU().forward(from_rows([[0.0]]))[0, 0].val == 0.0
    assert LeakyReLU(0.1).forward(from_rows([[-2.0]]))[0, 0].val == -2.0 * 0.1
    assert ELU(1.0).forward(from_rows([[0.0]]))[0, 0].val == 0.0
    rows = values(Softmax().forward(from_rows([[1.0, 2.0, 3.0], [-1000.0, 0.0, 1000.0]])))
    assert [sum(r) for r in rows] == [pytest.approx(1.0), pytest.approx(1.0)]


def test_activation_forward_records_the_graph():
    inp = from_rows([[0.5, -2.0]])
    out = ELU(2.0).forward(inp)
    for j in range(2):
        out[0, j].grad = 1.0
        out[0, j].backward()
    assert grads(inp) == [[1.0, math.exp(-2.0) * 2.0]]
