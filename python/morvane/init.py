"""Seeded initial weights, so that two runs with one seed are identical to the bit."""

from __future__ import annotations

import math
from collections.abc import Sequence

import numpy as np
from _morvane import NeuralNetwork

from morvane import _native
from morvane._layers import linear_layers

# Linear's own schemes: "xavier" and "glorot" use fan = in + out, "he" fan = in.
_SCHEMES = ("he", "xavier", "glorot")

Seed = int | np.random.SeedSequence | np.random.Generator


def seed_weights(network: NeuralNetwork, seed: Seed, init: str | Sequence[str] = "he") -> None:
    """Draw every Linear layer's weights again from `seed`; biases become 0.

    W ~ N(0, sigma^2) with sigma = sqrt(2 / fan), fan = in_dim for "he" and in_dim + out_dim for
    "xavier" or "glorot": the scales of Linear's own initialisation, drawn from numpy's Generator
    instead of a random device. Layers are drawn in network order (a layer listed twice once), W
    row by row in its (in_dim, out_dim) layout. `init` names one scheme for all layers or one per
    Linear layer. The values are written into the existing weights, so views and optimizers built
    on the network go on working with them.
    """
    layers = linear_layers(network)
    schemes = [init] * len(layers) if isinstance(init, str) else list(init)
    if len(schemes) != len(layers):
        raise ValueError(f"{len(schemes)} init schemes given for {len(layers)} Linear layers")
    for scheme in schemes:
        if scheme not in _SCHEMES:
            raise ValueError(f"unknown init scheme {scheme!r}; use one of {', '.join(_SCHEMES)}")
    rng = np.random.default_rng(seed)
    for layer, scheme in zip(layers, schemes, strict=True):
        in_dim, out_dim = layer.W.rows, layer.W.cols
        fan = in_dim + out_dim if scheme in ("xavier", "glorot") else in_dim
        if in_dim * out_dim > 0:  # an empty W draws nothing (and its fan may be 0)
            sigma = math.sqrt(2.0 / fan)
            _native.set_matrix_values(layer.W, rng.normal(0.0, sigma, size=(in_dim, out_dim)))
        _native.set_matrix_values(layer.b, np.zeros((1, out_dim)))
