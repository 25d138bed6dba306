"""What an optimizer carries from step to step, as plain arrays, and back into an optimizer.

Keys follow state_dict: "<position>.weight.<buffer>" of shape (out_dim, in_dim) and
"<position>.bias.<buffer>" of shape (out_dim,) for each Linear layer's parameters,
"<position>.<name>.<buffer>" of the matrix's own shape for each CustomLayer parameter, plus "step"
(an int) where the update depends on the number of steps taken. The buffers are

    SGDOptimizer             momentum_buffer (with momentum only)
    Adam, AdamW              exp_avg, exp_avg_sq; and step
    RMSprop                  square_avg, momentum_buffer (with momentum only)
    GradientDescentOptimizer nothing

Before its first step an optimizer's state is all zeros (step 0) for the network's current
Linear layers: that is what the first step starts from.

A layer listed more than once is one set of parameters: it takes one step per optimize(), with
the gradient summed over its uses, and keeps one set of buffers, under the position where the
list first names it (state_dict shows it at every position, as PyTorch's does).

describe_optimizer gives kind, settings and state as plain data (it pickles), and
optimizer_from_description builds the same optimizer for a copy of the network in another process.
"""

from __future__ import annotations

import operator
from collections.abc import Mapping
from typing import Any, TypedDict

import numpy as np
import numpy.typing as npt
from _morvane import GradientDescentOptimizer, NeuralNetwork, Optimizer, SGDOptimizer

from morvane import _native
from morvane._layer_list import shown
from morvane._layers import as_saved, as_stored
from morvane.state import checked_arrays

OptimizerState = dict[str, Any]  # arrays of float64, and "step" an int

STEP = "step"

# The most steps Adam and AdamW count: every count up to it is exact as a float64, which the bias
# corrections compute with, and no run comes near it.
MOST_STEPS = 2**53

# Buffers that average squared gradients, and so are never negative.
_SQUARES = ("exp_avg_sq", "square_avg")


def _key(position: int, parameter: str, buffer: str) -> str:
    return f"{position}.{parameter}.{buffer}"


def optimizer_state(optimizer: Optimizer) -> OptimizerState:
    """A copy of the optimizer's state as new float64 arrays (and the int "step")."""
    step, buffers = _native.optimizer_state(optimizer)
    state: OptimizerState = {} if step is None else {STEP: step}
    for position, parameter, linear, buffer, array in buffers:
        state[_key(position, parameter, buffer)] = as_saved(parameter, array, linear)
    return state


def _checked_step(value: Any) -> int:
    if isinstance(value, bool | np.bool_):
        raise TypeError(f"{STEP} must be an int, not {type(value).__name__}")
    try:
        step = operator.index(value)
    except TypeError:
        raise TypeError(f"{STEP} must be an int, not {type(value).__name__}") from None
    if not 0 <= step <= MOST_STEPS:
        raise ValueError(f"{STEP} must be from 0 to 2**53, not {shown(step)}")
    return step


def _require_reachable(key: str, array: npt.NDArray[np.float64]) -> None:
    """No run of steps leaves a buffer that is not finite, or a negative average of squares;
    stepping from one gives NaN weights, or (an infinite average) steps of nothing, for ever."""
    if not np.isfinite(array).all():
        raise ValueError(f"{key} holds NaN or infinity")
    if key.endswith(_SQUARES) and (array < 0).any():
        raise ValueError(f"{key} holds a negative value, and it averages squared gradients")


def load_optimizer_state(optimizer: Optimizer, state: Mapping[str, Any]) -> None:
    """Make `state` the optimizer's state, all or nothing.

    The keys must be exactly those of optimizer_state(optimizer), every array of that key's shape
    and of a real dtype (converted to float64) and finite, averages of squared gradients
    (exp_avg_sq, square_avg) never negative, and "step" an int from 0 to 2**53: what steps can
    leave. Everything is checked before anything is written, so a failed load changes nothing.
    Loading before the first step fixes the parameters the optimizer steps, as its first step
    would.
    """
    step, buffers = _native.optimizer_state(optimizer)
    shapes = {
        _key(position, parameter, buffer): as_saved(parameter, array, linear).shape
        for position, parameter, linear, buffer, array in buffers
    }
    arrays_given = dict(state)
    if step is not None:
        if STEP not in arrays_given:
            raise ValueError(f"state does not fit the optimizer: missing {STEP}")
        step = _checked_step(arrays_given.pop(STEP))
    arrays = checked_arrays(shapes, arrays_given, "the optimizer")
    native = []
    for position, parameter, linear, buffer, array in buffers:
        key = _key(position, parameter, buffer)
        given = arrays[key].astype(np.float64)
        _require_reachable(key, given)
        native.append(as_stored(parameter, given, linear, *array.shape))
    _native.load_optimizer_state(optimizer, step, native)


class OptimizerDescription(TypedDict):
    kind: str  # the class's name: SGDOptimizer, GradientDescentOptimizer, Adam, AdamW, RMSprop
    settings: dict[str, float]  # constructor settings, the current learning rate as "lr"
    state: OptimizerState


def describe_optimizer(optimizer: Optimizer) -> OptimizerDescription:
    """The optimizer's kind, settings and state: plain data that pickles, from which
    optimizer_from_description builds one that takes the same next step on a copy of the network.
    """
    kind, settings = _native.optimizer_settings(optimizer)
    return {"kind": kind, "settings": settings, "state": optimizer_state(optimizer)}


def optimizer_from_description(
    description: OptimizerDescription, network: NeuralNetwork
) -> Optimizer:
    """A new optimizer for `network` of the description's kind, settings and state."""
    kind, s = description["kind"], description["settings"]
    optimizer: Optimizer
    if kind == "GradientDescentOptimizer":
        optimizer = GradientDescentOptimizer(s["lr"], network)
    elif kind == "SGDOptimizer":
        optimizer = SGDOptimizer(s["lr"], network, s["momentum"], s["weight_decay"])
    elif kind in ("Adam", "AdamW"):
        adam = _native.Adam if kind == "Adam" else _native.AdamW
        betas = (s["beta1"], s["beta2"])
        optimizer = adam(network, s["lr"], betas, s["eps"], s["weight_decay"])
    elif kind == "RMSprop":
        optimizer = _native.RMSprop(
            network, s["lr"], s["alpha"], s["eps"], s["weight_decay"], s["momentum"]
        )
    else:
        raise ValueError(f"no optimizer of kind {kind!r}")
    load_optimizer_state(optimizer, description["state"])
    return optimizer
