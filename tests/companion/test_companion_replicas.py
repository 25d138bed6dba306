"""Optimizers and losses described as plain data and rebuilt elsewhere: the copy must take the
very steps the original takes, so that replicas in other processes stay equal to it."""

import functools
import pickle

import morvane as mv
import numpy as np
import pytest
from morvane.loss_description import describe_loss, loss_from_description
from morvane.optimizers import describe_optimizer, optimizer_from_description

OPTIMIZERS = {
    "GradientDescentOptimizer": lambda net: mv.GradientDescentOptimizer(0.1, net),
    "SGDOptimizer": lambda net: mv.SGDOptimizer(0.05, net, 0.9, 1e-2),
    "Adam": lambda net: mv.Adam(net, lr=1e-2, betas=(0.7, 0.95), eps=1e-6, weight_decay=1e-2),
    "AdamW": lambda net: mv.AdamW(net, lr=1e-2, betas=(0.8, 0.9), eps=1e-5, weight_decay=0.1),
    "RMSprop": lambda net: mv.RMSprop(
        net, 2e-2, alpha=0.9, eps=1e-5, weight_decay=1e-2, momentum=0.5
    ),
}


def steps(net, opt, count):
    rng = np.random.default_rng(5)
    for _ in range(count):
        x = rng.normal(size=(6, 3))
        mv.fit(net, opt, x, np.tanh(x[:, :2]), mv.MSELoss, batch_size=6, shuffle=False, verbose=0)


@pytest.mark.parametrize("kind", OPTIMIZERS)
def test_a_rebuilt_optimizer_steps_as_the_original(kind):
    net = mv.NeuralNetwork([mv.Linear(3, 5), mv.Tanh(), mv.Linear(5, 2)])
    mv.seed_weights(net, seed=1)
    opt = OPTIMIZERS[kind](net)
    steps(net, opt, 3)
    mv.set_learning_rate(opt, mv.learning_rate(opt) / 2)  # the rate now, not the one built with
    described = pickle.loads(pickle.dumps(describe_optimizer(opt)))
    assert described["kind"] == kind
    copy = mv.network_from_description(mv.describe_network(net))
    copy_opt = optimizer_from_description(described, copy)
    assert type(copy_opt) is type(opt)
    steps(net, opt, 2)
    steps(copy, copy_opt, 2)
    for key, value in mv.state_dict(net).items():
        np.testing.assert_array_equal(mv.state_dict(copy)[key], value, err_msg=key)


PROBABILITIES = [[0.2, 0.8], [0.1, 0.9], [0.6, 0.4]]  # three rows of two classes
ONE_COLUMN = [[0.2], [0.1], [0.6]]


@pytest.mark.parametrize(
    ("loss", "preds"),
    [
        (mv.MSELoss, ONE_COLUMN),
        (mv.MAELoss, ONE_COLUMN),
        (mv.BCELoss, ONE_COLUMN),
        (functools.partial(mv.BCELoss, eps=0.25), ONE_COLUMN),
        (functools.partial(mv.CrossEntropyLoss, eps=0.5), PROBABILITIES),
        (mv.CrossEntropyLossWithLogits, PROBABILITIES),
    ],
)
def test_a_rebuilt_loss_computes_the_same_value(loss, preds):
    labels = mv.to_matrix(np.array([[0.0], [1.0], [1.0]]))
    preds = mv.to_matrix(np.array(preds))
    rebuilt = loss_from_description(pickle.loads(pickle.dumps(describe_loss(loss))))
    assert rebuilt(labels, preds).val == loss(labels, preds).val


@pytest.mark.parametrize(
    "loss",
    [lambda y, p: mv.MSELoss(y, p), functools.partial(mv.BCELoss, 1e-3), mv.to_matrix],
)
def test_a_loss_of_no_known_kind_is_refused(loss):
    with pytest.raises(TypeError):
        describe_loss(loss)
