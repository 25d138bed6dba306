"""Whole-matrix operations: the element-wise family, broadcasting addition and subtraction, the
matrix product and the row-wise softmax, with their values, gradients and consumer bookkeeping."""

import math

import _morvane
import pytest
from _morvane import Matrix, Var, matmul, operations
from helpers import from_rows, grads, values


def same(a, b):
    """Bit-for-bit equality of two floats, NaN equal to NaN and 0.0 distinct from -0.0."""
    return (math.isnan(a) and math.isnan(b)) or (
        a == b and math.copysign(1, a) == math.copysign(1, b)
    )


def backward_each(m, seed=1.0):
    """Back-propagate every element of m in turn, each started with gradient `seed`."""
    for i in range(m.rows):
        for j in range(m.cols):
            m[i, j].grad = seed
            m[i, j].backward()


def chain_sum(m):
    """One Var summing every element of m, row by row: a single output to back-propagate."""
    total = Var(0.0)
    for i in range(m.rows):
        for j in range(m.cols):
            total = total + m[i, j]
    return total


def inner(value):
    """An inner node over a fresh leaf: gradient reaches the leaf only once every consumer of the
    inner node has been back-propagated."""
    leaf = Var(value)
    return leaf, leaf * 1.0


# --- element-wise family ------------------------------------------------------------------------


def sec(x):
    return 1.0 / math.cos(x)


def csc(x):
    return 1.0 / math.sin(x)


def sigmoid(x):
    return 1.0 / (math.exp(-x) + 1.0)


def relu_grad(x):
    return 1.0 if x > 0 else 0.0


def abs_grad(x):
    return 1.0 if x > 0 else (-1.0 if x < 0 else 0.0)


def elu(x, a):
    return x if x > 0 else (math.exp(x) - 1.0) * a


def elu_grad(x, a):
    return 1.0 if x > 0 else math.exp(x) * a


def leaky(x, a):
    return x if x > 0 else x * a


def safe_div(a, b):
    try:
        return a / b
    except ZeroDivisionError:
        return math.copysign(math.inf, a) * math.copysign(1.0, b) if a else math.nan


def log(x):
    if x == 0:
        return -math.inf
    return math.log(x) if x > 0 else math.nan


def power(x, n):
    try:
        return math.pow(x, float(n))
    except (ZeroDivisionError, ValueError):
        return math.inf


