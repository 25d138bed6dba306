"""The module frame: names and their order, the class hierarchy, and how native failures surface."""

import importlib
import sys
import types

import _morvane
import pytest

FIRST_SENTENCE = (
    "Morvane is a fully implemented automatic differentiation engine with custom matrices and a "
    "full neural network architecture and training pipeline."
)

PUBLIC_NAMES = [
    "Var",
    "Matrix",
    "Layer",
    "Linear",
    "ReLU",
    "LeakyReLU",
    "Sigmoid",
    "Tanh",
    "SiLU",
    "ELU",
    "Softmax",
    "NeuralNetwork",
    "Optimizer",
    "GradientDescentOptimizer",
    "SGDOptimizer",
    "matmul",
    "MSELoss",
    "MAELoss",
    "BCELoss",
    "CrossEntropyLoss",
    "CrossEntropyLossWithLogits",
    "operations",
]

OPERATION_NAMES = ["sin", "cos", "tan", "sec", "csc", "cot", "log", "exp", "abs"]


def public(namespace):
    return [name for name in namespace if not name.startswith("_")]


def test_runs_under_python_312():
    assert sys.version_info[:2] == (3, 12)
    assert sys.modules["_morvane"] is _morvane
    assert importlib.import_module("_morvane") is _morvane


def test_docstring_opens_with_the_summary_sentence():
    doc = _morvane.__doc__
    assert doc.startswith(FIRST_SENTENCE + " ")
    assert "Python bindings" in doc[len(FIRST_SENTENCE) :]


def test_public_names_in_registration_order_and_nothing_else():
    assert public(vars(_morvane)) == PUBLIC_NAMES
    assert not hasattr(_morvane, "__version__")


def test_operations_is_a_registered_submodule():
    ops = _morvane.operations
    assert isinstance(ops, types.ModuleType)
    assert ops.__name__ == "_morvane.operations"
    assert sys.modules["_morvane.operations"] is ops
    assert ops.__file__ == _morvane.__file__
    assert ops.__doc__ is None
    assert importlib.import_module("_morvane.operations") is ops
    import _morvane.operations as imported

    assert imported is ops
    assert public(vars(ops)) == OPERATION_NAMES


@pytest.mark.parametrize(
    "name", ["Linear", "ReLU", "LeakyReLU", "Sigmoid", "Tanh", "SiLU", "ELU", "Softmax"]
)
def test_layers_subclass_layer(name):
    cls = getattr(_morvane, name)
    assert issubclass(cls, _morvane.Layer)
    assert cls.__bases__ == (_morvane.Layer,)


@pytest.mark.parametrize("name", ["GradientDescentOptimizer", "SGDOptimizer"])
def test_optimizers_subclass_optimizer(name):
    cls = getattr(_morvane, name)
    assert cls.__bases__ == (_morvane.Optimizer,)


@pytest.mark.parametrize("name", ["Var", "Matrix", "Layer", "NeuralNetwork", "Optimizer"])
def test_roots_have_no_module_base(name):
    cls = getattr(_morvane, name)
    assert not any(base.__module__ == "_morvane" for base in cls.__mro__[1:])


def test_unrelated_hierarchies_stay_apart():
    assert not issubclass(_morvane.Linear, _morvane.Optimizer)
    assert not issubclass(_morvane.SGDOptimizer, _morvane.Layer)
    assert not issubclass(_morvane.NeuralNetwork, _morvane.Layer)


@pytest.mark.parametrize("name", ["Layer", "Optimizer"])
def test_abstract_bases_cannot_be_constructed(name):
    with pytest.raises(TypeError):
        getattr(_morvane, name)()


def test_index_error_from_matrix_index():
    m = _morvane.Matrix(2, 2)
    with pytest.raises(IndexError, match=r"^Matrix indices 2 and 0 out of range$"):
        m[2, 0]


def test_runtime_error_from_shape_mismatch():
    with pytest.raises(RuntimeError) as caught:
        _morvane.Matrix(2, 2) + _morvane.Matrix(3, 3)
    assert str(caught.value) == (
        "Dimension mismatch when attempting to add matrices - (2, 2) + (3, 3)"
    )


def test_value_error_from_impossible_size():
    with pytest.raises(ValueError):
        _morvane.Matrix(-1, 2)


def test_refuses_isolated_subinterpreter():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(interpreters.RunFailedError, match="ImportError"):
            interpreters.run_string(interp, "import _morvane")
    finally:
        interpreters.destroy(interp)
