"""Gradients from backward() checked against central finite differences."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
from _morvane import Matrix, Var

from morvane.autodiff import backward
from morvane.data import as_float_array, to_matrix, to_numpy

Input = float | npt.ArrayLike


class GradcheckError(RuntimeError):
    """backward() and the finite differences disagree."""


def _as_inputs(inputs: Sequence[Input]) -> list[float | npt.NDArray[np.float64]]:
    converted: list[float | npt.NDArray[np.float64]] = []
    for k, item in enumerate(inputs):
        if isinstance(item, Var | Matrix):
            raise TypeError(f"input {k}: give numbers, not a {type(item).__name__}")
        if np.ndim(item) == 0:
            converted.append(float(item))  # type: ignore[arg-type]
        else:
            converted.append(as_float_array(item, f"input {k}").copy())
    return converted


def _leaves(values: Sequence[float | npt.NDArray[np.float64]]) -> list[Var | Matrix]:
    return [Var(v) if isinstance(v, float) else to_matrix(v) for v in values]


def _call(f: Callable[..., Any], leaves: Sequence[Var | Matrix]) -> Var:
    out = f(*leaves)
    if not isinstance(out, Var):
        raise TypeError(f"the function must return one Var, not {type(out).__name__}")
    return out


def _shifted(
    f: Callable[..., Any],
    values: Sequence[float | npt.NDArray[np.float64]],
    k: int,
    index: tuple[int, ...],
    delta: float,
) -> float:
    """f's value with element `index` of input k moved by delta."""
    moved = list(values)
    value = values[k]
    if isinstance(value, float):
        moved[k] = value + delta
    else:
        array = value.copy()
        array[index] += delta
        moved[k] = array
    return _call(f, _leaves(moved)).val


def gradcheck(
    f: Callable[..., Var],
    inputs: Sequence[Input],
    *,
    eps: float = 1e-6,
    atol: float = 1e-5,
    rtol: float = 1e-3,
    raise_exception: bool = True,
) -> bool:
    """Whether morvane.backward() gives f's gradient with respect to every input.

    `f` takes one argument per input: a Var for a number, a Matrix for a 2-D array, and returns
    one Var. Each partial derivative from backward() is compared with the central difference
    (f(x + eps) - f(x - eps)) / (2 eps), computed on fresh inputs, and passes when
    |analytic - numeric| <= atol + rtol |numeric|. A mismatch raises GradcheckError naming every
    failing input and element (or returns False with raise_exception=False).
    """
    values = _as_inputs(inputs)
    leaves = _leaves(values)
    backward(_call(f, leaves))

    failures = []
    for k, (value, leaf) in enumerate(zip(values, leaves, strict=True)):
        if isinstance(leaf, Var):
            analytic = np.array([[leaf.grad]])
        else:
            analytic = to_numpy(leaf, grad=True)
        for index in np.ndindex(analytic.shape):
            numeric = (_shifted(f, values, k, index, eps) - _shifted(f, values, k, index, -eps)) / (
                2 * eps
            )
            # Written so that NaN on either side fails.
            got = float(analytic[index])
            if not abs(got - numeric) <= atol + rtol * abs(numeric):
                where = f"input {k}" if isinstance(value, float) else f"input {k}{list(index)}"
                failures.append(f"{where}: backward {got!r}, finite difference {numeric!r}")
    if failures and raise_exception:
        raise GradcheckError("gradients disagree:\n  " + "\n  ".join(failures))
    return not failures
