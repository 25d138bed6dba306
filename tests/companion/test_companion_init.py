"""Seeded initial weights: identical runs from one seed, at the module's own scales."""

import morvane as mv
import numpy as np
import pytest
from helpers import values


def digits_like_net():
    return mv.NeuralNetwork([mv.Linear(8, 6), mv.ReLU(), mv.Linear(6, 3, "xavier")])


def test_one_seed_gives_identical_weights_to_the_bit():
    a, b = digits_like_net(), digits_like_net()
    mv.seed_weights(a, 123, init=["he", "xavier"])
    mv.seed_weights(b, 123, init=["he", "xavier"])
    state_a, state_b = mv.state_dict(a), mv.state_dict(b)
    assert all(state_a[k].tobytes() == state_b[k].tobytes() for k in state_a)
    c = digits_like_net()
    mv.seed_weights(c, 124, init=["he", "xavier"])
    assert not np.array_equal(mv.state_dict(c)["0.weight"], state_a["0.weight"])


@pytest.mark.parametrize(
    "init, in_dim, out_dim",
    [("he", 400, 300), ("xavier", 400, 300), ("glorot", 100, 500), ("he", 50, 2000)],
)
def test_scale_matches_the_modules_own_initialisation(init, in_dim, out_dim):
    # The reference is a Linear layer drawn by the module itself, not the formula.
    native = mv.to_numpy(mv.Linear(in_dim, out_dim, init).W)
    net = mv.NeuralNetwork([mv.Linear(in_dim, out_dim, init)])
    mv.seed_weights(net, 0, init=init)
    seeded = mv.to_numpy(net.layers[0].W)
    assert abs(seeded.mean()) < 4 * seeded.std() / np.sqrt(seeded.size)
    assert seeded.std() == pytest.approx(native.std(), rel=0.02)


def test_biases_become_zero_and_views_see_the_new_weights():
    net = digits_like_net()
    layer = net.layers[0]
    layer.b[0, 0] = 5.0
    w_view = layer.W[0, 0]
    mv.seed_weights(net, 1)
    assert values(layer.b) == [[0.0] * 6]
    assert w_view.val == mv.to_numpy(layer.W)[0, 0]


def test_a_layer_listed_twice_is_seeded_once():
    shared = mv.Linear(4, 4)
    net = mv.NeuralNetwork([shared, mv.Tanh(), shared, mv.Linear(4, 1)])
    mv.seed_weights(net, 5, init=["he", "xavier"])  # two distinct Linear layers
    with pytest.raises(ValueError, match="3 init schemes given for 2 Linear layers"):
        mv.seed_weights(net, 5, init=["he", "he", "he"])


def test_generator_and_int_seed_agree():
    a, b = digits_like_net(), digits_like_net()
    mv.seed_weights(a, 9)
    mv.seed_weights(b, np.random.default_rng(9))
    assert np.array_equal(mv.state_dict(a)["2.weight"], mv.state_dict(b)["2.weight"])


def test_unknown_scheme_is_refused_before_anything_changes():
    net = digits_like_net()
    before = mv.state_dict(net)
    with pytest.raises(ValueError, match="unknown init scheme 'kaiming'"):
        mv.seed_weights(net, 0, init=["he", "kaiming"])
    assert all(np.array_equal(before[k], v) for k, v in mv.state_dict(net).items())


def test_networks_without_linear_layers_or_with_empty_ones():
    mv.seed_weights(mv.NeuralNetwork([mv.ReLU(), mv.Sigmoid()]), 0)
    mv.seed_weights(mv.NeuralNetwork([]), 0)
    empty = mv.NeuralNetwork([mv.Linear(0, 3), mv.Linear(3, 0)])
    mv.seed_weights(empty, 0)
    assert mv.to_numpy(empty.layers[0].b).tolist() == [[0.0, 0.0, 0.0]]
