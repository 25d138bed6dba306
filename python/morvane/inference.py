"""Predictions over many rows without holding a graph for all of them."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt
from _morvane import NeuralNetwork

from morvane._layers import require_input_width
from morvane.data import as_float_array, to_matrix, to_numpy


def predict(
    network: NeuralNetwork, x: npt.ArrayLike, batch_size: int = 256
) -> npt.NDArray[np.float64]:
    """The network's outputs for every row of `x`, computed `batch_size` rows at a time.

    Every forward pass records a graph of one node per scalar step; only one chunk's graph exists
    at a time, and it is freed before the next chunk starts, so memory stays bounded by the chunk
    size. Gradients already in the network are left as they are.
    """
    if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size < 1:
        raise ValueError(f"batch_size must be a positive int, not {batch_size!r}")
    array = as_float_array(x, "x")
    require_input_width(network, array.shape[1])
    if len(array) == 0:  # still one pass, for the output width
        return to_numpy(network.forward(to_matrix(array)))
    return np.concatenate(
        [
            to_numpy(network.forward(to_matrix(array[start : start + batch_size])))
            for start in range(0, len(array), batch_size)
        ]
    )
