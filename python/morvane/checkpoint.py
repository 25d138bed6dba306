"""Checkpoints in the safetensors format, readable by PyTorch and by other programs.

A file holds the state dict (morvane.state: PyTorch `nn.Sequential` names and layouts), so such a
model loads it as it is, and a file saved from one builds a network here. A file saved here also
names its layers in its metadata, so it rebuilds its network, activations included.
"""

from __future__ import annotations

import json
import os
import re
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np
from _morvane import Layer, Linear, NeuralNetwork

from morvane import _native
from morvane.description import layer_descriptions, network_from_description
from morvane.state import load_state_dict, state_dict

# The metadata entry holding the layer list (see morvane.description). "format": "pt" tells loaders
# that the layout is PyTorch's.
LAYERS_METADATA_KEY = "morvane.layers"

_KEY = re.compile(r"(0|[1-9][0-9]*)\.(weight|bias)")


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

    The file is replaced as NeuralNetwork.saveWeights replaces its file, by the same native code:
    the new content appears whole or not at all, a failed or killed save leaves any previous file
    whole, a replaced file keeps its permissions, a symbolic link is followed and a named pipe is
    written through. Raises OSError (FileNotFoundError, PermissionError, ... by the system's error
    number, with `filename` set) when the file cannot be written. Other threads run while the
    bytes are written.
    """
    metadata = {"format": "pt", LAYERS_METADATA_KEY: json.dumps(layer_descriptions(network))}
    data = _safetensors_numpy().save(state_dict(network), metadata=metadata)
    try:
        _native.replace_file_contents(os.fsencode(path), data)
    except OSError as error:
        error.filename = os.fspath(path)
        raise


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
    state, metadata = _read_safetensors(path)
    if LAYERS_METADATA_KEY in metadata:
        layers = json.loads(metadata[LAYERS_METADATA_KEY])
        return network_from_description({"layers": layers, "state": state})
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
