"""Scalar operations: exact values and local derivatives, operators, and the edge values."""

import ctypes
import ctypes.util
import math

import pytest
from _morvane import Matrix, MSELoss, Var, operations

INF = float("inf")
NAN = float("nan")
INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

# The C library's pow: math.pow is the same function but raises on overflow and poles, where the
# engine stores the IEEE result.
_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.pow.restype = ctypes.c_double
_libm.pow.argtypes = (ctypes.c_double, ctypes.c_double)
c_pow = _libm.pow


def same(actual, expected):
    return actual == expected or (math.isnan(actual) and math.isnan(expected))


def local_grads(result, *operands):
    """The local derivatives of `result` with respect to fresh leaf operands."""
    result.grad = 1.0
    result.backward()
    return tuple(operand.grad for operand in operands)


def sigmoid(x):
    return 1.0 / (math.exp(-x) + 1.0)


# name: (call, value, local derivative), each derivative written exactly as the engine forms it.
UNARY = {
    "sin": (Var.sin, math.sin, math.cos),
    "cos": (Var.cos, math.cos, lambda x: -(math.sin(x))),
    "tan": (Var.tan, math.tan, lambda x: math.pow(1.0 / math.cos(x), 2.0)),
    "sec": (
        Var.sec,
        lambda x: 1.0 / math.cos(x),
        lambda x: math.tan(x) * (1.0 / math.cos(x)),
    ),
    "csc": (
        Var.csc,
        lambda x: 1.0 / math.sin(x),
        lambda x: (1.0 / math.tan(x)) * (-(1.0 / math.sin(x))),
    ),
    "cot": (
        Var.cot,
        lambda x: 1.0 / math.tan(x),
        lambda x: -math.pow(1.0 / math.sin(x), 2.0),
    ),
    "log": (Var.log, math.log, lambda x: 1.0 / x),
    "exp": (Var.exp, math.exp, math.exp),
    "abs": (Var.abs, math.fabs, lambda x: 1.0 if x > 0 else -1.0),
    "relu": (Var.relu, lambda x: x if x > 0 else 0.0, lambda x: 1.0 if x > 0 else 0.0),
    "leakyRelu": (
        Var.leakyRelu,
        lambda x: x if x > 0 else x * 0.01,
        lambda x: 1.0 if x > 0 else 0.01,
    ),
    "leakyRelu(0.3)": (
        lambda v: v.leakyRelu(0.3),
        lambda x: x if x > 0 else x * 0.3,
        lambda x: 1.0 if x > 0 else 0.3,
    ),
    "tanh": (Var.tanh, math.tanh, lambda x: 1.0 - math.tanh(x) * math.tanh(x)),
    "sigmoid": (Var.sigmoid, sigmoid, lambda x: (1.0 - sigmoid(x)) * sigmoid(x)),
    "silu": (
        Var.silu,
        lambda x: sigmoid(x) * x,
        lambda x: ((sigmoid(x) * x) * (1.0 - sigmoid(x))) + sigmoid(x),
    ),
    "elu": (
        Var.elu,
        lambda x: x if x > 0 else (math.exp(x) - 1.0) * 1.0,
        lambda x: 1.0 if x > 0 else math.exp(x) * 1.0,
    ),
    "elu(0.7)": (
        lambda v: v.elu(0.7),
        lambda x: x if x > 0 else (math.exp(x) - 1.0) * 0.7,
        lambda x: 1.0 if x > 0 else math.exp(x) * 0.7,
    ),
}
# log is only taken of positive numbers here; its other values are among the edge cases.
UNARY_XS = {"log": [0.3, 1.9, 12.345, 1e-300]}
UNARY_CASES = [
    pytest.param(name, x, id=f"{name}-{x}")
    for name in UNARY
    for x in UNARY_XS.get(name, [-2.5, -0.7, 0.3, 1.9, 12.345])
]


@pytest.mark.parametrize("name, x", UNARY_CASES)
def test_unary_value_and_local_derivative(name, x):
    call, value, derivative = UNARY[name]
    v = Var(x)
    result = call(v)
    assert result.val == value(x)
    assert local_grads(result, v) == (derivative(x),)
    assert v.val == x


