"""What the companion needs to know about a network's layers."""

from __future__ import annotations

from _morvane import Linear, NeuralNetwork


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
    takes any width.
    """
    for layer in network.layers:
        if isinstance(layer, Linear):
            if layer.W.rows != cols:
                raise ValueError(
                    f"{what} has {cols} columns, but the network's first Linear layer takes "
                    f"{layer.W.rows}"
                )
            return