# (method, call on the matrix, value formula, local-derivative formula)
ELEMENTWISE = [
    ("add", lambda m: m.add(2.5), lambda x: 2.5 + x, lambda x: 1.0),
    ("add int", lambda m: m + 1, lambda x: 1.0 + x, lambda x: 1.0),
    ("radd", lambda m: 2.5 + m, lambda x: 2.5 + x, lambda x: 1.0),
    ("subtract", lambda m: m.subtract(0.3), lambda x: x - 0.3, lambda x: 1.0),
    ("sub op", lambda m: m - 0.3, lambda x: x - 0.3, lambda x: 1.0),
    ("multiply", lambda m: m.multiply(-1.7), lambda x: -1.7 * x, lambda x: -1.7),
    ("mul op", lambda m: m * -1.7, lambda x: -1.7 * x, lambda x: -1.7),
    ("rmul", lambda m: -1.7 * m, lambda x: -1.7 * x, lambda x: -1.7),
    ("divide", lambda m: m.divide(0.7), lambda x: x / 0.7, lambda x: 1.0 / 0.7),
    ("div op", lambda m: m / 0.7, lambda x: x / 0.7, lambda x: 1.0 / 0.7),
    ("divide by zero", lambda m: m / 0.0, lambda x: safe_div(x, 0.0), lambda x: math.inf),
    ("pow", lambda m: m.pow(3), lambda x: power(x, 3), lambda x: power(x, 2) * 3.0),
    ("pow op", lambda m: m**3, lambda x: power(x, 3), lambda x: power(x, 2) * 3.0),
    ("pow neg", lambda m: m.pow(-2), lambda x: power(x, -2), lambda x: power(x, -3) * -2.0),
    ("sin", lambda m: m.sin(), math.sin, math.cos),
    ("cos", lambda m: m.cos(), math.cos, lambda x: -math.sin(x)),
    ("tan", lambda m: m.tan(), math.tan, lambda x: math.pow(1.0 / math.cos(x), 2.0)),
    ("sec", lambda m: m.sec(), sec, lambda x: math.tan(x) * sec(x)),
    (
        "csc",
        lambda m: m.csc(),
        lambda x: safe_div(1.0, math.sin(x)),
        lambda x: safe_div(1.0, math.tan(x)) * -safe_div(1.0, math.sin(x)),
    ),
    (
        "cot",
        lambda m: m.cot(),
        lambda x: safe_div(1.0, math.tan(x)),
        lambda x: -math.pow(safe_div(1.0, math.sin(x)), 2.0),
    ),
    ("log", lambda m: m.log(), log, lambda x: safe_div(1.0, x)),
    ("exp", lambda m: m.exp(), math.exp, math.exp),
    ("abs", lambda m: m.abs(), math.fabs, abs_grad),
    ("relu", lambda m: m.relu(), lambda x: x if x > 0 else 0.0, relu_grad),
    (
        "leakyRelu",
        lambda m: m.leakyRelu(),
        lambda x: leaky(x, 0.01),
        lambda x: 1.0 if x > 0 else 0.01,
    ),
    (
        "leakyRelu alpha",
        lambda m: m.leakyRelu(alpha=0.2),
        lambda x: leaky(x, 0.2),
        lambda x: 1.0 if x > 0 else 0.2,
    ),
    ("tanh", lambda m: m.tanh(), math.tanh, lambda x: 1.0 - math.tanh(x) * math.tanh(x)),
    ("sigmoid", lambda m: m.sigmoid(), sigmoid, lambda x: (1.0 - sigmoid(x)) * sigmoid(x)),
    (
        "silu",
        lambda m: m.silu(),
        lambda x: sigmoid(x) * x,
        lambda x: ((sigmoid(x) * x) * (1.0 - sigmoid(x))) + sigmoid(x),
    ),
    ("elu", lambda m: m.elu(), lambda x: elu(x, 1.0), lambda x: elu_grad(x, 1.0)),
    ("elu alpha", lambda m: m.elu(alpha=0.5), lambda x: elu(x, 0.5), lambda x: elu_grad(x, 0.5)),
]

# Two rows so that a mix-up of rows and columns shows; zero and negative values reach every branch.
INPUT = [[0.3, -1.2, 2.5], [-0.7, 1.9, 0.0]]


@pytest.mark.parametrize(
    ("call", "value", "local"), [case[1:] for case in ELEMENTWISE], ids=[c[0] for c in ELEMENTWISE]
)
def test_elementwise_values_and_local_derivatives(call, value, local):
    m = from_rows(INPUT)
    out = call(m)
    assert (out.rows, out.cols) == (2, 3)
    for i, row in enumerate(INPUT):
        for j, x in enumerate(row):
            assert same(out[i, j].val, value(x)), (i, j)
    # Each element is the only consumer of its operand, so one backward per result element
    # delivers exactly that element's local derivative to the operand in the same place.
    backward_each(out)
    for i, row in enumerate(INPUT):
        for j, x in enumerate(row):
            # backward adds localGrad * 1.0 to the operand's 0.0
            assert same(m[i, j].grad, local(x) * 1.0 + 0.0), (i, j)
    assert values(m) == INPUT  # operands are never modified


def test_elementwise_on_empty_matrices_keeps_the_shape():
    for rows, cols in [(0, 3), (0, -3), (2, 0)]:
        out = Matrix(rows, cols).sigmoid()
        assert (out.rows, out.cols) == (rows, cols)


@pytest.mark.parametrize("name", ["sin", "cos", "tan", "sec", "csc", "cot", "log", "exp", "abs"])
def test_operations_functions_match_the_methods(name):
    m = from_rows([[0.4, 1.3], [2.2, 0.9]])
    via_function = getattr(operations, name)(m)
    via_method = getattr(m, name)()
    assert values(via_function) == values(via_method)
    assert getattr(operations, name)(matrix=m).rows == 2
    backward_each(via_function)
    first = grads(m)
    backward_each(via_method)
    assert grads(m) == [[2 * g for g in row] for row in first]