@pytest.mark.parametrize("name", UNARY)
def test_unary_exact_over_a_sweep(name):
    # Rounding differences between algebraically equal formulas show up only at some points.
    call, value, derivative = UNARY[name]
    xs = [-6.0 + 12.0 * i / 401 for i in range(402)]
    if name == "log":
        xs = [x + 6.01 for x in xs]
    for x in xs:
        v = Var(x)
        result = call(v)
        assert (result.val, local_grads(result, v)) == (value(x), (derivative(x),)), x


# label: (call, value, local derivatives for (this, other)); x is this's value, y the other's.
BINARY = {
    "add": (lambda v, w: v.add(w), lambda x, y: x + y, lambda x, y: (1.0, 1.0)),
    "v + w": (lambda v, w: v + w, lambda x, y: x + y, lambda x, y: (1.0, 1.0)),
    "subtract": (lambda v, w: v.subtract(w), lambda x, y: x - y, lambda x, y: (1.0, -1.0)),
    "v - w": (lambda v, w: v - w, lambda x, y: x - y, lambda x, y: (1.0, -1.0)),
    "multiply": (lambda v, w: v.multiply(w), lambda x, y: y * x, lambda x, y: (y, x)),
    "v * w": (lambda v, w: v * w, lambda x, y: y * x, lambda x, y: (y, x)),
    "divide": (
        lambda v, w: v.divide(w),
        lambda x, y: x / y,
        lambda x, y: (1.0 / y, -x / c_pow(y, 2.0)),
    ),
    "v / w": (
        lambda v, w: v / w,
        lambda x, y: x / y,
        lambda x, y: (1.0 / y, -x / c_pow(y, 2.0)),
    ),
}
PAIRS = [(2.0, 3.0), (0.1, 0.7), (-1.25, 3.3), (1e10, -3e-5)]


@pytest.mark.parametrize("x, y", PAIRS)
@pytest.mark.parametrize("label", BINARY)
def test_binary_value_and_local_derivatives(label, x, y):
    call, value, derivatives = BINARY[label]
    v, w = Var(x), Var(y)
    result = call(v, w)
    assert result.val == value(x, y)
    assert local_grads(result, v, w) == derivatives(x, y)
    assert (v.val, w.val) == (x, y)


# label: (call, value, local derivative for the Var operand); d is the plain number.
WITH_NUMBER = {
    "add(d)": (lambda v, d: v.add(d), lambda x, d: d + x, lambda x, d: 1.0),
    "v + d": (lambda v, d: v + d, lambda x, d: d + x, lambda x, d: 1.0),
    "d + v": (lambda v, d: d + v, lambda x, d: d + x, lambda x, d: 1.0),
    "subtract(d)": (lambda v, d: v.subtract(d), lambda x, d: x - d, lambda x, d: 1.0),
    "v - d": (lambda v, d: v - d, lambda x, d: x - d, lambda x, d: 1.0),
    "d - v": (lambda v, d: d - v, lambda x, d: d - x, lambda x, d: -1.0),
    "multiply(d)": (lambda v, d: v.multiply(d), lambda x, d: d * x, lambda x, d: d),
    "v * d": (lambda v, d: v * d, lambda x, d: d * x, lambda x, d: d),
    "d * v": (lambda v, d: d * v, lambda x, d: d * x, lambda x, d: d),
    "divide(d)": (lambda v, d: v.divide(d), lambda x, d: x / d, lambda x, d: 1.0 / d),
    "v / d": (lambda v, d: v / d, lambda x, d: x / d, lambda x, d: 1.0 / d),
    "d / v": (lambda v, d: d / v, lambda x, d: d / x, lambda x, d: -d / c_pow(x, 2.0)),
    "-v": (lambda v, d: -v, lambda x, d: -1.0 * x, lambda x, d: -1.0),
}
NUMBER_PAIRS = [(2.0, 3.0), (0.1, 0.7), (-1.25, 3.3), (7.0, 3)]


@pytest.mark.parametrize("x, d", NUMBER_PAIRS)
@pytest.mark.parametrize("label", WITH_NUMBER)
def test_operations_with_a_number(label, x, d):
    call, value, derivative = WITH_NUMBER[label]
    v = Var(x)
    result = call(v, d)
    assert result.val == value(x, d)
    assert local_grads(result, v) == (derivative(x, d),)


def test_reciprocal_of_two():
    one, y = Var(1), Var(2)
    quotient = one / y
    assert quotient.val == 0.5
    assert local_grads(quotient, one, y) == (0.5, -0.25)
    y = Var(2)
    reflected = 1 / y
    assert reflected.val == 0.5
    assert local_grads(reflected, y) == (-0.25,)


