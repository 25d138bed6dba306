"""Predictions over many rows, computed from plain numbers without recording a graph."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt
from _morvane import NeuralNetwork

from morvane import _native
from morvane._layers import require_input_width
from morvane.data import as_float_array


def predict(
    network: NeuralNetwork, x: npt.ArrayLike, batch_size: int = 256
) -> npt.NDArray[np.float64]:
    """The network's outputs for every row of `x`, computed `batch_size` rows at a time.

    Each chunk of rows goes through the layers as plain numbers, by the same arithmetic in the same
    order as `network.forward`, so the result equals `to_numpy(network.forward(to_matrix(x)))` to
    the bit, NaN and infinities included. No graph is recorded: memory beyond the returned array
    stays that of one chunk, however many rows there are. Gradients already in the network are
    left as they are.
    """
    if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size < 1:
        raise ValueError(f"batch_size must be a positive int, not {batch_size!r}")
    array = as_float_array(x, "x")
    require_input_width(network, array.shape[1])
    return _native.predict_rows(network, array, batch_size)