@pytest.mark.parametrize(
    "expression",
    [
        lambda m: 2.0 - m,
        lambda m: 2.0 / m,
        lambda m: -m,
        lambda m: m * m,
        lambda m: m / m,
        lambda m: m.pow(2.5),
        lambda m: m**2.5,
        lambda m: 2**m,
        lambda m: m + Var(1.0),
        lambda m: Var(1.0) * m,
        lambda m: m + "1",
        lambda m: m.multiply(m),
        lambda m: m.add(None),
        lambda m: m @ 2.0,
        lambda m: operations.sin(2.0),
    ],
)
def test_unsupported_operand_combinations_raise_type_error(expression):
    with pytest.raises(TypeError):
        expression(from_rows([[1.0, 2.0]]))


# --- addition and subtraction of two matrices ---------------------------------------------------

LEFT = [[1.5, -2.0, 3.25], [0.5, 4.0, -1.0]]


@pytest.mark.parametrize(
    ("right", "pick"),
    [
        ([[0.25, 1.0, -3.0], [2.0, -0.5, 8.0]], lambda i, j: (i, j)),
        ([[10.0, 20.0, 30.0]], lambda i, j: (0, j)),
        ([[100.0], [-200.0]], lambda i, j: (i, 0)),
        ([[0.125]], lambda i, j: (0, 0)),
    ],
    ids=["same shape", "row", "column", "single"],
)
@pytest.mark.parametrize(
    ("call", "sign"),
    [
        (lambda a, b: a.add(b), 1.0),
        (lambda a, b: a + b, 1.0),
        (lambda a, b: a.subtract(b), -1.0),
        (lambda a, b: a - b, -1.0),
    ],
    ids=["add", "+", "subtract", "-"],
)
def test_broadcasting_rules(right, pick, call, sign):
    left_m, right_m = from_rows(LEFT), from_rows(right)
    out = call(left_m, right_m)
    assert (out.rows, out.cols) == (2, 3)
    for i in range(2):
        for j in range(3):
            r = right[pick(i, j)[0]][pick(i, j)[1]]
            assert out[i, j].val == (LEFT[i][j] + r if sign > 0 else LEFT[i][j] - r)
    backward_each(out)
    assert grads(left_m) == [[1.0] * 3] * 2
    uses = [[0] * len(right[0]) for _ in right]
    for i in range(2):
        for j in range(3):
            a, b = pick(i, j)
            uses[a][b] += 1
    assert grads(right_m) == [[sign * n for n in row] for row in uses]


@pytest.mark.parametrize(
    ("left", "right"),
    [
        ((2, 3), (3, 2)),
        ((1, 3), (2, 3)),
        ((1, 1), (1, 3)),
        ((0, 3), (2, 3)),
        ((2, 3), (2, 2)),
        ((3, 1), (1, 3)),
        ((2, 3), (0, 3)),
        ((2, 1), (1, 2)),
    ],
)
@pytest.mark.parametrize("op", ["add", "subtract", "__add__", "__sub__"])
def test_shapes_fitting_no_rule_raise_the_add_message(left, right, op):
    with pytest.raises(RuntimeError) as error:
        getattr(Matrix(*left), op)(Matrix(*right))
    assert str(error.value) == (
        "Dimension mismatch when attempting to add matrices - "
        f"({left[0]}, {left[1]}) + ({right[0]}, {right[1]})"
    )


def test_empty_left_operand_gives_an_empty_result_once_shapes_fit():
    for right in [(1, 3), (0, 3), (1, 1)]:
        out = Matrix(0, 3) + Matrix(*right)
        assert (out.rows, out.cols, out.getValsMatrix()) == (0, 3, "")
    out = Matrix(2, 0) - Matrix(2, 1)
    assert (out.rows, out.cols) == (2, 0)


