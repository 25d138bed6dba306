"""What user code can do to the module: none of it may crash the process or corrupt memory.

Each case is plain Python that a user could write: writing a view back into its own slot, classes
with two of the module's classes as bases, objects made by __new__ alone, conversions that raise or
call back into the module, reference cycles through the links that keep owners alive, threads.
"""

import gc
import math
import threading
import weakref
from decimal import Decimal
from fractions import Fraction

import _morvane as mv
import pytest
from helpers import from_rows, values

# --- writing a slot with a view of itself --------------------------------------------------------


def write_view_back(m):
    v = m[0, 1]
    m[0, 1] = v


def write_read_back(m):
    m[0, 2] = m[0, 2]


def write_negative_alias(m):
    m[0, -1] = m[0, 2]


def swap_within_row(m):
    m[0] = [m[0, 2], m[0, 1], m[0, 0]]


@pytest.mark.parametrize(
    ("write", "expected_row"),
    [
        (write_view_back, [1.0, 2.0, 3.0]),
        (write_read_back, [1.0, 2.0, 3.0]),
        (write_negative_alias, [1.0, 2.0, 3.0]),
        (swap_within_row, [3.0, 2.0, 1.0]),
    ],
)
def test_slot_written_with_a_view_of_its_own_row(write, expected_row):
    m = from_rows([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    write(m)
    gc.collect()
    assert values(m) == [expected_row, [4.0, 5.0, 6.0]]
    total = m[0, 0] + m[0, 1] * m[0, 2]
    total.grad = 1.0
    total.backward()
    assert m[0, 1].grad == m[0, 2].val


def test_weight_written_with_its_own_view_still_trains():
    layer = mv.Linear(2, 2)
    layer.W[1, 0] = layer.W[1, 0]
    before = layer.W[1, 0].val
    out = layer.forward(from_rows([[0.0, 1.0]]))
    out[0, 0].grad = 1.0
    out[0, 0].backward()
    assert layer.W[1, 0].grad == 1.0
    layer.optimizeWeights(0.5)
    assert layer.W[1, 0].val == before - 0.5


# --- Python classes with two of the module's classes as bases ------------------------------------


class NetworkVar(mv.NeuralNetwork, mv.Var):
    def __init__(self, value):
        mv.NeuralNetwork.__init__(self, [mv.ReLU()])
        mv.Var.__init__(self, value)


class MatrixVar(mv.Matrix, mv.Var):
    def __init__(self, value):
        mv.Matrix.__init__(self, 2, 3)
        mv.Var.__init__(self, value)


class VarMatrix(mv.Var, mv.Matrix):
    def __init__(self, value):
        mv.Var.__init__(self, value)
        mv.Matrix.__init__(self, 2, 3)


@pytest.mark.parametrize("cls", [NetworkVar, VarMatrix])
@pytest.mark.parametrize(
    ("expression", "expected"),
    [
        (lambda x: mv.Var(1.0) + x, 3.0),
        (lambda x: x + mv.Var(1.0), 3.0),
        (lambda x: 2.0 + x, 4.0),
        (lambda x: x - 0.5, 1.5),
        (lambda x: 1.0 - x, -1.0),
        (lambda x: x * x, 4.0),
        (lambda x: 8.0 / x, 4.0),
        (lambda x: -x, -2.0),
        (lambda x: x**3, 8.0),
        (lambda x: x.exp().log(), 2.0),
        (lambda x: mv.operations.abs(x), 2.0),
    ],
)
def test_var_with_a_second_native_base(cls, expression, expected):
    x = cls(2.0)
    result = expression(x)
    assert result.val == pytest.approx(expected, rel=1e-15)
    result.grad = 1.0
    result.backward()
    assert math.isfinite(x.grad)
    # The other base's object is untouched by the arithmetic.
    if isinstance(x, mv.Matrix):
        assert (x.rows, x.cols) == (2, 3)
        assert values(x) == [[0.0] * 3] * 2
    else:
        assert x.getNetworkArchitecture() == "ReLU()\n"


@pytest.mark.parametrize(
    ("expression", "check"),
    [
        # Python looks methods up in Matrix first, so a Matrix method answers where it has one.
        (lambda x: mv.Var(1.0) + x, lambda r: r.val == 3.0),
        (lambda x: mv.Var(3.0) * x, lambda r: r.val == 6.0),
        (lambda x: 2.0 + x, lambda r: values(r) == [[2.0] * 3] * 2),
        (lambda x: x.exp(), lambda r: values(r) == [[1.0] * 3] * 2),
        (lambda x: x.getVal(), lambda r: r == 2.0),
    ],
)
def test_matrix_first_then_var(expression, check):
    x = MatrixVar(2.0)
    assert check(expression(x))
    assert x.val == 2.0 and values(x) == [[0.0] * 3] * 2


@pytest.mark.parametrize(
    "expression", [lambda x: x + mv.Var(1.0), lambda x: x * x, lambda x: x / mv.Var(2.0)]
)
def test_matrix_first_then_var_refuses_what_neither_takes(expression):
    with pytest.raises(TypeError):
        expression(MatrixVar(2.0))


def test_matrix_with_a_second_native_base_multiplies_correctly():
    x = MatrixVar(5.0)
    x[0] = [1.0, 2.0, 3.0]
    product = x @ from_rows([[1.0], [1.0], [1.0]])
    assert values(product) == [[6.0], [0.0]]
    assert x.val == 5.0


# --- objects made by __new__ alone ---------------------------------------------------------------


def fresh(cls):
    return cls.__new__(cls)


def bare_net():
    return fresh(mv.NeuralNetwork)


UNINITIALISED_USES = {
    "Var.getVal": lambda: fresh(mv.Var).getVal(),
    "Var.val": lambda: fresh(mv.Var).val,
    "Var.setVal": lambda: fresh(mv.Var).setVal(1.0),
    "Var.repr": lambda: repr(fresh(mv.Var)),
    "Var.backward": lambda: fresh(mv.Var).backward(),
    "Var+bare": lambda: mv.Var(2.0) + fresh(mv.Var),
    "bare+Var": lambda: fresh(mv.Var) + mv.Var(2.0),
    "float+bare": lambda: 2.0 + fresh(mv.Var),
    "bare*float": lambda: fresh(mv.Var) * 2.0,
    "-bare": lambda: -fresh(mv.Var),
    "bare.sin": lambda: fresh(mv.Var).sin(),
    "operations.exp": lambda: mv.operations.exp(fresh(mv.Var)),
    "matrix slot": lambda: mv.Matrix(1, 1).__setitem__((0, 0), fresh(mv.Var)),
    "matrix row": lambda: mv.Matrix(1, 2).__setitem__(0, [1.0, fresh(mv.Var)]),
    "Matrix.rows": lambda: fresh(mv.Matrix).rows,
    "Matrix.getValsMatrix": lambda: fresh(mv.Matrix).getValsMatrix(),
    "Matrix[0, 0]": lambda: fresh(mv.Matrix)[0, 0],
    "Matrix @": lambda: mv.Matrix(1, 1) @ fresh(mv.Matrix),
    "matmul": lambda: mv.matmul(fresh(mv.Matrix), mv.Matrix(1, 1)),
    "MSELoss": lambda: mv.MSELoss(fresh(mv.Matrix), mv.Matrix(1, 1)),
    "Linear.W": lambda: fresh(mv.Linear).W,
    "Linear.forward": lambda: fresh(mv.Linear).forward(mv.Matrix(1, 1)),
    "Layer.name": lambda: fresh(mv.ReLU).name,
    "ReLU.forward": lambda: fresh(mv.ReLU).forward(mv.Matrix(1, 1)),
    "network of bare layer": lambda: mv.NeuralNetwork([fresh(mv.Linear)]),
    "addLayer bare": lambda: mv.NeuralNetwork([]).addLayer(fresh(mv.Sigmoid)),
    "Network.saveWeights": lambda: bare_net().saveWeights("/nonexistent/never-written.bin"),
    "Network.forward": lambda: bare_net().forward(mv.Matrix(1, 1)),
    "Network.layers": lambda: bare_net().layers,
    "optimizer on bare network": lambda: mv.SGDOptimizer(0.1, bare_net()),
    "bare optimizer": lambda: fresh(mv.GradientDescentOptimizer).optimize(),
    "bare SGD reset": lambda: fresh(mv.SGDOptimizer).resetGrad(),
}


@pytest.mark.parametrize("use", UNINITIALISED_USES.values(), ids=UNINITIALISED_USES.keys())
def test_use_of_an_uninitialised_instance_is_a_type_error(use):
    with pytest.raises(TypeError):
        use()
    gc.collect()


# --- conversions that refuse, raise, or call back into the module --------------------------------


class RealButNotIndex:
    """Like a numpy float: converts to float and truncates to int, but is no index."""

    def __float__(self):
        return 0.5

    def __int__(self):
        return 0

    def __repr__(self):  # the same test id in every process that collects it
        return "RealButNotIndex()"

    def __trunc__(self):
        return 0


@pytest.mark.parametrize(
    "exponent", [RealButNotIndex(), Fraction(1, 2), Decimal("0.5"), 0.5], ids=repr
)
def test_integer_parameters_take_no_truncated_number(exponent):
    with pytest.raises(TypeError):
        mv.Var(4.0) ** exponent
    with pytest.raises(TypeError):
        mv.Var(4.0).pow(exponent)
    with pytest.raises(TypeError):
        mv.Linear(2, exponent)


@pytest.mark.parametrize("index", [RealButNotIndex(), Fraction(3, 2), Decimal("1.9")], ids=repr)
def test_matrix_index_takes_no_truncated_number(index):
    m = from_rows([[1.0, 2.0], [3.0, 4.0]])
    with pytest.raises(RuntimeError, match="Unable to cast"):
        m[index, 0]


class Raises:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error

    def __index__(self):
        raise self.error


class Mine(Exception):
    pass


FLOAT_USES = {
    "Var()": lambda x: mv.Var(x),
    "v + x": lambda x: mv.Var(1.0) + x,
    "x - v": lambda x: x - mv.Var(1.0),
    "v.add": lambda x: mv.Var(1.0).add(x),
    "val =": lambda x: setattr(mv.Var(1.0), "val", x),
    "M * x": lambda x: mv.Matrix(1, 1) * x,
    "M[0, 0] =": lambda x: mv.Matrix(1, 1).__setitem__((0, 0), x),
    "LeakyReLU": lambda x: mv.LeakyReLU(x),
    "SGD momentum": lambda x: mv.SGDOptimizer(0.1, mv.NeuralNetwork([]), momentum=x),
    "v ** x": lambda x: mv.Var(1.0) ** x,
    "M[x, 0]": lambda x: mv.Matrix(1, 1)[x, 0],
    "Linear(x, 1)": lambda x: mv.Linear(x, 1),
}


@pytest.mark.parametrize("error", [Mine("mine"), KeyboardInterrupt(), TypeError("typed")], ids=repr)
@pytest.mark.parametrize("use", FLOAT_USES.values(), ids=FLOAT_USES.keys())
def test_users_exception_in_a_conversion_propagates_unchanged(use, error):
    with pytest.raises(type(error)) as raised:
        use(Raises(error))
    assert raised.value is error


def test_failed_row_write_stores_nothing_and_keeps_the_users_exception():
    m = from_rows([[1.0, 2.0, 3.0]])
    error = Mine("third")
    with pytest.raises(Mine) as raised:
        m[0] = [7.0, 8.0, Raises(error)]
    assert raised.value is error
    assert values(m) == [[1.0, 2.0, 3.0]]


def test_conversion_that_rewrites_the_row_being_written():
    m = from_rows([[1.0, 2.0, 3.0]])
    keep = m[0, 2]

    class Rewrites:
        def __float__(self):
            m[0] = [10.0, 20.0, 30.0]
            m[0, 2] = mv.Var(99.0)
            return 5.0

    m[0] = [Rewrites(), m[0, 1], 4.0]
    gc.collect()
    # The item m[0, 1] is a view of the slot, read after the first item rewrote the row.
    assert values(m) == [[5.0, 20.0, 4.0]]
    assert keep.val == 4.0  # a view shows its slot


def test_index_that_rewrites_the_matrix_being_indexed():
    m = from_rows([[1.0, 2.0], [3.0, 4.0]])

    class Index:
        def __index__(self):
            m[1] = [30.0, 40.0]
            return 1

    m[Index(), 0] = 7.0
    assert values(m) == [[1.0, 2.0], [7.0, 40.0]]


# --- reference cycles through the links that keep an owner alive ---------------------------------


class OwnsItsOptimizer(mv.NeuralNetwork):
    def __init__(self):
        super().__init__([mv.Linear(30, 30)])
        self.opt = mv.SGDOptimizer(0.1, self)


class OwnsItsWeights(mv.Linear):
    def __init__(self):
        super().__init__(30, 30)
        self.weights = self.W


class OwnsItsElement(mv.Matrix):
    def __init__(self):
        super().__init__(30, 30)
        self.first = self[0, 0]


class OwnsAGradientDescent(mv.NeuralNetwork):
    def __init__(self):
        super().__init__([])
        self.opt = mv.GradientDescentOptimizer(0.1, self)


@pytest.mark.parametrize(
    "cls", [OwnsItsOptimizer, OwnsItsWeights, OwnsItsElement, OwnsAGradientDescent]
)
def test_cycles_through_kept_alive_owners_are_collected(cls):
    refs = [weakref.ref(cls()) for _ in range(20)]
    gc.collect()
    assert [r() for r in refs] == [None] * 20


def test_collecting_a_cycle_leaves_outside_views_working():
    owner = OwnsItsElement()
    owner[0, 0] = 3.0
    outside = owner.first  # a second reference from outside the cycle
    del owner
    gc.collect()
    assert outside.val == 3.0


class SubVar(mv.Var):
    pass


# Operator results are built and freed outside pybind11's own paths, while results of methods,
# subclass instances and constructed values go through pybind11's: each dies with its last
# reference, weak references included.
@pytest.mark.parametrize(
    "make",
    [
        lambda a, b: a + b,
        lambda a, b: a * 2.0,
        lambda a, b: 3.0 - b,
        lambda a, b: -a,
        lambda a, b: a.add(b),
        lambda a, b: mv.Var(a.val),
        lambda a, b: SubVar(a.val) + b,
    ],
    ids=["var-var", "var-float", "float-var", "negative", "method", "constructed", "subclass"],
)
def test_weak_reference_to_a_var_dies_with_it(make):
    a, b = mv.Var(1.5), mv.Var(2.5)
    result = make(a, b)
    ref = weakref.ref(result)
    assert ref() is result
    del result
    assert ref() is None
    assert make(a, b).val == make(mv.Var(1.5), mv.Var(2.5)).val  # operands still whole


# --- threads, each with its own network ---------------------------------------------------------


def train(seed_values, steps=15):
    layer1, layer2 = mv.Linear(3, 4), mv.Linear(4, 1)
    for layer in (layer1, layer2):
        for i in range(layer.W.rows):
            layer.W[i] = [seed_values[(i * 7 + j) % len(seed_values)] for j in range(layer.W.cols)]
    net = mv.NeuralNetwork([layer1, mv.Tanh(), layer2])
    opt = mv.SGDOptimizer(0.05, net, momentum=0.9)
    x = from_rows([[0.1, 0.2, 0.3], [-0.4, 0.5, -0.6]])
    y = from_rows([[1.0], [-1.0]])
    losses = []
    for _ in range(steps):
        loss = mv.MSELoss(y, net.forward(x))
        loss.grad = 1.0
        loss.backward()
        opt.optimize()
        opt.resetGrad()
        losses.append(loss.val)
    return losses


def test_threads_training_separate_networks_match_a_sequential_run():
    seeds = [[0.1 * (k + 1) * (-1) ** k for k in range(5 + t)] for t in range(4)]
    expected = [train(s) for s in seeds]
    results = [None] * len(seeds)

    def work(t):
        results[t] = train(seeds[t])

    threads = [threading.Thread(target=work, args=(t,)) for t in range(len(seeds))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == expected
