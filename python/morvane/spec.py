"""A network as plain data: its layer list and its state dict.

The module's classes cannot be pickled, and the companion does not teach them to behind their
back. A NetworkSpec holds only builtins and numpy arrays, so pickle, multiprocessing and joblib
carry it as they are; network_from_spec builds an identical network from it in any process:

    spec = morvane.network_spec(net)                 # picklable
    net2 = morvane.network_from_spec(spec)           # same layers, same weights to the bit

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

LayerSpec = dict[str, Any]


class NetworkSpec(TypedDict):
    layers: list[LayerSpec]
    state: dict[str, npt.NDArray[np.float64]]


_PLAIN: dict[str, type[Layer]] = {
    "ReLU": ReLU,
    "Sigmoid": Sigmoid,
    "Tanh": Tanh,
    "SiLU": SiLU,
    "Softmax": Softmax,
}
_WITH_ALPHA: dict[str, type[LeakyReLU] | type[ELU]] = {"LeakyReLU": LeakyReLU, "ELU": ELU}


def _describe(layer: Layer) -> LayerSpec:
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


def layer_specs(network: NeuralNetwork) -> list[LayerSpec]:
    """The network's layer list as plain dicts (see the module docstring)."""
    layers = network.layers
    specs: list[LayerSpec] = []
    for position, layer in enumerate(layers):
        first = next(k for k in range(position + 1) if layers[k] is layer)
        specs.append(_describe(layer) if first == position else {"type": "Repeat", "index": first})
    return specs


def network_spec(network: NeuralNetwork) -> NetworkSpec:
    """The network's layer list and state dict: plain data that pickles."""
    return {"layers": layer_specs(network), "state": state_dict(network)}


def _build(spec: Any, built: list[Layer]) -> Layer:
    if not isinstance(spec, dict) or not isinstance(spec.get("type"), str):
        raise ValueError(f"a layer description must be a dict with a 'type', not {spec!r}")
    kind = spec["type"]
    try:
        if kind == "Linear":
            return Linear(spec["in_dim"], spec["out_dim"])
        if kind in _WITH_ALPHA:
            return _WITH_ALPHA[kind](spec["alpha"])
        if kind in _PLAIN:
            return _PLAIN[kind]()
        if kind == "Repeat":
            index = spec["index"]
            if not isinstance(index, int) or not 0 <= index < len(built):
                raise ValueError(f"Repeat of position {index!r}, which is not an earlier layer")
            return built[index]
    except KeyError as missing:
        raise ValueError(f"the description of a {kind} layer lacks {missing}") from None
    raise ValueError(f"unknown layer type {kind!r}")


def network_from_spec(spec: NetworkSpec) -> NeuralNetwork:
    """A new network with the spec's layers and parameters (checked as load_state_dict checks)."""
    built: list[Layer] = []
    for layer in spec["layers"]:
        built.append(_build(layer, built))
    network = NeuralNetwork(built)
    load_state_dict(network, spec["state"])
    return network


def clone(network: NeuralNetwork) -> NeuralNetwork:
    """A deep copy: new layers with the same parameters, sharing no node with the original."""
    return network_from_spec(network_spec(network))
