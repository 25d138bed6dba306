"""Differentiable functions beyond the module's own operations, and functions of one's own.

    y = mv.softplus(x)            # a Var, or a Matrix element by element
    z = mv.power(x, 2.5)          # a real exponent; mv.power(x, y) with a Var exponent

    @mv.scalar_function
    def softsign(x: float) -> tuple[float, tuple[float, ...]]:
        return x / (1 + abs(x)), (1 / (1 + abs(x)) ** 2,)

    y = softsign(v)               # one node, op "custom", one edge to v
    m2 = softsign(m)              # element by element over a Matrix

Every built-in records one node per element, as the module's own operations do; its value comes
from C's <cmath> and its derivative from the formula in its docstring.
"""

from __future__ import annotations

import functools
import itertools
import numbers
from collections.abc import Callable, Iterable, Sequence, Sized
from typing import cast, overload

from _morvane import Matrix, Var

from morvane import _native


def _operand(name: str, x: object) -> Var | Matrix:
    if not isinstance(x, Var | Matrix):
        raise TypeError(f"{name}() takes a Var or a Matrix, not {type(x).__name__}")
    return x


@overload
def sqrt(x: Var) -> Var: ...
@overload
def sqrt(x: Matrix) -> Matrix: ...
def sqrt(x: Var | Matrix) -> Var | Matrix:
    """sqrt x, with d/dx = 1 / (2 sqrt x): +inf at 0, NaN below 0."""
    return _native.sqrt(_operand("sqrt", x))


@overload
def log1p(x: Var) -> Var: ...
@overload
def log1p(x: Matrix) -> Matrix: ...
def log1p(x: Var | Matrix) -> Var | Matrix:
    """ln(1 + x), exact for tiny x, with d/dx = 1 / (1 + x)."""
    return _native.log1p(_operand("log1p", x))


@overload
def expm1(x: Var) -> Var: ...
@overload
def expm1(x: Matrix) -> Matrix: ...
def expm1(x: Var | Matrix) -> Var | Matrix:
    """e^x - 1, exact for tiny x, with d/dx = e^x."""
    return _native.expm1(_operand("expm1", x))


@overload
def softplus(x: Var) -> Var: ...
@overload
def softplus(x: Matrix) -> Matrix: ...
def softplus(x: Var | Matrix) -> Var | Matrix:
    """ln(1 + e^x), with d/dx = sigmoid x.

    Computed as ln(1 + e^-|x|) + max(x, 0): nothing overflows, and a large x gives x itself.
    """
    return _native.softplus(_operand("softplus", x))


@overload
def power(x: Var, exponent: Var | float) -> Var: ...
@overload
def power(x: float, exponent: Var) -> Var: ...
@overload
def power(x: Matrix, exponent: Var | float) -> Matrix: ...
def power(x: Var | Matrix | float, exponent: Var | float) -> Var | Matrix:
    """x^p, with d/dx = p x^(p-1), and d/dp = x^p ln x when the exponent is a Var.

    The base is a Var or a Matrix (element by element, every element to the same exponent), the
    exponent a Var or a real number; a number exponent is a constant and gets no edge. A number
    base with a Var exponent becomes a leaf, as the 2.0 of `2.0 - x` does.

    The value is C's pow(). Conventions where the formulas fail: for p == 0, d/dx is 0 (x^0 is
    the constant 1); at x == 0 with p >= 0, d/dp is 0 (x^p is 0 for every p > 0). A negative base
    with a non-integer exponent has no real power: NaN.
    """
    if isinstance(exponent, Var):
        p: Var | float = exponent
    elif isinstance(exponent, numbers.Real) and not isinstance(exponent, bool):
        p = float(exponent)
    else:
        raise TypeError(f"power() takes a Var or a real exponent, not {type(exponent).__name__}")
    if isinstance(x, Var | Matrix):
        return _native.power(x, p)
    if isinstance(x, numbers.Real) and not isinstance(x, bool) and isinstance(p, Var):
        return _native.power(Var(float(x)), p)
    raise TypeError(
        f"power() takes a Var or a Matrix base (or a number with a Var exponent), "
        f"not {type(x).__name__} ** {type(exponent).__name__}"
    )


# Node address -> name of the function that recorded it, for the pictures and mv.graph. A node
# cannot carry the name, so it is kept here by the node's address. Only scalar_function records
# custom nodes, and each registers its node as it is made, so a custom node that lives has its
# own entry: an address freed and given again to a new custom node is registered anew, and one
# given to any other node is not read (only custom nodes are looked up). Dead entries are
# forgotten, oldest first, once there are more than _NAMED_NODES; a node that old then shows as
# "custom", never under another function's name.
_NAMED_NODES = 1 << 17
_function_names: dict[int, str] = {}


