"""Whole arrays in and out of a Matrix, in one native call each way."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt
from _morvane import Matrix

from morvane import _native

# bool, signed and unsigned integers, floats: every kind that converts to float64 without a choice.
_REAL_KINDS = "biuf"


def as_float_array(data: npt.ArrayLike, name: str = "data") -> npt.NDArray[np.float64]:
    """`data` as a 2-D C-contiguous float64 array (a copy only where numpy must make one).

    TypeError for anything but real numbers (complex, strings, objects such as Var); ValueError
    for any other number of dimensions or for ragged rows.
    """
    array = np.asarray(data)
    if array.dtype.kind not in _REAL_KINDS:
        raise TypeError(f"{name} must hold real numbers, not {array.dtype}")
    if array.ndim != 2:
        raise ValueError(
            f"{name} must be 2-D (one row per sample), got shape {array.shape}; "
            "reshape(-1, 1) makes a column, reshape(1, -1) a row"
        )
    return np.ascontiguousarray(array, dtype=np.float64)


def to_matrix(data: npt.ArrayLike) -> Matrix:
    """A Matrix of fresh leaves holding a 2-D array-like (numpy array, list of lists).

    Values are converted to float64 and stored exactly, NaN and infinities included.
    """
    return _native.matrix_from_array(as_float_array(data))


def to_numpy(matrix: Matrix, grad: bool = False) -> npt.NDArray[np.float64]:
    """A new (rows, cols) float64 array of the matrix's values, or of its gradients with `grad`."""
    return _native.matrix_to_array(matrix, grad)
