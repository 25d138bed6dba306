"""Checkpoints that resume a training run exactly: weights, optimizer state, and where it was.

One safetensors file holds the network's state dict (as save_safetensors writes it), the
optimizer's arrays under "optimizer.<key>" (see morvane.optimizers), and in its metadata the
epochs done, the data-order generator's state, the history so far and the first batch loss (which
the divergence check measures against). A run stopped after epoch k and resumed from its
checkpoint ends with the same weights, to the bit, as the same run left alone:

    mv.fit(net, opt, x, y, loss, epochs=50, seed=0, checkpoint="run.safetensors", resume=True)

The same call starts afresh when the file does not exist yet, and goes on from it when it does.
"""

from __future__ import annotations

import json
import os
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from _morvane import Linear, NeuralNetwork, Optimizer

from morvane.checkpoint import LAYERS_METADATA_KEY, _read_safetensors, _write_safetensors
from morvane.description import layer_descriptions
from morvane.optimizers import STEP, load_optimizer_state, optimizer_state
from morvane.state import load_state_dict, state_dict

RUN_METADATA_KEY = "morvane.run"
OPTIMIZER_PREFIX = "optimizer."
FORMAT_VERSION = 1


@dataclass
class RunState:
    """Where a run was when its checkpoint was written."""

    epoch: int = 0  # epochs done, counted from 1
    rng_state: Mapping[str, Any] | None = None  # numpy's bit_generator.state of the data order
    history: dict[str, list[float]] = field(default_factory=dict)
    first_loss: float | None = None


def save_checkpoint(
    path: str | os.PathLike[str],
    network: NeuralNetwork,
    optimizer: Optimizer,
    run: RunState | None = None,
) -> None:
    """Write the network, the optimizer's state and `run` to one safetensors file.

    The file is replaced in one step, as save_safetensors replaces its file: a failed or killed
    save leaves the previous checkpoint whole.
    """
    run = run or RunState()
    tensors = state_dict(network)
    scalars = {}
    for key, value in optimizer_state(optimizer).items():
        if key == STEP:
            scalars[key] = int(value)
        else:
            tensors[OPTIMIZER_PREFIX + key] = value
    about = {
        "version": FORMAT_VERSION,
        "optimizer": type(optimizer).__name__,
        "optimizer_scalars": scalars,
        "epoch": run.epoch,
        "rng_state": run.rng_state,
        "history": run.history,
        "first_loss": run.first_loss,
    }
    metadata = {
        "format": "pt",
        LAYERS_METADATA_KEY: json.dumps(layer_descriptions(network)),
        RUN_METADATA_KEY: json.dumps(about),
    }
    _write_safetensors(path, tensors, metadata)


def _run_metadata(path: str | os.PathLike[str], metadata: dict[str, str]) -> dict[str, Any]:
    if RUN_METADATA_KEY not in metadata:
        raise ValueError(
            f"{os.fspath(path)!r} holds no training run (it has no {RUN_METADATA_KEY!r} "
            f"metadata): load weights alone with load_safetensors"
        )
    try:
        about = json.loads(metadata[RUN_METADATA_KEY])
    except (ValueError, RecursionError) as error:
        raise ValueError(f"metadata {RUN_METADATA_KEY!r} is not JSON: {error}") from None
    if not isinstance(about, dict) or about.get("version") != FORMAT_VERSION:
        raise ValueError(f"metadata {RUN_METADATA_KEY!r} is not a run of version {FORMAT_VERSION}")
    return about


def _checked_run(about: dict[str, Any]) -> RunState:
    epoch, rng_state, history = about.get("epoch"), about.get("rng_state"), about.get("history")
    first_loss = about.get("first_loss")
    if isinstance(epoch, bool) or not isinstance(epoch, int) or epoch < 0:
        raise ValueError(f"the checkpoint's epoch must be an int of at least 0, not {epoch!r}")
    if rng_state is not None:
        try:
            np.random.default_rng().bit_generator.state = rng_state
        except (TypeError, ValueError, KeyError, OverflowError) as error:
            raise ValueError(f"the checkpoint's generator state is not usable: {error}") from None
    if not isinstance(history, dict) or not all(
        isinstance(values, list)
        and len(values) == epoch
        and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values)
        for values in history.values()
    ):
        raise ValueError(f"the checkpoint's history must hold {epoch} numbers per entry")
    if first_loss is not None and (
        isinstance(first_loss, bool) or not isinstance(first_loss, (int, float))
    ):
        raise ValueError(f"the checkpoint's first loss must be a number, not {first_loss!r}")
    return RunState(epoch, rng_state, {k: list(v) for k, v in history.items()}, first_loss)


def _first_positions(network: NeuralNetwork) -> dict[int, int]:
    """{later position: first position} of each Linear layer the network lists again."""
    layers = network.layers
    first: dict[int, int] = {}
    for position, layer in enumerate(layers):
        if isinstance(layer, Linear):
            earliest = next(k for k in range(position + 1) if layers[k] is layer)
            if earliest != position:
                first[position] = earliest
    return first


def _one_set_per_layer(network: NeuralNetwork, moments: dict[str, Any]) -> dict[str, Any]:
    """Checkpoints written while a layer listed twice was stepped twice hold a set of buffers at
    each of its positions. The first position's set is the one that the update rule, applied once,
    keeps; a later position's set is dropped where the first one is there to take its place."""
    first = _first_positions(network)
    kept = {}
    for key, value in moments.items():
        position, dot, rest = key.partition(".")
        ascii_number = dot and position.isascii() and position.isdecimal()
        earlier = first.get(int(position)) if ascii_number else None
        if earlier is None or f"{earlier}.{rest}" not in moments:
            kept[key] = value
    return kept


def load_checkpoint(
    path: str | os.PathLike[str], network: NeuralNetwork, optimizer: Optimizer
) -> RunState:
    """Load a checkpoint into `network` and `optimizer`, all or nothing, and return its RunState.

    The network must have the saved shapes and the optimizer be of the saved kind; everything is
    checked before anything is written.
    """
    tensors, metadata = _read_safetensors(path)
    about = _run_metadata(path, metadata)
    if about.get("optimizer") != type(optimizer).__name__:
        raise ValueError(
            f"the checkpoint holds the state of {about.get('optimizer')}, "
            f"not of {type(optimizer).__name__}"
        )
    run = _checked_run(about)
    scalars = about.get("optimizer_scalars")
    if not isinstance(scalars, dict):
        raise ValueError("the checkpoint's optimizer scalars must be a JSON object")
    weights = {k: v for k, v in tensors.items() if not k.startswith(OPTIMIZER_PREFIX)}
    moments: dict[str, Any] = {
        k.removeprefix(OPTIMIZER_PREFIX): v
        for k, v in tensors.items()
        if k.startswith(OPTIMIZER_PREFIX)
    }
    moments = _one_set_per_layer(network, moments)
    moments.update(scalars)
    # Both loads check everything before they write; the weights go in last, once the optimizer
    # state has been accepted, so a failure of either leaves both as they were.
    before = optimizer_state(optimizer)
    load_optimizer_state(optimizer, moments)
    try:
        load_state_dict(network, weights)
    except BaseException:
        load_optimizer_state(optimizer, before)
        raise
    return run
