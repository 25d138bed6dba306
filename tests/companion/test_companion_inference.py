"""Chunked prediction: the same numbers as one forward pass, without its graph."""

import itertools

import morvane as mv
import numpy as np
import pytest
from helpers import from_rows, values
from hypothesis import given, settings
from hypothesis import strategies as st
from morvane import _native


@pytest.fixture
def net():
    network = mv.NeuralNetwork(
        [mv.Linear(2, 16), mv.ReLU(), mv.Linear(16, 16), mv.Tanh(), mv.Linear(16, 3)]
    )
    mv.seed_weights(network, 3)
    return network


X = np.random.default_rng(11).normal(size=(23, 2))


@pytest.mark.parametrize("batch_size", [1, 4, 23, 1000])
def test_predict_equals_one_forward_pass_to_the_bit(net, batch_size):
    expected = values(net.forward(from_rows(X.tolist())))
    got = mv.predict(net, X, batch_size=batch_size)
    assert got.shape == (23, 3)
    assert got.tolist() == expected


def test_gradients_in_the_network_are_left_alone(net):
    loss = mv.MSELoss(mv.to_matrix(np.zeros((23, 3))), net.forward(mv.to_matrix(X)))
    loss.grad = 1.0
    loss.backward()
    before = mv.to_numpy(net.layers[0].W, grad=True)
    mv.predict(net, X, batch_size=5)
    assert np.array_equal(mv.to_numpy(net.layers[0].W, grad=True), before)


def test_training_after_prediction_gets_the_same_gradients(net):
    # A prediction leaves pending consumers on the weights; a backward pass afterwards must still
    # deliver the full gradient to them.
    def weight_grads():
        loss = mv.MSELoss(mv.to_matrix(np.ones((23, 3))), net.forward(mv.to_matrix(X)))
        loss.grad = 1.0
        loss.backward()
        g = [mv.to_numpy(layer.W, grad=True) for layer in net.layers[::2]]
        mv.GradientDescentOptimizer(0.0, net).resetGrad()
        return g

    clean = weight_grads()
    mv.predict(net, X)
    for got, expected in zip(weight_grads(), clean, strict=True):
        assert np.array_equal(got, expected)


def test_empty_input_gives_an_empty_output_of_the_right_width(net):
    assert mv.predict(net, np.zeros((0, 2))).shape == (0, 3)


def test_nan_stays_in_its_own_row():
    # Tanh, not ReLU: ReLU maps NaN to 0.
    net = mv.NeuralNetwork([mv.Linear(2, 4), mv.Tanh(), mv.Linear(4, 3)])
    x = X[:4].copy()
    x[1, 0] = np.nan
    out = mv.predict(net, x, batch_size=2)
    assert np.isnan(out[1]).all()
    assert np.isfinite(np.delete(out, 1, axis=0)).all()


def test_network_without_linear_layers():
    out = mv.predict(mv.NeuralNetwork([mv.ReLU()]), [[-1.0, 2.0, -3.0]])
    assert out.tolist() == [[0.0, 2.0, 0.0]]


def test_wrong_width_is_named(net):
    with pytest.raises(ValueError, match="x has 3 columns, but the network's first Linear layer"):
        mv.predict(net, np.zeros((4, 3)))


@pytest.mark.parametrize("batch_size", [0, -1, 2.5, True, "8"])
def test_batch_size_must_be_a_positive_int(net, batch_size):
    with pytest.raises(ValueError, match="batch_size"):
        mv.predict(net, X, batch_size=batch_size)


@pytest.mark.parametrize("path", ["portable", "avx2"])
@settings(max_examples=40, deadline=None)
@given(
    widths=st.lists(st.integers(1, 40), min_size=2, max_size=4),
    rows=st.integers(1, 20),
    seed=st.integers(0, 2**16),
)
def test_predict_on_every_instruction_set_is_the_forward_pass_to_the_bit(path, widths, rows, seed):
    # Evaluation runs a Linear layer through the vectorised loops: every width reaches their
    # blocks and tails; infinities and -0.0 among the inputs and weights reach the same sums.
    if not _native.RecordedNetwork.use_kernels(path):
        pytest.skip(f"this processor cannot run {path}")
    try:
        rng = np.random.default_rng(seed)
        layers = []
        for fan_in, fan_out in itertools.pairwise(widths):
            layers += [mv.Linear(fan_in, fan_out), mv.Tanh()]
        net = mv.NeuralNetwork(layers[:-1])
        mv.seed_weights(net, seed)
        first = net.layers[0]
        first.W[0, 0] = mv.Var(-0.0)
        x = rng.normal(size=(rows, widths[0]))
        x[rng.integers(rows), rng.integers(widths[0])] = rng.choice([np.inf, -np.inf, -0.0])
        expected = np.array(values(net.forward(mv.to_matrix(x))))
        got = mv.predict(net, x)
        assert got.tobytes() == np.ascontiguousarray(expected).tobytes()
    finally:
        _native.RecordedNetwork.use_kernels("best")