@pytest.mark.parametrize(
    "build",
    [
        lambda v: v - 2,
        lambda v: 2 - v,
        lambda v: -v,
        lambda v: 2 / v,
        lambda v: v + 2,
        lambda v: 2 + v,
        lambda v: 2 * v,
        lambda v: v * True,
        lambda v: v**3,
        lambda v: v.elu(),
        lambda v: operations.exp(v),
    ],
    ids=["v-2", "2-v", "-v", "2/v", "v+2", "2+v", "2*v", "v*True", "v**3", "elu", "ops.exp"],
)
def test_one_pending_consumer_per_operation(build):
    leaf = Var(1.5)
    v = leaf * 1.0
    out = build(v)
    out.grad = 1.0
    out.backward()
    # A single edge to v: its count reaches zero and the pass continues into the leaf.
    assert v.grad != 0.0
    assert leaf.grad == v.grad


def test_same_operand_twice():
    x = Var(3)
    assert local_grads(x - x, x) == (0.0,)
    z = Var(2.5)
    assert (z / z).val == 1.0
    assert local_grads(z / z, z) == (-2.5 / c_pow(2.5, 2.0) + 1.0 / 2.5,)


@pytest.mark.parametrize(
    "x, n",
    [
        (2.0, 3),
        (2.0, -1),
        (-1.5, 4),
        (-1.5, 3),
        (0.7, 0),
        (3.0, 1),
        (1.1, 2),
        (1.0000001, 5000),
        (-1.0, INT32_MAX),
        (1.0, INT32_MIN),
        (-1.0, INT32_MIN),
        (2.0, INT32_MIN),
        (0.5, INT32_MIN),
        (0.0, 0),
        (0.0, -2),
    ],
)
def test_integer_power(x, n):
    v = Var(x)
    result = v.pow(n)
    assert same(result.val, c_pow(x, float(n)))
    # n - 1 must not wrap around at the most negative exponent.
    (grad,) = local_grads(result, v)
    # x^0 is constant: its derivative is 0 even where x^-1 * 0 is NaN (x = 0).
    expected = 0.0 if n == 0 else c_pow(x, float(n - 1)) * float(n)
    assert same(grad, expected)


# Values whose square or reciprocal the C library's pow rounds differently from x * x or 1.0 / x.
POW_DIFFERS = [(1.1115050710542872e18, 2), (1.6085631752029532, 2), (1.426240091127628, -1)]


@pytest.mark.parametrize("x, n", POW_DIFFERS)
def test_every_integer_power_is_the_librarys(x, n):
    """However the power is reached (a method, a matrix, a loss that squares inside the engine),
    its value is the library's pow: not one rounded by the compiler where n was known."""
    expected = c_pow(x, float(n))
    assert expected != (x * x if n == 2 else 1.0 / x)  # the case tells the two apart
    m = Matrix(1, 1)
    m[0, 0] = x
    zero = Matrix(1, 1)
    assert same(Var(x).pow(n).val, expected)
    assert same(m.pow(n)[0, 0].val, expected)
    if n == 2:  # MSELoss of one element: (0 - x)^2 / 1
        assert same(MSELoss(zero, m).val, c_pow(-x, 2.0))


def test_power_examples():
    assert (Var(2).pow(3).val, Var(2).pow(-1).val) == (8.0, 0.5)
    for base, n, grad in [(2.0, 3, 12.0), (2.0, -1, -0.25), (1.0, INT32_MIN, -2147483648.0)]:
        v = Var(base)
        assert local_grads(v.pow(n), v) == (grad,)
    v = Var(-1.0)
    assert local_grads(v.pow(INT32_MIN), v) == (2147483648.0,)


@pytest.mark.parametrize("x", [0.0, -0.0, -2.0, 3.0, INF, NAN])
def test_zeroth_power_passes_no_gradient(x):
    # x^0 is the constant 1: nothing below it may receive a gradient, least of all NaN.
    leaf = Var(x)
    result = (leaf * 2.0) ** 0
    assert result.val == 1.0
    assert local_grads(result, leaf) == (0.0,)