def test_single_right_element_is_expanded_only_after_all_its_consumers():
    x, a = inner(0.5)
    right = Matrix(1, 1)
    right[0, 0] = a
    out = from_rows(LEFT) - right  # six consumers of a
    for n, (i, j) in enumerate([(i, j) for i in range(2) for j in range(3)], start=1):
        assert x.grad == 0.0  # consumers still pending: nothing flows past a yet
        out[i, j].grad = 1.0
        out[i, j].backward()
        assert a.grad == -float(n)
    assert x.grad == -6.0


# --- matrix product -----------------------------------------------------------------------------


def reference_product(a, b):
    """((0.0 + a[i][0] b[0][k]) + a[i][1] b[1][k]) + ..., the order the product promises."""
    out = []
    for row in a:
        out_row = []
        for k in range(len(b[0])):
            acc = 0.0
            for t, x in enumerate(row):
                acc = acc + x * b[t][k]
            out_row.append(acc)
        out.append(out_row)
    return out


A23 = [[0.1, -2.7, 3.3], [1e16, 1.0, -1e16]]
B34 = [[1.0, 1.1, -0.2, 5.0], [1.0, -0.9, 2.4, 1e-3], [1.0, 1.0, -1.0, 2.5]]


@pytest.mark.parametrize(
    "product",
    [lambda a, b: a.matmul(b), lambda a, b: a @ b, matmul, lambda a, b: matmul(A=a, B=b)],
    ids=["method", "operator", "function", "keywords"],
)
def test_product_values_follow_the_running_sum_from_zero(product):
    a, b = from_rows(A23), from_rows(B34)
    out = product(a, b)
    assert (out.rows, out.cols) == (2, 4)
    assert values(out) == reference_product(A23, B34)
    # (1e16 + 1.0) rounds back to 1e16: summed in any other order this element would be 1.0
    assert values(out)[1][0] == 0.0


def test_zero_leaf_starts_every_running_sum():
    out = from_rows([[-0.0]]) @ from_rows([[1.0]])
    assert out[0, 0].val == 0.0 and math.copysign(1.0, out[0, 0].val) == 1.0  # 0.0 + -0.0


def test_product_gradients_go_to_the_other_operand():
    a, b, c, d = 2.0, -3.0, 0.5, 7.0
    left, right = from_rows([[a, b]]), from_rows([[c], [d]])
    out = left @ right
    assert (out.rows, out.cols) == (1, 1)
    assert out[0, 0].val == (0.0 + a * c) + b * d
    out[0, 0].grad = 1.0
    out[0, 0].backward()
    assert grads(left) == [[c, d]]
    assert grads(right) == [[a], [b]]


def test_product_gradients_sum_over_every_use():
    # small integers: every gradient sum is exact whatever order backward adds it in
    a_rows = [[1.0, -2.0, 3.0], [4.0, 0.0, -1.0]]
    b_rows = [[2.0, -1.0], [3.0, 5.0], [-4.0, 1.0]]
    a, b = from_rows(a_rows), from_rows(b_rows)
    out = a @ b
    for i in range(2):
        for k in range(2):
            out[i, k].grad = float(1 + i + 2 * k)
            out[i, k].backward()
    g = [[1.0, 3.0], [2.0, 4.0]]
    assert grads(a) == [
        [sum(g[i][k] * b_rows[t][k] for k in range(2)) for t in range(3)] for i in range(2)
    ]
    assert grads(b) == [
        [sum(a_rows[i][t] * g[i][k] for i in range(2)) for k in range(2)] for t in range(3)
    ]


def test_product_operand_waits_for_every_result_element():
    x, a = inner(2.0)
    left = Matrix(1, 1)
    left[0, 0] = a
    right = from_rows([[3.0, -5.0]])
    out = left @ right  # two consumers of a
    out[0, 0].grad = 1.0
    out[0, 0].backward()
    assert (a.grad, x.grad) == (3.0, 0.0)
    out[0, 1].grad = 1.0
    out[0, 1].backward()
    assert (a.grad, x.grad) == (-2.0, -2.0)


@pytest.mark.parametrize(
    ("left", "right"), [((1, 0), (0, 2)), ((0, 3), (3, 2)), ((2, 3), (3, 0)), ((0, 0), (0, 0))]
)
def test_product_with_an_empty_dimension(left, right):
    out = Matrix(*left) @ Matrix(*right)
    assert (out.rows, out.cols) == (left[0], right[1])
    assert values(out) == [[0.0] * right[1]] * left[0]


