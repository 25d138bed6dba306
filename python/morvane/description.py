"""A network as plain data: its layer list and its state dict.

The module's classes cannot be pickled, and the companion does not teach them to behind their
back. A NetworkDescription holds only builtins and numpy arrays, so pickle, multiprocessing and
joblib carry it as they are; network_from_description builds an identical network from it in any
process:

    plain = morvane.describe_network(net)          # picklable
    net2 = morvane.network_from_description(plain)  # same layers, same weights to the bit

Layers are described as dicts: {"type": "Linear", "in_dim": 2, "out_dim": 16}, {"type": "ReLU"},
{"type": "LeakyReLU", "alpha": 0.01} (alpha exact), and {"type": "Repeat", "index": k} where the
network lists the layer at position k a second time (one layer, one set of weights).

A CustomLayer is {"type": "CustomLayer", "class": "module:QualifiedName", "args": [...],
"kwargs": {...}}: network_from_description imports the class (it must be a CustomLayer subclass)
and calls it with the arguments it was first made with, then loads the state. A class defined in
the main script or inside a function cannot be imported elsewhere, and is refused there.
"""

from __future__ import annotations

from typing import TypedDict

import numpy as np
import numpy.typing as npt
from _morvane import Layer, Linear, NeuralNetwork

from morvane import _native
from morvane._layer_list import (
    CUSTOM,
    DEFAULT_MAX_PARAMETERS,
    PLAIN,
    WITH_ALPHA,
    LayerDescription,
    checked_layer_list,
    parameter_count,
    require_within,
    shown,
    state_shapes,
)
from morvane._layers import parameters
from morvane.custom_layer import CustomLayer, class_path, imported_class
from morvane.state import checked_arrays, load_state_dict, state_dict


class NetworkDescription(TypedDict):
    layers: list[LayerDescription]
    state: dict[str, npt.NDArray[np.float64]]


def _describe(layer: Layer) -> LayerDescription:
    # isinstance, not the type's name: a Python subclass of a layer runs its base's native forward.
    if isinstance(layer, Linear):
        return {"type": "Linear", "in_dim": layer.W.rows, "out_dim": layer.W.cols}
    for name, cls in WITH_ALPHA.items():
        if isinstance(layer, cls):
            return {"type": name, "alpha": _native.activation_alpha(layer)}
    for name, plain in PLAIN.items():
        if isinstance(layer, plain):
            return {"type": name}
    if isinstance(layer, CustomLayer):
        args, kwargs = layer.made_with
        return {"type": CUSTOM, "class": class_path(layer), "args": list(args), "kwargs": kwargs}
    raise TypeError(f"no description for layer {layer.name}")


def layer_descriptions(network: NeuralNetwork) -> list[LayerDescription]:
    """The network's layer list as plain dicts (see the module docstring)."""
    layers = network.layers
    descriptions: list[LayerDescription] = []
    for position, layer in enumerate(layers):
        first = next(k for k in range(position + 1) if layers[k] is layer)
        descriptions.append(
            _describe(layer) if first == position else {"type": "Repeat", "index": first}
        )
    return descriptions


def file_layer_list(network: NeuralNetwork) -> list[LayerDescription]:
    """The layer list as a file keeps it: a CustomLayer named by its class alone, since a file is
    data and nothing is rebuilt from it (its arguments need not be JSON either)."""
    return [
        {"type": CUSTOM, "class": d["class"]} if d["type"] == CUSTOM else d
        for d in layer_descriptions(network)
    ]


def describe_network(network: NeuralNetwork) -> NetworkDescription:
    """The network's layer list and state dict: plain data that pickles."""
    return {"layers": layer_descriptions(network), "state": state_dict(network)}


def _build(layer: LayerDescription, built: list[Layer]) -> Layer:
    kind = layer["type"]
    if kind == "Linear":
        return Linear(layer["in_dim"], layer["out_dim"])
    if kind in WITH_ALPHA:
        return WITH_ALPHA[kind](layer["alpha"])
    if kind == "Repeat":
        return built[layer["index"]]
    if kind == CUSTOM:
        made = imported_class(layer["class"])(*layer["args"], **layer["kwargs"])
        if not isinstance(made, Layer):
            raise ValueError(f"{layer['class']} made {shown(made)}, not a layer")
        return made
    return PLAIN[kind]()


def network_from_description(
    description: NetworkDescription,
    *,
    max_parameters: int = DEFAULT_MAX_PARAMETERS,
    rebuild_custom: bool = True,
) -> NeuralNetwork:
    """A new network with the description's layers and parameters.

    A description may come from anywhere, so all of it is checked before the first layer is
    built: every layer entry (ValueError naming its position and field), the state's keys, dtypes
    and shapes against what the layers declare, as load_state_dict checks them, and the number of
    parameters against `max_parameters` (10,000,000 by default, about 0.8 GB of nodes; a layer
    listed twice counts once). Raise it to build larger networks. A CustomLayer's class is
    imported and called (see the module docstring); with rebuild_custom=False (a file's layer
    list) a CustomLayer is refused instead.
    """
    if not isinstance(description, dict):
        raise ValueError(
            f"a network description must be a dict with 'layers' and 'state', not "
            f"{shown(description)}"
        )
    for key in ("layers", "state"):
        if key not in description:
            raise ValueError(f"the network description lacks {key!r}")
    layers = checked_layer_list(description["layers"])
    state = description["state"]
    if not isinstance(state, dict):
        raise ValueError(f"'state' must be a dict of arrays, not {shown(state)}")
    custom = {str(k) for k, layer in enumerate(layers) if layer["type"] == CUSTOM}
    if not rebuild_custom and custom:
        k = min(custom, key=int)
        raise ValueError(
            f"layer {k}: a CustomLayer ({layers[int(k)]['class']}) is not rebuilt from a file; "
            "build the network in code and load the file into it with mv.load_safetensors"
        )
    # A CustomLayer's parameters are known once it is built; the rest is checked before.
    checked_arrays(
        state_shapes(layers),
        {key: array for key, array in state.items() if str(key).split(".")[0] not in custom},
    )
    require_within(parameter_count(layers), max_parameters)
    built: list[Layer] = []
    for layer in layers:
        built.append(_build(layer, built))
    network = NeuralNetwork(built)
    if custom:
        count = sum(p.matrix.rows * p.matrix.cols for p in parameters(network))
        require_within(count, max_parameters)
    load_state_dict(network, state)
    return network


def clone(network: NeuralNetwork) -> NeuralNetwork:
    """A deep copy: new layers with the same parameters, sharing no node with the original."""
    return network_from_description(describe_network(network))
