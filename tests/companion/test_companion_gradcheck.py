"""gradcheck: passes what backward() gets right, and names what it gets wrong."""

import morvane as mv
import numpy as np
import pytest

LABELS = [[0.0, 1.0, 0.0], [1.0, 0.0, 0.0]]


def network_loss(x):
    net = mv.NeuralNetwork([mv.Linear(3, 4), mv.Tanh(), mv.Linear(4, 3)])
    mv.seed_weights(net, 0)
    return mv.CrossEntropyLossWithLogits(mv.to_matrix([[1.0], [0.0]]), net.forward(x))


@pytest.mark.parametrize(
    "f, inputs",
    [
        (lambda a, b: (a * b).sin() + a.exp() / b - a**3, [0.7, -1.3]),
        (lambda a: a.tanh().sigmoid().silu().elu(0.5), [-0.4]),
        (lambda m: mv.MSELoss(mv.to_matrix(LABELS), m.tanh()), [np.full((2, 3), 0.2)]),
        (lambda m: mv.BCELoss(mv.to_matrix(LABELS), m.sigmoid()), [[[0.1, -2, 3], [1, 0, -1]]]),
        (lambda a, m: mv.MAELoss(m, m.softmax() * 2.0) * a, [1.5, [[0.3, -0.2, 2.0]]]),
        (network_loss, [[[0.5, -1.0, 2.0], [0.0, 0.3, -0.7]]]),
    ],
    ids=["scalar", "activations", "mse", "bce", "mixed", "network"],
)
def test_correct_gradients_pass(f, inputs):
    assert mv.gradcheck(f, inputs)


def detached(x):
    # x.val enters as a constant: backward() sees d/dx (x * c) = c = x, while f = x^2 has 2x.
    return x * x.val


def test_a_wrong_gradient_is_named():
    message = r"input 0: backward 0\.5, finite difference 0\.9999"
    with pytest.raises(mv.GradcheckError, match=message):
        mv.gradcheck(detached, [0.5])
    assert mv.gradcheck(detached, [0.5], raise_exception=False) is False


def test_matrix_elements_are_named_by_position():
    def f(m):
        halves = mv.to_matrix(mv.to_numpy(m) * 0.5)  # the same mistake, for the whole matrix
        return mv.MSELoss(halves, m)

    with pytest.raises(mv.GradcheckError) as caught:
        mv.gradcheck(f, [[[1.0, 2.0]]])
    assert "input 0[0, 0]" in str(caught.value) and "input 0[0, 1]" in str(caught.value)


def test_a_kink_is_caught_where_it_is():
    # relu at 0: backward gives the slope of one side, the central difference their mean, 1/2.
    assert mv.gradcheck(lambda a: a.relu(), [0.3])
    assert not mv.gradcheck(lambda a: a.relu(), [0.0], raise_exception=False)


def test_nan_fails():
    assert not mv.gradcheck(lambda a: a.log(), [-1.0], raise_exception=False)


def test_tolerances_are_used():
    # Central differences of exp have error ~ eps^2/6 exp(x): tight tolerances show it.
    assert mv.gradcheck(lambda a: a.exp(), [3.0], eps=1e-3)
    assert not mv.gradcheck(lambda a: a.exp(), [3.0], eps=1e-3, atol=0, rtol=1e-9,
                            raise_exception=False)  # fmt: skip


def test_function_must_return_one_var():
    with pytest.raises(TypeError, match="must return one Var, not Matrix"):
        mv.gradcheck(lambda m: m.tanh(), [[[1.0]]])


def test_inputs_are_numbers_not_graph_objects():
    with pytest.raises(TypeError, match="input 0: give numbers, not a Var"):
        mv.gradcheck(lambda a: a, [mv.Var(1.0)])
