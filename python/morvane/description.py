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
"""

from __future__ import annotations

from typing import Any, TypedDict

import numpy as np
import numpy.typing as npt
from _morvane import (
    ELU,
    Layer,
    LeakyReLU,
    Linear,
    NeuralNetwork,
    ReLU,
    Sigmoid,
    SiLU,
    Softmax,
    Tanh,
)

from morvane import _native
from morvane.state import load_state_dict, state_dict

LayerDescription = dict[str, Any]


class NetworkDescription(TypedDict):
    layers: list[LayerDescription]
    state: dict[str, npt.NDArray[np.float64]]


_PLAIN: dict[str, type[Layer]] = {
    "ReLU": ReLU,
    "Sigmoid": Sigmoid,
    "Tanh": Tanh,
    "SiLU": SiLU,
    "Softmax": Softmax,
}
_WITH_ALPHA: dict[str, type[LeakyReLU] | type[ELU]] = {"LeakyReLU": LeakyReLU, "ELU": ELU}


def _describe(layer: Layer) -> LayerDescription:
    # isinstance, not the type's name: a Python subclass of a layer runs its base's native forward.
    if isinstance(layer, Linear):
        return {"type": "Linear", "in_dim": layer.W.rows, "out_dim": layer.W.cols}
    for name, cls in _WITH_ALPHA.items():
        if isinstance(layer, cls):
            return {"type": name, "alpha": _native.activation_alpha(layer)}
    for name, plain in _PLAIN.items():
        if isinstance(layer, plain):
            return {"type": name}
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


def describe_network(network: NeuralNetwork) -> NetworkDescription:
    """The network's layer list and state dict: plain data that pickles."""
    return {"layers": layer_descriptions(network), "state": state_dict(network)}


def _build(description: Any, built: list[Layer]) -> Layer:
    if not isinstance(description, dict) or not isinstance(description.get("type"), str):
        raise ValueError(f"a layer description must be a dict with a 'type', not {description!r}")
    kind = description["type"]
    try:
        if kind == "Linear":
            return Linear(description["in_dim"], description["out_dim"])
        if kind in _WITH_ALPHA:
            return _WITH_ALPHA[kind](description["alpha"])
        if kind in _PLAIN:
            return _PLAIN[kind]()
        if kind == "Repeat":
            index = description["index"]
            if not isinstance(index, int) or not 0 <= index < len(built):
                raise ValueError(f"Repeat of position {index!r}, which is not an earlier layer")
            return built[index]
    except KeyError as missing:
        raise ValueError(f"the description of a {kind} layer lacks {missing}") from None
    raise ValueError(f"unknown layer type {kind!r}")


def network_from_description(description: NetworkDescription) -> NeuralNetwork:
    """A new network with the description's layers and parameters, checked as load_state_dict
    checks them."""
    built: list[Layer] = []
    for layer in description["layers"]:
        built.append(_build(layer, built))
    network = NeuralNetwork(built)
    load_state_dict(network, description["state"])
    return network


def clone(network: NeuralNetwork) -> NeuralNetwork:
    """A deep copy: new layers with the same parameters, sharing no node with the original."""
    return network_from_description(describe_network(network))