def test_empty_inner_dimension_gives_distinct_zero_leaves():
    out = Matrix(1, 0) @ Matrix(0, 2)
    out[0, 0].setVal(4.0)
    assert values(out) == [[4.0, 0.0]]


PRODUCT_MISMATCHES = [((2, 3), (2, 3)), ((1, 2), (3, 1)), ((3, 1), (2, 2)), ((0, 1), (0, 1))]


@pytest.mark.parametrize(("left", "right"), PRODUCT_MISMATCHES)
@pytest.mark.parametrize(
    "product",
    [lambda a, b: a.matmul(b), lambda a, b: a @ b, matmul, lambda a, b: a.matmul(other=b)],
    ids=["method", "operator", "function", "keyword"],
)
def test_product_checks_the_inner_dimension(left, right, product):
    with pytest.raises(RuntimeError) as error:
        product(Matrix(*left), Matrix(*right))
    assert str(error.value) == (
        "Dimension mismatch when attempting to multiply matrices - "
        f"({left[0]}, {left[1]}) @ ({right[0]}, {right[1]})"
    )


def filled_with_inner_nodes(rows, cols):
    m = Matrix(rows, cols)
    leaves = []
    for i in range(rows):
        for j in range(cols):
            leaf, node = inner(1.0 + i * cols + j)
            m[i, j] = node
            leaves.append(leaf)
    return m, leaves


@pytest.mark.parametrize(
    ("left", "right", "failing"),
    [
        ((1, 2), (3, 1), matmul),  # the loops would read only the first rows of the right operand
        ((2, 3), (2, 3), lambda a, b: a @ b),
        ((2, 3), (3, 2), lambda a, b: a + b),
        ((1, 3), (2, 3), lambda a, b: a - b),
    ],
)
def test_failed_operation_leaves_no_pending_consumers(left, right, failing):
    a, a_leaves = filled_with_inner_nodes(*left)
    b, b_leaves = filled_with_inner_nodes(*right)
    with pytest.raises(RuntimeError):
        failing(a, b)
    # Each operand element has exactly the consumer built here, so gradient flows past it to its
    # leaf only if the failed call recorded nothing on it.
    for m in (a, b):
        backward_each(m * 2.0)
    assert all(leaf.grad == 2.0 for leaf in a_leaves + b_leaves)


def test_free_function_is_registered_on_the_module():
    assert _morvane.matmul is matmul
    assert values(matmul(from_rows([[2.0]]), from_rows([[3.0, 4.0]]))) == [[6.0, 8.0]]


# --- softmax ------------------------------------------------------------------------------------


def reference_softmax(row):
    m = row[0]
    for x in row[1:]:
        if x > m:
            m = x
    es = [math.exp(x - m) for x in row]
    s = 0.0
    for e in es:
        s = s + e
    return [e / s for e in es]


SOFTMAX_ROWS = [
    [1.0, 2.0, 3.0],
    [-0.5, 4.0, 4.0],
    [1000.0, 1000.0, -1000.0],
    [0.1, 0.2, 0.7],
    [-1e308, -1e308, -1e308],
]


def test_softmax_values_follow_the_shifted_formula_row_by_row():
    out = from_rows(SOFTMAX_ROWS).softmax()
    assert (out.rows, out.cols) == (5, 3)
    assert values(out) == [reference_softmax(row) for row in SOFTMAX_ROWS]
    e2, e1 = math.exp(-2.0), math.exp(-1.0)
    s = ((0.0 + e2) + e1) + 1.0
    assert values(out)[0] == [e2 / s, e1 / s, 1.0 / s]
    for row in values(out):
        assert math.fsum(row) == pytest.approx(1.0, abs=1e-15)


def test_softmax_of_large_equal_inputs_does_not_overflow():
    out = from_rows([[1000.0, 1000.0]]).softmax()
    assert values(out) == [[0.5, 0.5]]


