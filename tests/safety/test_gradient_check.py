"""Every gradient that backward() produces, checked against a central finite difference of the
forward value: scalar operations, matrix operations, the layers and the losses, at random points
away from kinks and poles, and whole networks, where every weight of every layer must get its
gradient (a layer left at 0 while the loss depends on it is the fault this looks for).

Tolerance: the central difference has truncation error h^2 |f'''| / 6 and rounding error about
eps |f| / h; with h = 1e-6 relative to the point, both stay far below 1e-6 relative to the
larger of the gradient and 1 for the smooth, bounded functions at the points drawn here.
"""

import math

import _morvane as mv
import pytest
from helpers import from_rows
from hypothesis import assume, given
from hypothesis import strategies as st

REL = 1e-6


def central_difference(f, xs, k):
    h = 1e-6 * max(1.0, abs(xs[k]))
    up, down = list(xs), list(xs)
    up[k] += h
    down[k] -= h
    return (f(up) - f(down)) / (up[k] - down[k])


def assert_close(analytic, numeric, scale=1.0, rtol=1e-5):
    tolerance = rtol * max(1.0, abs(numeric), abs(analytic)) * scale
    assert abs(analytic - numeric) <= tolerance, (analytic, numeric)


def check_gradients(build, xs, rtol=1e-5):
    """build(list of Var) -> Var; each input's gradient from backward against the difference."""
    inputs = [mv.Var(x) for x in xs]
    out = build(inputs)
    out.grad = 1.0
    out.backward()

    def value(points):
        return build([mv.Var(p) for p in points]).val

    for k, v in enumerate(inputs):
        assert_close(v.grad, central_difference(value, xs, k), rtol=rtol)


def away(lo, hi):
    return st.floats(lo, hi, allow_nan=False, allow_infinity=False)


# x ranges keep every point at least 0.2 from a pole, so h never crosses one.
def far_from_cos_zero(x):
    return abs(math.cos(x)) > 0.2


def far_from_sin_zero(x):
    return abs(math.sin(x)) > 0.2


UNARY = [
    ("sin", lambda v: v.sin(), None),
    ("cos", lambda v: v.cos(), None),
    ("tan", lambda v: v.tan(), far_from_cos_zero),
    ("sec", lambda v: v.sec(), far_from_cos_zero),
    ("csc", lambda v: v.csc(), far_from_sin_zero),
    ("cot", lambda v: v.cot(), far_from_sin_zero),
    ("log", lambda v: v.log(), lambda x: x > 0.05),
    ("exp", lambda v: v.exp(), None),
    ("abs", lambda v: v.abs(), lambda x: abs(x) > 1e-3),
    ("relu", lambda v: v.relu(), lambda x: abs(x) > 1e-3),
    ("leakyRelu", lambda v: v.leakyRelu(0.2), lambda x: abs(x) > 1e-3),
    ("tanh", lambda v: v.tanh(), None),
    ("sigmoid", lambda v: v.sigmoid(), None),
    ("silu", lambda v: v.silu(), None),
    ("elu", lambda v: v.elu(0.7), lambda x: abs(x) > 1e-3),
    ("pow 3", lambda v: v**3, None),
    ("pow 0", lambda v: v**0, lambda x: abs(x) > 0.2),
    ("pow -2", lambda v: v**-2, lambda x: abs(x) > 0.2),
    ("negate", lambda v: -v, None),
    ("plus double", lambda v: v + 1.5, None),
    ("double plus", lambda v: 1.5 + v, None),
    ("minus double", lambda v: v - 1.5, None),
    ("double minus", lambda v: 1.5 - v, None),
    ("times double", lambda v: v * -2.5, None),
    ("double times", lambda v: -2.5 * v, None),
    ("divided by double", lambda v: v / 0.3, None),
    ("double divided by", lambda v: 2.0 / v, lambda x: abs(x) > 0.2),
    ("self times self", lambda v: v * v, None),
    ("self over self plus", lambda v: v / (v * v + 1.0), None),
]


@pytest.mark.parametrize(("name", "op", "domain"), UNARY, ids=[u[0] for u in UNARY])
@given(x=away(-4, 4))
def test_scalar_operation_gradient(name, op, domain, x):
    assume(domain is None or domain(x))
    check_gradients(lambda vs: op(vs[0]), [x])


BINARY = [
    ("add", lambda a, b: a + b, None),
    ("subtract", lambda a, b: a - b, None),
    ("multiply", lambda a, b: a * b, None),
    ("divide", lambda a, b: a / b, lambda b: abs(b) > 0.2),
    ("named add", lambda a, b: a.add(b), None),
    ("named divide", lambda a, b: a.divide(b), lambda b: abs(b) > 0.2),
    ("shared operands", lambda a, b: (a * b + a).sin() * (b - a).exp(), None),
]


