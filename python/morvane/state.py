"""A network's parameters as numpy arrays: its state dict.

Names and layouts are those of a PyTorch `nn.Sequential` whose Linear layers sit at the same
positions: "<position>.weight" of shape (out_dim, in_dim), the transpose of Linear.W, and
"<position>.bias" of shape (out_dim,).
"""

from __future__ import annotations

from collections.abc import Mapping

import numpy as np
import numpy.typing as npt
from _morvane import Linear, NeuralNetwork

from morvane import _native
from morvane.data import to_numpy

StateDict = dict[str, npt.NDArray[np.float64]]


def state_dict(network: NeuralNetwork) -> StateDict:
    """Every Linear layer's parameters, as new float64 arrays keyed by position."""
    state: StateDict = {}
    for position, layer in enumerate(network.layers):
        if isinstance(layer, Linear):
            state[f"{position}.weight"] = np.ascontiguousarray(to_numpy(layer.W).T)
            state[f"{position}.bias"] = to_numpy(layer.b).reshape(-1)
    return state


def _expected_shapes(network: NeuralNetwork) -> dict[str, tuple[int, ...]]:
    shapes: dict[str, tuple[int, ...]] = {}
    for position, layer in enumerate(network.layers):
        if isinstance(layer, Linear):
            shapes[f"{position}.weight"] = (layer.W.cols, layer.W.rows)
            shapes[f"{position}.bias"] = (layer.b.cols,)
    return shapes


def load_state_dict(network: NeuralNetwork, state: Mapping[str, npt.ArrayLike]) -> None:
    """Write the arrays of `state` into the network's Linear layers, all or nothing.

    The keys must be exactly those of state_dict(network), and every array of that key's shape
    and of a real dtype (converted to float64). Everything is checked before the first value is
    written, so a failed load changes nothing. Values go into the existing weights, as an optimizer
    step does; a layer listed twice takes the values of its later position.
    """
    shapes = _expected_shapes(network)
    missing = [key for key in shapes if key not in state]
    unexpected = [key for key in state if key not in shapes]
    if missing or unexpected:
        problems = []
        if missing:
            problems.append("missing " + ", ".join(missing))
        if unexpected:
            problems.append("unexpected " + ", ".join(map(str, unexpected)))
        raise ValueError("state does not fit the network: " + "; ".join(problems))
    staged: dict[str, npt.NDArray[np.float64]] = {}
    for key, shape in shapes.items():
        array = np.asarray(state[key])
        if array.dtype.kind not in "iuf":
            raise TypeError(f"{key} must hold real numbers, not {array.dtype}")
        if array.shape != shape:
            raise ValueError(f"{key} has shape {array.shape}, the network needs {shape}")
        staged[key] = array.astype(np.float64)
    for position, layer in enumerate(network.layers):
        if isinstance(layer, Linear):
            weight = np.ascontiguousarray(staged[f"{position}.weight"].T)
            _native.set_matrix_values(layer.W, weight)
            _native.set_matrix_values(layer.b, staged[f"{position}.bias"].reshape(1, -1))