def test_softmax_row_sum_has_zero_gradient_in_its_row_only():
    rows = [[0.3, -1.2, 2.5, 0.0], [1.0, 4.0, -2.0, 0.5]]
    m = from_rows(rows)
    out = m.softmax()
    total = chain_sum(out[0])
    total.grad = 1.0
    total.backward()
    assert grads(m)[0] == pytest.approx([0.0] * 4, abs=1e-12)
    assert grads(m)[1] == [0.0] * 4


def test_softmax_gradient_against_the_jacobian():
    row = [0.3, -1.2, 2.5]
    weights = [1.0, -2.0, 0.5]
    m = from_rows([row])
    out = m.softmax()
    total = Var(0.0)
    for j, w in enumerate(weights):
        total = total + out[0, j] * w
    total.grad = 1.0
    total.backward()
    y = reference_softmax(row)
    mean = sum(w * p for w, p in zip(weights, y, strict=True))
    assert grads(m)[0] == pytest.approx(
        [p * (w - mean) for w, p in zip(weights, y, strict=True)], abs=1e-14
    )


@pytest.mark.parametrize(("rows", "cols"), [(0, 4), (2, 0), (0, 0)])
def test_softmax_of_empty_matrices_keeps_the_shape(rows, cols):
    out = Matrix(rows, cols).softmax()
    assert (out.rows, out.cols) == (rows, cols)
    assert out.getValsMatrix() == "\n" * rows


def test_softmax_leaves_its_operand_unchanged():
    m = from_rows([[3.0, 1.0]])
    m.softmax()
    assert values(m) == [[3.0, 1.0]] and grads(m) == [[0.0, 0.0]]


# --- gradient check by central finite differences -----------------------------------------------


def dense_softmax(a, b, bias, weights):
    out = (a @ b + bias).relu().softmax()
    return reduce(out, weights)


def mixed_family(a, b, bias, weights):
    column = Matrix(a.rows, 1)
    for i in range(a.rows):
        column[i, 0] = a[i, 0] * 0.5  # shares a's nodes: the graph reaches a along two paths
    z = (a @ b - column).tanh() * 1.5
    z = z.sigmoid().add(0.25).log() + (z.silu() - bias).elu(0.7)
    return reduce(z.leakyRelu(0.1).pow(2).sin().exp() / 3.0, weights)


def reduce(m, weights):
    total = Var(0.0)
    for i in range(m.rows):
        for j in range(m.cols):
            total = total + m[i, j] * weights[i][j]
    return total


A_VALUES = [[0.9, -0.4, 1.3], [-0.8, 0.6, 0.2]]
B_VALUES = [[0.5, -1.1, 0.7, 0.2], [1.2, 0.3, -0.6, 0.9], [-0.4, 0.8, 0.1, 1.5]]
BIAS_VALUES = [[0.1, -0.2, 0.35, -0.9]]
WEIGHTS = [[1.0, -0.5, 2.0, 0.3], [-1.5, 0.7, 0.4, 1.1]]


@pytest.mark.parametrize("expression", [dense_softmax, mixed_family])
def test_gradients_match_central_finite_differences(expression):
    shapes = {"a": A_VALUES, "b": B_VALUES, "bias": BIAS_VALUES}

    def evaluate(nudged=None, step=0.0):
        mats = {}
        for name, rows in shapes.items():
            mats[name] = from_rows(rows)
            if nudged and nudged[0] == name:
                i, j = nudged[1:]
                mats[name][i, j] = rows[i][j] + step
        return expression(mats["a"], mats["b"], mats["bias"], WEIGHTS), mats

    total, mats = evaluate()
    total.grad = 1.0
    total.backward()
    h = 1e-6
    checked = 0
    for name, rows in shapes.items():
        for i, row in enumerate(rows):
            for j in range(len(row)):
                plus = evaluate((name, i, j), h)[0].val
                minus = evaluate((name, i, j), -h)[0].val
                estimate = (plus - minus) / (2 * h)
                assert mats[name][i, j].grad == pytest.approx(estimate, rel=1e-6, abs=1e-8), (
                    name,
                    i,
                    j,
                )
                checked += abs(estimate) > 1e-3
    assert checked > 10  # the check is not passing on gradients that are all zero