@pytest.mark.parametrize(
    "call, x, value, derivative",
    [
        (Var.relu, 0.0, 0.0, 0.0),
        (Var.relu, -0.0, 0.0, 0.0),
        (Var.relu, NAN, 0.0, 0.0),
        (Var.relu, INF, INF, 1.0),
        (Var.leakyRelu, 0.0, 0.0, 0.01),
        (Var.leakyRelu, NAN, NAN, 0.01),
        (lambda v: v.leakyRelu(0.1), -2.0, -2.0 * 0.1, 0.1),
        (Var.elu, 0.0, 0.0, 1.0),
        (Var.elu, NAN, NAN, NAN),
        (lambda v: v.elu(2.0), -1.0, 2.0 * (math.exp(-1.0) - 1.0), 2.0 * math.exp(-1.0)),
        (Var.abs, 0.0, 0.0, 0.0),
        (Var.abs, -0.0, 0.0, 0.0),
        (Var.abs, NAN, NAN, 0.0),
        (Var.abs, -3.0, 3.0, -1.0),
        (Var.sigmoid, 0.0, 0.5, 0.25),
        (Var.sigmoid, -1000.0, 0.0, 0.0),
        (Var.sigmoid, 1000.0, 1.0, 0.0),
        (Var.silu, 0.0, 0.0, 0.5),
        (Var.silu, -1000.0, -0.0, 0.0),
        (Var.tanh, 0.0, 0.0, 1.0),
        (Var.tanh, 50.0, 1.0, 0.0),
        (Var.exp, 1000.0, INF, INF),
        (Var.log, 0.0, -INF, INF),
        (Var.log, -0.0, -INF, -INF),
        (Var.log, -1.0, NAN, -1.0),
        (Var.log, INF, INF, 0.0),
        (Var.sin, NAN, NAN, NAN),
        (Var.cot, 0.0, INF, -INF),
    ],
)
def test_edge_values(call, x, value, derivative):
    v = Var(x)
    result = call(v)
    assert same(result.val, value)
    assert same(local_grads(result, v)[0], derivative)


@pytest.mark.parametrize("call", [Var.relu, Var.abs])
def test_negative_zero_gives_positive_zero(call):
    assert math.copysign(1.0, call(Var(-0.0)).val) == 1.0


def test_division_by_zero_propagates():
    one, zero = Var(1.0), Var(0.0)
    assert (one / zero).val == INF
    assert local_grads(one / zero, one, zero) == (INF, -INF)
    a, b = Var(0.0), Var(0.0)
    result = a / b
    assert math.isnan(result.val)
    grad_a, grad_b = local_grads(result, a, b)
    assert grad_a == INF
    assert math.isnan(grad_b)


def test_nan_flows_through_backward():
    x = Var(2.0)
    out = x.log() * NAN + x
    assert math.isnan(out.val)
    assert math.isnan(local_grads(out, x)[0])


@pytest.mark.parametrize("name", ["sin", "cos", "tan", "sec", "csc", "cot", "log", "exp", "abs"])
def test_operations_functions_match_methods(name):
    function = getattr(operations, name)
    v, w = Var(0.7), Var(0.7)
    via_function = function(v)
    via_keyword = function(var=Var(0.7))
    via_method = getattr(w, name)()
    assert via_function.val == via_method.val == via_keyword.val
    assert local_grads(via_function, v) == local_grads(via_method, w)


@pytest.mark.parametrize("name", ["sin", "abs"])
def test_operations_function_docstrings(name):
    doc = getattr(operations, name).__doc__
    expected = {
        "sin": "Take the sine of a variable.",
        "abs": "Take the absolute value |x| of a variable.",
    }
    var_part, _, matrix_part = doc.partition(expected[name])
    assert "var: _morvane.Var" in var_part
    assert "matrix: _morvane.Matrix" in matrix_part


@pytest.mark.parametrize(
    "expression",
    [
        lambda v, w: v + "a",
        lambda v, w: "a" + v,
        lambda v, w: v - "a",
        lambda v, w: "a" - v,
        lambda v, w: v * None,
        lambda v, w: [1.0] * v,
        lambda v, w: v / "a",
        lambda v, w: "a" / v,
        lambda v, w: v**2.0,
        lambda v, w: v**w,
        lambda v, w: 2**v,
        lambda v, w: pow(v, 2, 5),
        lambda v, w: v ** (2**31),
        lambda v, w: v.pow(2.5),
        lambda v, w: v.pow(2**31),
        lambda v, w: v.pow(INT32_MIN - 1),
        lambda v, w: v.add("a"),
        lambda v, w: v.add(None),
        lambda v, w: v.multiply(w, 2.0),
        lambda v, w: v.sin(1.0),
        lambda v, w: v.leakyRelu("0.1"),
        lambda v, w: operations.sin(2.0),
        lambda v, w: operations.exp(None),
        lambda v, w: abs(v),
        lambda v, w: +v,
        lambda v, w: math.sin(v),
        lambda v, w: float(v),
        lambda v, w: v + Matrix(1, 1),
        lambda v, w: Matrix(1, 1) * v,
        lambda v, w: v @ w,
    ],
)
def test_type_errors(expression):
    with pytest.raises(TypeError):
        expression(Var(2.0), Var(3.0))


