"""Zero and negative shapes through every constructor and every operation that builds a matrix.

A count that turns into an unsigned size becomes near 2^64: a loop over it spins forever while
holding the interpreter lock, which no Python timeout can interrupt. The watchdog below runs on a
thread of its own outside the lock, so a hang ends the run with the stuck test's traceback.
"""

import faulthandler
import itertools

import morvane as mv
import numpy as np
import pytest
from _morvane import (
    ELU,
    LeakyReLU,
    Linear,
    Matrix,
    MSELoss,
    NeuralNetwork,
    ReLU,
    Sigmoid,
    SiLU,
    Softmax,
    Tanh,
    operations,
)

WATCHDOG_SECONDS = 60


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


COUNTS = [-2, -1, 0, 1, 2]


def sized_count_is_negative(rows, cols):
    # Rows are always sized; columns only when there is a row to hold them.
    return rows < 0 or (rows > 0 and cols < 0)


@pytest.mark.parametrize(("rows", "cols"), list(itertools.product(COUNTS, COUNTS)))
def test_matrix_constructor(rows, cols):
    if sized_count_is_negative(rows, cols):
        with pytest.raises(ValueError):
            Matrix(rows, cols)
    else:
        m = Matrix(rows, cols)
        assert (m.rows, m.cols) == (rows, cols)


@pytest.mark.parametrize("init", ["he", "xavier"])
@pytest.mark.parametrize(("in_dim", "out_dim"), list(itertools.product(COUNTS, COUNTS)))
def test_linear_constructor(in_dim, out_dim, init):
    # W is in_dim x out_dim and the bias 1 x out_dim, so any negative count is refused.
    if in_dim < 0 or out_dim < 0:
        with pytest.raises(ValueError):
            Linear(in_dim, out_dim, init)
    else:
        layer = Linear(in_dim, out_dim, init)
        assert (layer.W.rows, layer.W.cols, layer.b.rows, layer.b.cols) == (
            in_dim,
            out_dim,
            1,
            out_dim,
        )


# Every way a matrix of the operand's shape comes back from one matrix.
ELEMENT_WISE = {
    "add d": lambda m: m + 1.5,
    "radd d": lambda m: 1.5 + m,
    "sub d": lambda m: m - 1.5,
    "mul d": lambda m: m * 2.0,
    "rmul d": lambda m: 2.0 * m,
    "div d": lambda m: m / 2.0,
    "pow": lambda m: m**2,
    "pow 0": lambda m: m.pow(0),
    "add self": lambda m: m + m,
    "sub self": lambda m: m.subtract(m),
    "softmax": lambda m: m.softmax(),
    "leakyRelu": lambda m: m.leakyRelu(0.2),
    "elu": lambda m: m.elu(0.5),
    "operations.exp": operations.exp,
    "operations.cot": operations.cot,
    **{
        name: (lambda m, name=name: getattr(m, name)())
        for name in ["sin", "cos", "tan", "sec", "csc", "cot", "log", "exp", "abs", "relu"]
        + ["tanh", "sigmoid", "silu"]
    },
    **{
        f"{layer.__name__} layer": (lambda m, layer=layer: layer().forward(m))
        for layer in [ReLU, Sigmoid, Tanh, SiLU, Softmax]
    },
    "LeakyReLU layer": lambda m: LeakyReLU(0.1).forward(m),
    "ELU layer": lambda m: ELU(1.0).forward(m),
}

EMPTY_SHAPES = [(0, -3), (0, 0), (0, 4), (3, 0)]


@pytest.mark.parametrize("shape", EMPTY_SHAPES)
@pytest.mark.parametrize("op", ELEMENT_WISE.values(), ids=ELEMENT_WISE.keys())
def test_element_wise_keeps_empty_shapes(op, shape):
    m = Matrix(*shape)
    out = op(m)
    assert (out.rows, out.cols) == shape
    out.resetGradAndParents()
    assert repr(out).startswith(f"Matrix({shape[0]}, {shape[1]})")


@pytest.mark.parametrize(
    ("left", "right", "shape"),
    [
        ((0, -3), (1, 1), (0, -3)),
        ((0, 0), (1, 0), (0, 0)),
        ((3, 0), (3, 1), (3, 0)),
        ((3, 0), (1, 0), (3, 0)),
        ((0, 4), (1, 4), (0, 4)),
    ],
)
def test_broadcasting_with_empty_shapes(left, right, shape):
    for out in (Matrix(*left) + Matrix(*right), Matrix(*left) - Matrix(*right)):
        assert (out.rows, out.cols) == shape


@pytest.mark.parametrize(
    ("left", "right", "shape"),
    [
        ((0, 0), (0, 0), (0, 0)),
        ((2, 0), (0, 3), (2, 3)),
        ((0, 2), (2, 3), (0, 3)),
        ((2, 0), (0, 0), (2, 0)),
        ((0, 0), (0, -3), (0, -3)),
    ],
)
def test_matmul_with_empty_shapes(left, right, shape):
    out = Matrix(*left) @ Matrix(*right)
    assert (out.rows, out.cols) == shape
    assert mv.to_numpy(out, grad=True).sum() == 0.0


def test_matmul_of_rows_with_a_negative_column_count_is_refused():
    # (2, 0) @ (0, -3) would be 2 x -3: a shape no row can be sized with.
    with pytest.raises(ValueError):
        Matrix(2, 0) @ Matrix(0, -3)


@pytest.mark.parametrize(
    ("in_dim", "out_dim", "rows"), [(0, 3, 2), (3, 0, 2), (0, 0, 4), (2, 3, 0)]
)
def test_network_with_empty_layers_trains(in_dim, out_dim, rows):
    net = NeuralNetwork([Linear(in_dim, out_dim), Tanh(), Softmax()])
    opt = mv.SGDOptimizer(0.1, net, momentum=0.9)
    x = Matrix(rows, in_dim)
    out = net.forward(x)
    assert (out.rows, out.cols) == (rows, out_dim)
    if rows and out_dim:
        mv.backward(MSELoss(Matrix(rows, out_dim), out))
    opt.optimize()
    opt.resetGrad()
    assert mv.predict(net, np.zeros((rows, in_dim))).shape == (rows, out_dim)
