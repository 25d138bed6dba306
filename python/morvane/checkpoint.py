"""Checkpoints in the safetensors format, readable by PyTorch and by other programs.

A file holds the state dict (morvane.state: PyTorch `nn.Sequential` names and layouts), so such a
model loads it as it is, and a file saved from one builds a network here. A file saved here also
names its layers in its metadata, so it rebuilds its network, activations included.
"""

from __future__ import annotations

import errno
import json
import os
import re
import stat
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np
from _morvane import Layer, Linear, NeuralNetwork

from morvane import _native
from morvane._layer_list import DEFAULT_MAX_PARAMETERS, require_few_layers, require_within
from morvane.description import (
    NetworkDescription,
    file_layer_list,
    network_from_description,
)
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


# What a path can name besides a regular file, and what reading or writing it would do: a named
# pipe waits for the other end, a device may never end or swallow what is written.
_NOT_FILES = (
    (stat.S_ISFIFO, "a named pipe"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)


def require_regular_file(path: str | os.PathLike[str], *, may_be_missing: bool = False) -> None:
    """Raise OSError naming `path` unless it is a regular file (links followed), or nothing at all
    where `may_be_missing`: IsADirectoryError for a directory, OSError (EINVAL) for a pipe, device
    or socket, which a load or save would otherwise wait on. Nothing is opened."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        if may_be_missing:
            return
        raise
    if stat.S_ISREG(mode):
        return
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, "a directory, not a file", os.fspath(path))
    kind = next((name for test, name in _NOT_FILES if test(mode)), "no regular file")
    raise OSError(errno.EINVAL, f"{kind}, not a regular file", os.fspath(path))


def save_safetensors(network: NeuralNetwork, path: str | os.PathLike[str]) -> None:
    """Save state_dict(network) and the layer list to a safetensors file.

    The file is replaced as NeuralNetwork.saveWeights replaces its file, by the same native code:
    the new content appears whole or not at all, a failed or killed save leaves any previous file
    whole, a replaced file keeps its permissions and a symbolic link is followed. A directory,
    named pipe or device is refused at once (see require_regular_file). Raises OSError
    (FileNotFoundError, PermissionError, ... by the system's error number, with `filename` set)
    when the file cannot be written. Other threads run while the bytes are written.
    """
    metadata = {"format": "pt", LAYERS_METADATA_KEY: json.dumps(file_layer_list(network))}
    _write_safetensors(path, state_dict(network), metadata)


def _write_safetensors(
    path: str | os.PathLike[str], tensors: Mapping[str, Any], metadata: dict[str, str]
) -> None:
    """The tensors and metadata as the whole new content of `path`, replaced in one step."""
    require_regular_file(path, may_be_missing=True)
    data = _safetensors_numpy().save(dict(tensors), metadata=metadata)
    try:
        _native.replace_file_contents(os.fsencode(path), data)
    except OSError as error:
        error.filename = os.fspath(path)
        raise


def load_safetensors(network: NeuralNetwork, path: str | os.PathLike[str]) -> None:
    """Load a safetensors file's tensors into the network (see load_state_dict)."""
    require_regular_file(path)
    load_state_dict(network, _safetensors_numpy().load_file(path))


def _read_safetensors(path: str | os.PathLike[str]) -> tuple[dict[str, Any], dict[str, str]]:
    _safetensors_numpy()
    from safetensors import SafetensorError, safe_open

    require_regular_file(path)
    # The format checks that every tensor's bytes are in the file, so what is read here is never
    # more than the file holds.
    try:
        with safe_open(path, framework="np") as f:
            return {key: f.get_tensor(key) for key in f.keys()}, f.metadata() or {}
    except SafetensorError as error:
        raise ValueError(f"{os.fspath(path)!r} is not a safetensors file: {error}") from None


def _layer_list(metadata: Mapping[str, str]) -> list[Any]:
    text = metadata[LAYERS_METADATA_KEY]
    try:
        layers = json.loads(text)
    except (ValueError, RecursionError) as error:  # RecursionError: arrays nested without end
        raise ValueError(f"metadata {LAYERS_METADATA_KEY!r} is not JSON: {error}") from None
    if not isinstance(layers, list):
        raise ValueError(
            f"metadata {LAYERS_METADATA_KEY!r} must be a JSON list of layers, "
            f"not {type(layers).__name__ if layers is not None else None}"
        )
    return layers


def network_from_safetensors(
    path: str | os.PathLike[str],
    activation: Callable[[], Layer] | None = None,
    *,
    max_parameters: int = DEFAULT_MAX_PARAMETERS,
) -> NeuralNetwork:
    """A new network holding a safetensors file's parameters.

    A file saved by save_safetensors names all its layers. A file saved elsewhere (for example
    from a PyTorch nn.Sequential) holds only "<position>.weight" and "<position>.bias" of its
    Linear layers: a position between two of them, or position 0 before the first, is filled
    with `activation()` (for example `morvane.ReLU`), which must then be given. Only one such
    position may lie between two Linear layers and before the first one, so the file's own
    tensors bound the number of layers; a larger gap is an error naming its positions. A layer
    after the last Linear one leaves no trace in such a file; add it with addLayer.

    Nothing is built before the whole file was checked: the layer list (as
    network_from_description checks it), every tensor against the layer it belongs to, and the
    number of parameters against `max_parameters` (10,000,000 by default; see
    network_from_description). A file that does not fit raises ValueError naming the layer
    position and the field or tensor (TypeError for tensors of no real numbers).
    """
    state, metadata = _read_safetensors(path)
    if LAYERS_METADATA_KEY in metadata:
        description: NetworkDescription = {"layers": _layer_list(metadata), "state": state}
        return network_from_description(
            description, max_parameters=max_parameters, rebuild_custom=False
        )
    return _network_from_positions(state, activation, max_parameters)


def _linear_positions(state: Mapping[str, Any]) -> dict[int, tuple[int, int]]:
    """Each Linear layer's position and (out_dim, in_dim), checked against its two tensors."""
    names: dict[int, set[str]] = {}
    for key in state:
        match = _KEY.fullmatch(key)
        if match is None:
            raise ValueError(f"{key!r} is not a '<position>.weight' or '<position>.bias' name")
        names.setdefault(int(match.group(1)), set()).add(match.group(2))
    shapes: dict[int, tuple[int, int]] = {}
    for position in sorted(names):
        for held, lacking in (("weight", "bias"), ("bias", "weight")):
            if names[position] == {held}:
                raise ValueError(
                    f"the file holds {position}.{held} but no {position}.{lacking}: "
                    "a Linear layer needs both"
                )
        weight, bias = np.shape(state[f"{position}.weight"]), np.shape(state[f"{position}.bias"])
        if len(weight) != 2:
            raise ValueError(f"{position}.weight has shape {weight}, not (out, in)")
        if bias != weight[:1]:
            raise ValueError(f"{position}.bias has shape {bias}, the layer needs {weight[:1]}")
        shapes[position] = (weight[0], weight[1])
    return shapes


def _require_small_gaps(positions: list[int]) -> None:
    """At most one position before the first Linear layer and between two of them: each filler
    layer then stands beside a Linear layer whose tensors are in the file."""
    if positions and positions[0] > 1:
        raise ValueError(
            f"the first Linear layer is at position {positions[0]}: a file without a layer list "
            "can fill only position 0 before it"
        )
    for before, after in zip(positions, positions[1:], strict=False):
        if after - before > 2:
            raise ValueError(
                f"Linear layers at positions {before} and {after}: a file without a layer list "
                "can fill only one position between two Linear layers"
            )


def _network_from_positions(
    state: Mapping[str, Any], activation: Callable[[], Layer] | None, max_parameters: int
) -> NeuralNetwork:
    shapes = _linear_positions(state)
    positions = sorted(shapes)
    _require_small_gaps(positions)
    require_few_layers(positions[-1] + 1 if positions else 0)
    width = None
    for position in positions:
        out_dim, in_dim = shapes[position]
        if width is not None and in_dim != width:
            raise ValueError(
                f"{position}.weight takes {in_dim} inputs, but the layer before gives {width}"
            )
        width = out_dim
    filled = [p for p in range(positions[-1] if positions else 0) if p not in shapes]
    if filled and activation is None:
        raise ValueError(
            f"the file does not say which layer sits at position {filled[0]}: pass "
            "activation= (for example morvane.ReLU)"
        )
    require_within(sum(out * (inp + 1) for out, inp in shapes.values()), max_parameters)
    layers: list[Layer] = []
    for position in range(positions[-1] + 1 if positions else 0):
        if position in shapes:
            out_dim, in_dim = shapes[position]
            layers.append(Linear(in_dim, out_dim))
        else:
            assert activation is not None
            layers.append(activation())
    network = NeuralNetwork(layers)
    load_state_dict(network, state)
    return network
