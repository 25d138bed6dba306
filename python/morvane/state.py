"""A network's parameters as numpy arrays, and checkpoints in the safetensors format.

Names and layouts are those of a PyTorch `nn.Sequential` whose Linear layers sit at the same
positions: "<position>.weight" of shape (out_dim, in_dim), the transpose of Linear.W, and
"<position>.bias" of shape (out_dim,). Such a model loads a saved file as it is, and a file saved
from one builds a network here.
"""

from __future__ import annotations

import json
import os
import re
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
from _morvane import Layer, Linear, NeuralNetwork

from morvane import _native
from morvane.data import to_numpy

StateDict = dict[str, npt.NDArray[np.float64]]

# The safetensors metadata entry holding the layer list (see morvane.spec), so that a file saved
# here rebuilds its network, activations included. "format": "pt" tells loaders that the layout
# is PyTorch's.
LAYERS_METADATA_KEY = "morvane.layers"

_KEY = re.compile(r"(0|[1-9][0-9]*)\.(weight|bias)")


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


def _safetensors_numpy() -> Any:
    try:
        import safetensors.numpy
    except ImportError as missing:
        raise ImportError(
            "checkpoints need the safetensors package: pip install safetensors"
        ) from missing
    return safetensors.numpy


def save_safetensors(network: NeuralNetwork, path: str | os.PathLike[str]) -> None:
    """Save state_dict(network) and the layer list to a safetensors file.

    The file is written beside its final name and renamed into place, so a failed save leaves any
    previous file whole.
    """
    from morvane.spec import layer_specs

    metadata = {"format": "pt", LAYERS_METADATA_KEY: json.dumps(layer_specs(network))}
    data = _safetensors_numpy().save(state_dict(network), metadata=metadata)
    target = Path(path)
    partial = target.with_name(f".{target.name}.{os.getpid()}.partial")
    try:
        partial.write_bytes(data)
        os.replace(partial, target)
    finally:
        partial.unlink(missing_ok=True)


def load_safetensors(network: NeuralNetwork, path: str | os.PathLike[str]) -> None:
    """Load a safetensors file's tensors into the network (see load_state_dict)."""
    load_state_dict(network, _safetensors_numpy().load_file(path))


def _read_safetensors(path: str | os.PathLike[str]) -> tuple[dict[str, Any], dict[str, str]]:
    _safetensors_numpy()
    from safetensors import safe_open

    with safe_open(path, framework="np") as f:
        return {key: f.get_tensor(key) for key in f.keys()}, f.metadata() or {}


def network_from_safetensors(
    path: str | os.PathLike[str], activation: Callable[[], Layer] | None = None
) -> NeuralNetwork:
    """A new network holding a safetensors file's parameters.

    A file saved by save_safetensors names all its layers. A file saved elsewhere (for example
    from a PyTorch nn.Sequential) holds only "<position>.weight" and "<position>.bias" of its
    Linear layers: each position between them is filled with `activation()` (for example
    `morvane.ReLU`), which must then be given. A layer after the last Linear one leaves no trace
    in such a file; add it with addLayer.
    """
    from morvane.spec import network_from_spec

    state, metadata = _read_safetensors(path)
    if LAYERS_METADATA_KEY in metadata:
        layers = json.loads(metadata[LAYERS_METADATA_KEY])
        return network_from_spec({"layers": layers, "state": state})
    return _network_from_positions(state, activation)


def _network_from_positions(
    state: Mapping[str, Any], activation: Callable[[], Layer] | None
) -> NeuralNetwork:
    weights: dict[int, Any] = {}
    for key in state:
        match = _KEY.fullmatch(key)
        if match is None:
            raise ValueError(f"{key!r} is not a '<position>.weight' or '<position>.bias' name")
        if match.group(2) == "weight":
            weights[int(match.group(1))] = np.asarray(state[key])
    for position, weight in weights.items():
        if weight.ndim != 2:
            raise ValueError(f"{position}.weight has shape {weight.shape}, not (out, in)")
    layers: list[Layer] = []
    width = None
    for position in range(max(weights, default=-1) + 1):
        if position in weights:
            out_dim, in_dim = weights[position].shape
            if width is not None and in_dim != width:
                raise ValueError(
                    f"{position}.weight takes {in_dim} inputs, but the layer before gives {width}"
                )
            layers.append(Linear(in_dim, out_dim))
            width = out_dim
        elif activation is None:
            raise ValueError(
                f"the file does not say which layer sits at position {position}: pass "
                "activation= (for example morvane.ReLU)"
            )
        else:
            layers.append(activation())
    network = NeuralNetwork(layers)
    load_state_dict(network, state)
    return network