class SubVar(Var):
    pass


class ReflectingVar(Var):
    def __radd__(self, other):
        return "reflected"


@pytest.mark.parametrize(
    "expression",
    [
        lambda a, b: a + b,
        lambda a, b: a - b,
        lambda a, b: a * b,
        lambda a, b: a / b,
        lambda a, b: 2.0 - b,
        lambda a, b: 2 / b,
        lambda a, b: -b,
        lambda a, b: a.multiply(b),
        lambda a, b: b.add(2),
    ],
)
def test_subclass_instances_are_operands(expression):
    plain = expression(Var(1.5), Var(-2.5))
    for a, b in [(SubVar(1.5), Var(-2.5)), (Var(1.5), SubVar(-2.5)), (SubVar(1.5), SubVar(-2.5))]:
        result = expression(a, b)
        assert type(result) is Var
        assert result.val == plain.val
        result.grad = 1.0
        result.backward()
        assert b.grad != 0.0


def test_subclass_reflected_operator_takes_precedence():
    assert Var(1.0) + ReflectingVar(2.0) == "reflected"
    assert 1.0 + ReflectingVar(2.0) == "reflected"
    assert (ReflectingVar(2.0) + Var(1.0)).val == 3.0


def test_numbers_accepted_where_a_float_is():
    v = Var(1.5)
    assert (v * True).val == 1.5 * 1.0
    assert (v + 2).val == 3.5
    assert v.add(other=2).val == 3.5
    assert v.leakyRelu(alpha=1).val == 1.5
    assert (v**True).val == 1.5


def test_in_place_operator_rebinds():
    v = Var(1.0)
    before = v
    v += Var(2.0)
    assert v is not before
    assert (before.val, v.val) == (1.0, 3.0)
    v *= 2
    assert v.val == 6.0


def test_result_has_a_node_of_its_own():
    v = Var(2.0)
    result = v.sin()
    assert result is not v
    assert result.grad == 0.0
    result.val = 5.0
    assert v.val == 2.0


def central_difference(f, x, y, h=1e-6):
    dx = (f(Var(x + h), Var(y)).val - f(Var(x - h), Var(y)).val) / (2 * h)
    dy = (f(Var(x), Var(y + h)).val - f(Var(x), Var(y - h)).val) / (2 * h)
    return dx, dy


def shared_product(x, y):
    a = x * y
    return (a + a.tan()) * a - 3.0 / (x + y) + (-x).relu()


COMPOSITES = {
    "rational": lambda x, y: (x * y + x.sin()) / (y.exp() + 1.0),
    "tanh-sigmoid-log": lambda x, y: (
        (x.pow(3) - 2.0 * y).tanh() * x.sigmoid() + (y * y + 1.0).log()
    ),
    "activations": lambda x, y: (
        x.silu() * y.elu(0.5) - (x - y).abs() + x.cos().leakyRelu(0.2) + y.sec() / x.cot()
    ),
    "shared-product": shared_product,
    "reciprocals": lambda x, y: 1.0 / (x * x + 1.0) - (2.0 - y).csc() + operations.exp(x / 4.0),
}


@pytest.mark.parametrize("x, y", [(0.7, -0.4), (-1.3, 0.9)])
@pytest.mark.parametrize("name", COMPOSITES)
def test_gradients_match_finite_differences(name, x, y):
    f = COMPOSITES[name]
    vx, vy = Var(x), Var(y)
    out = f(vx, vy)
    out.grad = 1.0
    out.backward()
    dx, dy = central_difference(f, x, y)
    assert vx.grad == pytest.approx(dx, rel=1e-6, abs=1e-7)
    assert vy.grad == pytest.approx(dy, rel=1e-6, abs=1e-7)