@pytest.mark.parametrize(("name", "op", "domain"), BINARY, ids=[b[0] for b in BINARY])
@given(x=away(-4, 4), y=away(-4, 4))
def test_two_operand_gradient(name, op, domain, x, y):
    assume(domain is None or domain(y))
    check_gradients(lambda vs: op(vs[0], vs[1]), [x, y])


# --- matrices and layers ------------------------------------------------------------------------


def weighted_sum(m, weights):
    """A scalar that depends on every element of m with its own weight."""
    total = mv.Var(0.0)
    for i in range(m.rows):
        for j in range(m.cols):
            total = total + m[i, j] * weights[(i * m.cols + j) % len(weights)]
    return total


def matrix_of(values, shape):
    rows, cols = shape
    return from_rows([values[i * cols : (i + 1) * cols] for i in range(rows)])


def check_matrix_gradients(build, shapes, values, rtol=1e-5):
    """build(list of Matrix) -> Matrix or Var; every input element's gradient is checked."""
    weights = [0.7, -1.3, 0.4, 2.1, -0.6, 1.1, -0.9]
    sizes = [r * c for r, c in shapes]

    def split(flat):
        out, k = [], 0
        for shape, n in zip(shapes, sizes, strict=True):
            out.append(matrix_of(flat[k : k + n], shape))
            k += n
        return out

    def value(flat):
        result = build(split(flat))
        return (result if isinstance(result, mv.Var) else weighted_sum(result, weights)).val

    flat = values[: sum(sizes)]
    mats = split(flat)
    result = build(mats)
    out = result if isinstance(result, mv.Var) else weighted_sum(result, weights)
    out.grad = 1.0
    out.backward()
    grads = [m[i, j].grad for m in mats for i in range(m.rows) for j in range(m.cols)]
    for k, g in enumerate(grads):
        assert_close(g, central_difference(value, flat, k), rtol=rtol)


values_2x3 = st.lists(away(-2, 2), min_size=24, max_size=24)
# Points at least 1e-3 from the kink at 0, with either sign.
off_zero = st.tuples(st.booleans(), st.floats(1e-3, 2)).map(lambda t: t[1] if t[0] else -t[1])
ELEMENTWISE = [
    ("sin", lambda m: m.sin()),
    ("exp", lambda m: m.exp()),
    ("tanh", lambda m: m.tanh()),
    ("sigmoid", lambda m: m.sigmoid()),
    ("silu", lambda m: m.silu()),
    ("softmax", lambda m: m.softmax()),
    ("plus double", lambda m: m + 0.5),
    ("times double", lambda m: 3.0 * m),
    ("divided by double", lambda m: m / -4.0),
    ("square", lambda m: m**2),
    ("operations.cos", lambda m: mv.operations.cos(m)),
    ("Sigmoid layer", lambda m: mv.Sigmoid().forward(m)),
    ("Tanh layer", lambda m: mv.Tanh().forward(m)),
    ("SiLU layer", lambda m: mv.SiLU().forward(m)),
    ("Softmax layer", lambda m: mv.Softmax().forward(m)),
]


@pytest.mark.parametrize(("name", "op"), ELEMENTWISE, ids=[e[0] for e in ELEMENTWISE])
@given(values=values_2x3)
def test_matrix_operation_gradient(name, op, values):
    check_matrix_gradients(lambda ms: op(ms[0]), [(2, 3)], values)


KINKED_LAYERS = [
    ("relu", lambda m: m.relu()),
    ("abs", lambda m: m.abs()),
    ("leakyRelu", lambda m: m.leakyRelu(0.1)),
    ("elu", lambda m: m.elu(0.5)),
    ("ReLU layer", lambda m: mv.ReLU().forward(m)),
    ("LeakyReLU layer", lambda m: mv.LeakyReLU(0.3).forward(m)),
    ("ELU layer", lambda m: mv.ELU(1.5).forward(m)),
]


@pytest.mark.parametrize(("name", "op"), KINKED_LAYERS, ids=[k[0] for k in KINKED_LAYERS])
@given(values=st.lists(off_zero, min_size=6, max_size=6))
def test_kinked_matrix_operation_gradient(name, op, values):
    check_matrix_gradients(lambda ms: op(ms[0]), [(2, 3)], values)


@pytest.mark.parametrize(
    ("right", "subtract"),
    [((2, 3), False), ((1, 3), False), ((2, 1), True), ((1, 1), True), ((1, 1), False)],
)
@given(values=values_2x3)
def test_broadcast_gradient(right, subtract, values):
    """A broadcast element's gradient is the sum over every element it was paired with."""
    check_matrix_gradients(
        lambda ms: ms[0] - ms[1] if subtract else ms[0] + ms[1], [(2, 3), right], values
    )