def _register(node: Var, name: str) -> Var:
    address = _native.node_address(node)
    _function_names.pop(address, None)  # a reused address moves to the newest end
    _function_names[address] = name
    if len(_function_names) > _NAMED_NODES:
        for old in list(itertools.islice(_function_names, _NAMED_NODES // 2)):
            del _function_names[old]
    return node


def function_name(address: int) -> str | None:
    """The name of the function whose custom node lives at `address`, where it is known."""
    return _function_names.get(address)


# What a function of one's own returns: its value and one local derivative per argument.
ScalarResult = tuple[float, Sequence[float]]


def _is_real(x: object) -> bool:
    return isinstance(x, numbers.Real) and not isinstance(x, bool)


class ScalarFunction:
    """A differentiable function defined by its value and local derivatives (`scalar_function`)."""

    def __init__(self, f: Callable[..., ScalarResult]) -> None:
        self._f = f
        self._name: str = getattr(f, "__qualname__", repr(f))
        # What a picture shows: the plain name; a method or nested function keeps its qualname.
        self._label = self._name.rpartition("<locals>.")[2]
        functools.update_wrapper(self, f)

    @overload
    def __call__(self, *args: Var | float) -> Var: ...
    @overload
    def __call__(self, *args: Var | Matrix | float) -> Var | Matrix: ...
    def __call__(self, *args: Var | Matrix | float) -> Var | Matrix:
        shape: tuple[int, int] | None = None
        for k, arg in enumerate(args):
            if isinstance(arg, Matrix):
                if shape is not None and shape != (arg.rows, arg.cols):
                    raise ValueError(
                        f"{self._name}(): argument {k} is a {arg.rows} x {arg.cols} Matrix, "
                        f"the ones before it {shape[0]} x {shape[1]}"
                    )
                shape = (arg.rows, arg.cols)
            elif not isinstance(arg, Var) and not _is_real(arg):
                raise TypeError(
                    f"{self._name}(): argument {k} must be a Var, a Matrix or a real number, "
                    f"not {type(arg).__name__}"
                )
        if shape is None:  # no Matrix among the arguments
            node = _native.custom_node(*self._evaluate(cast("tuple[Var | float, ...]", args)))
            return _register(node, self._label)
        # Every element is evaluated and checked before any node is recorded, so an exception
        # (the function's own, or a bad result) leaves the operands' graphs as they were.
        rows, cols = shape
        elements = [
            [
                self._evaluate([a[i, j] if isinstance(a, Matrix) else a for a in args])
                for j in range(cols)
            ]
            for i in range(rows)
        ]
        out = Matrix(rows, cols)
        for i, row in enumerate(elements):
            out[i] = [_register(_native.custom_node(v, edges), self._label) for v, edges in row]
        return out

    def _evaluate(self, args: Sequence[Var | float]) -> tuple[float, list[tuple[Var, float]]]:
        """The function's value at the arguments, and an edge per Var argument."""
        result = self._f(*(a.val if isinstance(a, Var) else float(a) for a in args))
        value, derivatives = self._checked(result, len(args))
        edges = [(a, d) for a, d in zip(args, derivatives, strict=True) if isinstance(a, Var)]
        return value, edges

    def _checked(self, result: object, arity: int) -> tuple[float, list[float]]:
        expected = f"(value, derivatives) with {arity} derivative(s), one per argument"
        if not isinstance(result, tuple) or len(result) != 2:
            raise TypeError(f"{self._name}() must return {expected}, not {result!r}")
        value, derivatives = result
        if not _is_real(value):
            raise TypeError(f"{self._name}() returned a value of type {type(value).__name__}")
        if isinstance(derivatives, str | bytes) or not isinstance(derivatives, Iterable):
            raise TypeError(f"{self._name}() must return {expected}, not {result!r}")
        # One past the arity is enough to know there are too many; an endless generator would
        # otherwise never be done.
        taken = list(itertools.islice(derivatives, arity + 1))
        if len(taken) != arity:
            if isinstance(derivatives, Sized):
                given = str(len(derivatives))
            else:
                given = f"more than {arity}" if len(taken) > arity else str(len(taken))
            raise ValueError(
                f"{self._name}() returned {given} derivative(s) for {arity} argument(s)"
            )
        derivatives = taken
        for k, d in enumerate(derivatives):
            if not _is_real(d):
                raise TypeError(
                    f"{self._name}() returned a derivative of type {type(d).__name__} "
                    f"for argument {k}"
                )
        return float(value), [float(d) for d in derivatives]


def scalar_function(f: Callable[..., ScalarResult]) -> ScalarFunction:
    """Make `f` a differentiable function of Vars, recorded as one node per call.

    `f` takes plain floats and returns `(value, derivatives)`: its value and the tuple of its
    partial derivatives there, one per argument, in order. The result is called with Vars,
    real numbers and Matrices: each call records one node (op "custom") holding the value, with
    an edge to each Var argument carrying its derivative; a number argument is a constant and its
    derivative is not recorded. With Matrix arguments (all of one shape) it applies element by
    element and returns a new Matrix; Var and number arguments are then the same in every
    element.

    A wrong result (not a pair, a value or derivative that is not a real number, the wrong
    number of derivatives) raises TypeError or ValueError naming `f`; an exception `f` raises
    propagates as it is. Either way nothing is recorded.
    """
    return ScalarFunction(f)
