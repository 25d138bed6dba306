"""A network's parameters as numpy arrays: its state dict.

Names and layouts are those of a PyTorch `nn.Sequential` whose Linear layers sit at the same
positions: "<position>.weight" of shape (out_dim, in_dim), the transpose of Linear.W, and
"<position>.bias" of shape (out_dim,). A CustomLayer's parameters are "<position>.<name>", each of
its matrix's own shape (rows, cols).
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np
import numpy.typing as npt
from _morvane import NeuralNetwork

from morvane import _native
from morvane._layer_list import listed
from morvane._layers import as_saved, as_stored, parameters, saved_shape
from morvane.data import to_numpy

StateDict = dict[str, npt.NDArray[np.float64]]


def state_dict(network: NeuralNetwork) -> StateDict:
    """Every parameter (of Linear layers and CustomLayers), as new float64 arrays keyed by
    position."""
    return {
        f"{p.position}.{p.name}": as_saved(p.name, to_numpy(p.matrix), p.linear)
        for p in parameters(network, every_position=True)
    }


def _expected_shapes(network: NeuralNetwork) -> dict[str, tuple[int, ...]]:
    return {
        f"{p.position}.{p.name}": saved_shape(p.name, p.matrix.rows, p.matrix.cols, p.linear)
        for p in parameters(network, every_position=True)
    }


def checked_arrays(
    shapes: Mapping[str, tuple[int, ...]],
    state: Mapping[str, npt.ArrayLike],
    owner: str = "the network",
) -> dict[str, npt.NDArray[Any]]:
    """state's arrays, unconverted, once they are known to fit `shapes`: exactly its keys, each
    an array of a real dtype and of that key's shape. Nothing is copied that was an array.
    Errors name `owner` as what the state must fit."""
    missing = [key for key in shapes if key not in state]
    unexpected = [str(key) for key in state if key not in shapes]
    if missing or unexpected:
        problems = []
        if missing:
            problems.append("missing " + listed(missing))
        if unexpected:
            problems.append("unexpected " + listed(unexpected))
        raise ValueError(f"state does not fit {owner}: " + "; ".join(problems))
    arrays: dict[str, npt.NDArray[Any]] = {}
    for key, shape in shapes.items():
        try:
            array = np.asarray(state[key])
        except ValueError as error:  # ragged nested lists
            raise ValueError(f"{key} is not an array: {error}") from None
        if array.dtype.kind not in "iuf":
            raise TypeError(f"{key} must hold real numbers, not {array.dtype}")
        if array.shape != shape:
            raise ValueError(f"{key} has shape {array.shape}, {owner} needs {shape}")
        arrays[key] = array
    return arrays


def load_state_dict(network: NeuralNetwork, state: Mapping[str, npt.ArrayLike]) -> None:
    """Write the arrays of `state` into the network's parameters, all or nothing.

    The keys must be exactly those of state_dict(network), and every array of that key's shape
    and of a real dtype (converted to float64). Everything is checked before the first value is
    written, so a failed load changes nothing. Values go into the existing weights, as an optimizer
    step does; a layer listed twice takes the values of its later position.
    """
    arrays = checked_arrays(_expected_shapes(network), state)
    staged = {key: array.astype(np.float64) for key, array in arrays.items()}
    for p in parameters(network, every_position=True):
        given = staged[f"{p.position}.{p.name}"]
        rows, cols = p.matrix.rows, p.matrix.cols
        _native.set_matrix_values(p.matrix, as_stored(p.name, given, p.linear, rows, cols))