@pytest.mark.parametrize("form", ["operator", "method", "function", "Linear"])
@given(values=values_2x3)
def test_product_gradient(form, values):
    if form == "Linear":
        layer = mv.Linear(3, 2)

        def build(ms):
            for i in range(3):
                for j in range(2):
                    layer.W[i, j] = ms[1][i, j]
            layer.b[0, 0], layer.b[0, 1] = ms[2][0, 0], ms[2][0, 1]
            return layer.forward(ms[0])

        check_matrix_gradients(build, [(2, 3), (3, 2), (1, 2)], values)
        return
    product = {
        "operator": lambda a, b: a @ b,
        "method": lambda a, b: a.matmul(b),
        "function": mv.matmul,
    }[form]
    check_matrix_gradients(lambda ms: product(ms[0], ms[1]), [(2, 3), (3, 2)], values)


# --- losses -------------------------------------------------------------------------------------

probabilities = st.lists(st.floats(0.05, 0.95), min_size=6, max_size=6)


@pytest.mark.parametrize("loss", [mv.MSELoss, mv.MAELoss, mv.BCELoss])
@given(labels=probabilities, preds=probabilities)
def test_elementwise_loss_gradient(loss, labels, preds):
    """Gradients reach the labels as well as the predictions."""
    assume(all(abs(y - p) > 1e-3 for y, p in zip(labels, preds, strict=True)))
    check_matrix_gradients(lambda ms: loss(ms[0], ms[1]), [(2, 3), (2, 3)], labels + preds)


@pytest.mark.parametrize("loss", [mv.CrossEntropyLoss, mv.CrossEntropyLossWithLogits])
@given(scores=probabilities, classes=st.lists(st.integers(0, 2), min_size=2, max_size=2))
def test_cross_entropy_gradient(loss, scores, classes):
    labels = from_rows([[float(k)] for k in classes])
    check_matrix_gradients(lambda ms: loss(labels, ms[0]), [(2, 3)], scores)


# --- whole networks -----------------------------------------------------------------------------

NETWORK_LOSSES = [
    ("MSELoss", mv.MSELoss, "Tanh", "targets"),
    ("MAELoss", mv.MAELoss, "Tanh", "targets"),
    ("BCELoss", mv.BCELoss, "Sigmoid", "targets"),
    ("CrossEntropyLoss after Softmax", mv.CrossEntropyLoss, "Softmax", "classes"),
    ("CrossEntropyLoss after Sigmoid", mv.CrossEntropyLoss, "Sigmoid", "classes"),
    ("CrossEntropyLossWithLogits", mv.CrossEntropyLossWithLogits, None, "classes"),
]


@pytest.mark.parametrize(
    ("name", "loss", "head", "label_kind"), NETWORK_LOSSES, ids=[n[0] for n in NETWORK_LOSSES]
)
@given(seed_values=st.lists(away(-1, 1), min_size=40, max_size=40))
def test_every_weight_of_a_network_gets_its_gradient(name, loss, head, label_kind, seed_values):
    layers = [mv.Linear(3, 4), mv.Tanh(), mv.Linear(4, 4), mv.Sigmoid(), mv.Linear(4, 3)]
    if head:
        layers.append(getattr(mv, head)())
    net = mv.NeuralNetwork(layers)
    linears = [layer for layer in layers if isinstance(layer, mv.Linear)]
    params = [
        (m, i, j)
        for lin in linears
        for m in (lin.W, lin.b)
        for i in range(m.rows)
        for j in range(m.cols)
    ]
    for k, (m, i, j) in enumerate(params):
        m[i, j].val = seed_values[k % len(seed_values)] + 0.01 * k
    x = from_rows([[0.5, -1.0, 0.25], [-0.3, 0.8, 1.2]])
    labels = (
        from_rows([[0.0], [2.0]])
        if label_kind == "classes"
        else from_rows([[0.2, 0.9, 0.4], [0.7, 0.1, 0.6]])
    )

    def value():
        return loss(labels, net.forward(x)).val

    out = loss(labels, net.forward(x))
    out.grad = 1.0
    out.backward()
    analytic = [m[i, j].grad for m, i, j in params]

    for lin in linears:
        grads = [
            v.grad
            for m in (lin.W, lin.b)
            for i in range(m.rows)
            for v in (m[i, j] for j in range(m.cols))
        ]
        assert any(g != 0.0 for g in grads), f"{lin.name} got no gradient from {name}"

    for (m, i, j), g in zip(params, analytic, strict=True):
        w = m[i, j].val
        h = 1e-6
        m[i, j].val = w + h
        up = value()
        m[i, j].val = w - h
        down = value()
        m[i, j].val = w
        assert_close(g, (up - down) / (2 * h), rtol=1e-4)
