"""What the companion needs to know about a network's layers and their parameters."""

from __future__ import annotations

from typing import NamedTuple

import numpy as np
import numpy.typing as npt
from _morvane import Layer, Linear, Matrix, NeuralNetwork

from morvane.custom_layer import CustomLayer


class Parameter(NamedTuple):
    position: int  # of the layer in the network's list
    name: str  # "weight" (W) or "bias" (b) of a Linear layer, or the name a CustomLayer gave it
    matrix: Matrix
    linear: bool  # a Linear layer's: kept transposed (W) or flat (b) in the state dict


def layer_parameters(layer: Layer) -> list[tuple[str, Matrix, bool]]:
    """(name, matrix, linear) of each parameter of `layer`, in the optimizers' order."""
    if isinstance(layer, Linear):
        return [("weight", layer.W, True), ("bias", layer.b, True)]
    if isinstance(layer, CustomLayer):
        return [(name, matrix, False) for name, matrix in layer.named_parameters()]
    return []


def parameters(network: NeuralNetwork, *, every_position: bool = False) -> list[Parameter]:
    """Every parameter of the network, layer by layer; a layer listed twice at its first position
    only (as the optimizers step it), or at each of them with `every_position` (as the state dict
    shows it)."""
    layers = network.layers
    found: list[Parameter] = []
    for position, layer in enumerate(layers):
        if not every_position and any(layers[k] is layer for k in range(position)):
            continue
        for name, matrix, linear in layer_parameters(layer):
            found.append(Parameter(position, name, matrix, linear))
    return found


def saved_shape(name: str, rows: int, cols: int, linear: bool) -> tuple[int, ...]:
    """The state dict's shape of a (rows, cols) parameter: a Linear layer's W transposed, its b
    flat, anything else as it is."""
    if not linear:
        return (rows, cols)
    return (cols, rows) if name == "weight" else (cols,)


def as_saved(name: str, array: npt.NDArray[np.float64], linear: bool) -> npt.NDArray[np.float64]:
    """A parameter's (rows, cols) array in the state dict's layout."""
    if not linear:
        return array
    return np.ascontiguousarray(array.T) if name == "weight" else array.reshape(-1)


def as_stored(
    name: str, array: npt.NDArray[np.float64], linear: bool, rows: int, cols: int
) -> npt.NDArray[np.float64]:
    """The inverse of as_saved: the (rows, cols) C-ordered array a parameter holds."""
    if linear and name == "weight":
        array = array.T
    return np.ascontiguousarray(array).reshape(rows, cols)


def linear_layers(network: NeuralNetwork) -> list[Linear]:
    """The network's Linear layers, each once, in the order they first appear.

    A layer listed twice is one object with one set of weights (the same Python object comes back
    for both entries of one `layers` list), so it is seeded, counted and trained once.
    """
    found: list[Linear] = []
    for layer in network.layers:
        if isinstance(layer, Linear) and not any(layer is seen for seen in found):
            found.append(layer)
    return found


def require_input_width(network: NeuralNetwork, cols: int, what: str = "x") -> None:
    """ValueError unless `cols` is what the network's first Linear layer takes.

    Activation layers keep the width, so the first Linear layer fixes it; a network without one
    takes any width. A CustomLayer before it may change the width in ways only its forward knows,
    so nothing is checked then.
    """
    for layer in network.layers:
        if isinstance(layer, CustomLayer):
            return
        if isinstance(layer, Linear):
            if layer.W.rows != cols:
                raise ValueError(
                    f"{what} has {cols} columns, but the network's first Linear layer takes "
                    f"{layer.W.rows}"
                )
            return
