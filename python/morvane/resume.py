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

import hashlib
import json
import os
import warnings
from collections.abc import Mapping, Set
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt
from _morvane import NeuralNetwork, Optimizer

from morvane._layer_list import listed, shown
from morvane._layers import layer_parameters
from morvane.checkpoint import (
    LAYERS_METADATA_KEY,
    _read_safetensors,
    _write_safetensors,
    require_regular_file,
)
from morvane.description import file_layer_list
from morvane.optimizers import STEP, load_optimizer_state, optimizer_state
from morvane.state import load_state_dict, state_dict

RUN_METADATA_KEY = "morvane.run"
OPTIMIZER_PREFIX = "optimizer."
FORMAT_VERSION = 1

# The most epochs a checkpoint can hold: its history, at least two numbers an epoch in the file's
# metadata, would pass the 100 MB that safetensors reads of it well before that.
MOST_EPOCHS = 10_000_000


@dataclass
class RunState:
    """Where a run was when its checkpoint was written."""

    epoch: int = 0  # epochs done, counted from 1
    rng_state: Mapping[str, Any] | None = None  # numpy's bit_generator.state of the data order
    history: dict[str, list[float]] = field(default_factory=dict)
    first_loss: float | None = None
    # What decides the steps besides the checkpoint (see run_inputs); None where not recorded, as
    # in checkpoints written before it was.
    inputs: dict[str, Any] | None = None


def run_inputs(
    x: npt.NDArray[np.float64],
    y: npt.NDArray[np.float64],
    batch_size: int,
    shuffle: bool,
    seed: object,
) -> dict[str, Any]:
    """fit's arguments that, beside the checkpoint, decide every later step: the training data
    (as a digest of its shapes and float64 bytes), the batch size, shuffle and the seed."""
    digest = hashlib.blake2b(digest_size=16)
    for array in (x, y):
        digest.update(repr(array.shape).encode())
        digest.update(np.ascontiguousarray(array, dtype=np.float64).data)
    shown_seed = seed if seed is None or type(seed) is int else repr(seed)
    return {
        "data": digest.hexdigest(),
        "batch_size": batch_size,
        "shuffle": shuffle,
        "seed": shown_seed,
    }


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
    if run.inputs is not None:
        about["inputs"] = run.inputs
    metadata = {
        "format": "pt",
        LAYERS_METADATA_KEY: json.dumps(file_layer_list(network)),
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
    first_loss, inputs = about.get("first_loss"), about.get("inputs")
    if isinstance(epoch, bool) or not isinstance(epoch, int) or not 0 <= epoch <= MOST_EPOCHS:
        raise ValueError(
            f"the checkpoint's epoch must be an int from 0 to {MOST_EPOCHS:,}, not {shown(epoch)}"
        )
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
    if inputs is not None and not isinstance(inputs, dict):
        raise ValueError(f"the checkpoint's inputs must be a JSON object, not {shown(inputs)}")
    history = {k: list(v) for k, v in history.items()}
    return RunState(epoch, rng_state, history, first_loss, inputs)


def _first_positions(network: NeuralNetwork) -> dict[int, int]:
    """{later position: first position} of each layer with parameters the network lists again."""
    layers = network.layers
    first: dict[int, int] = {}
    for position, layer in enumerate(layers):
        if layer_parameters(layer):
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
    run, weights, moments = _read_checkpoint(path, network, optimizer)
    _load(network, optimizer, weights, moments)
    return run


def _read_checkpoint(
    path: str | os.PathLike[str], network: NeuralNetwork, optimizer: Optimizer
) -> tuple[RunState, dict[str, Any], dict[str, Any]]:
    """The checkpoint's run, weights and optimizer state, the run checked."""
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
    return run, weights, moments


def _load(
    network: NeuralNetwork,
    optimizer: Optimizer,
    weights: dict[str, Any],
    moments: dict[str, Any],
) -> None:
    # Both loads check everything before they write; the weights go in last, once the optimizer
    # state has been accepted, so a failure of either leaves both as they were.
    before = optimizer_state(optimizer)
    load_optimizer_state(optimizer, moments)
    try:
        load_state_dict(network, weights)
    except BaseException:
        load_optimizer_state(optimizer, before)
        raise


def resume_run(
    path: str | os.PathLike[str],
    network: NeuralNetwork,
    optimizer: Optimizer,
    history_names: Set[str],
    inputs: dict[str, Any],
) -> RunState | None:
    """fit's resume=True: the run saved at `path` loaded into `network` and `optimizer`, or None
    (and a warning) where no file is there yet and a new run starts.

    A run whose history records other entries than this call would (another metric, validation
    data or lr_schedule) is refused before anything is loaded: its history could not go on. Other
    inputs (run_inputs) are allowed with a warning: the run goes on, but no longer repeats the one
    left uninterrupted.
    """
    if not os.path.exists(path):
        warnings.warn(
            f"resume=True, but there is no checkpoint at {os.fspath(path)!r}: a new run starts",
            stacklevel=4,
        )
        return None
    run, weights, moments = _read_checkpoint(path, network, optimizer)
    if run.epoch > 0 and run.history.keys() != history_names:
        differences = []
        if run.history.keys() - history_names:
            dropped = listed(sorted(run.history.keys() - history_names))
            differences.append(f"the checkpoint's history records {dropped}, this call does not")
        if history_names - run.history.keys():
            added = listed(sorted(history_names - run.history.keys()))
            differences.append(f"this call records {added}, the checkpoint's history does not")
        raise ValueError(
            f"cannot resume {os.fspath(path)!r}: {'; '.join(differences)} (pass the metrics, "
            "validation_data and lr_schedule of the run that wrote it)"
        )
    if run.inputs is not None:
        changed = [
            "other training data"
            if name == "data"
            else f"{name}={inputs[name]!r} (the checkpoint's run had {run.inputs.get(name)!r})"
            for name in inputs
            if run.inputs.get(name) != inputs[name]
        ]
        if changed:
            warnings.warn(
                f"resuming {os.fspath(path)!r} with {', '.join(changed)}: the run will not "
                "repeat the one left uninterrupted",
                stacklevel=4,
            )
    _load(network, optimizer, weights, moments)
    return run


def require_checkpoint_path(path: str | os.PathLike[str]) -> None:
    """Refuse, before training, a checkpoint path no save can write: its folder missing or not
    writable, or a directory, pipe or device where the file would go."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.exists(folder):
        raise FileNotFoundError(f"the checkpoint's folder {folder!r} does not exist")
    if not os.path.isdir(folder):
        raise NotADirectoryError(f"the checkpoint's folder {folder!r} is not a folder")
    require_regular_file(path, may_be_missing=True)
    if not os.access(folder, os.W_OK | os.X_OK):
        raise PermissionError(f"the checkpoint's folder {folder!r} is not writable")
