"""A training loop over numpy data, and what it needs: metrics and learning-rate control."""

from __future__ import annotations

import functools
import math
import numbers
import os
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
from _morvane import (
    CrossEntropyLoss,
    CrossEntropyLossWithLogits,
    Linear,
    Matrix,
    NeuralNetwork,
    Optimizer,
    Var,
)

from morvane import _native
from morvane._layers import parameters, require_input_width
from morvane._progress import RunProgress, Verbose, verbosity
from morvane.autodiff import backward
from morvane.callbacks import BatchStart, Callback
from morvane.custom_layer import CustomLayer
from morvane.data import as_float_array, to_matrix, to_numpy
from morvane.no_grad import check_recorded
from morvane.recorded_step import RecordedStep
from morvane.resume import (
    RunState,
    require_checkpoint_path,
    resume_run,
    run_inputs,
    save_checkpoint,
)

Loss = Callable[[Matrix, Matrix], Var]  # (labels, predictions) -> one Var, as the module's losses
Metric = Callable[[npt.NDArray[np.float64], npt.NDArray[np.float64]], float]
History = dict[str, list[float]]


def learning_rate(optimizer: Optimizer) -> float:
    """The optimizer's current learning rate."""
    return _native.learning_rate(optimizer)


def set_learning_rate(optimizer: Optimizer, lr: float) -> None:
    """Use `lr` from the next step on. SGD's velocities and the moments of Adam, AdamW and RMSprop
    average raw gradients and never include the rate, so they carry over exactly as if the
    optimizer had been built with `lr`. Raises ValueError unless `lr` is a finite number of at
    least 0 (an `lr_schedule` of fit is held to the same); numpy's real scalars are numbers too."""
    if isinstance(lr, bool) or not isinstance(lr, numbers.Real):
        raise TypeError(f"lr must be a number, not {type(lr).__name__}")
    if not 0 <= lr < math.inf:
        raise ValueError(f"lr must be a finite number of at least 0, not {lr!r}")
    _native.set_learning_rate(optimizer, float(lr))


def accuracy(y_true: npt.ArrayLike, y_pred: npt.ArrayLike, threshold: float = 0.5) -> float:
    """Share of rows classified right.

    With several output columns the predicted class is the largest column (logits or
    probabilities) and `y_true` holds class indices; with one column the prediction is 1 where it
    is at least `threshold` and `y_true` holds 0 or 1. ValueError for one-hot labels and for a
    label that is not a whole number (or, with several columns, not one of their classes).
    """
    truth = np.asarray(y_true, dtype=np.float64)
    pred = np.asarray(y_pred, dtype=np.float64)
    if pred.ndim == 1:
        pred = pred.reshape(-1, 1)
    if truth.ndim == 2 and truth.shape[1] > 1:
        raise ValueError(
            f"accuracy takes one class index per row, not labels of shape {truth.shape}; "
            "for one-hot labels pass y.argmax(axis=1).reshape(-1, 1)"
        )
    truth = truth.reshape(-1)
    if len(pred) != len(truth):
        raise ValueError(f"{len(truth)} labels for {len(pred)} predictions")
    if len(truth) == 0:
        raise ValueError("accuracy of no rows")
    if pred.shape[1] > 1:
        why = f"accuracy was given predictions of {pred.shape[1]} classes"
    else:
        why = "accuracy was given one column of predictions, read as class 1 from the threshold"
    _require_class_indices(truth, max(pred.shape[1], 2), "y_true", why)
    chosen = pred.argmax(axis=1) if pred.shape[1] > 1 else (pred[:, 0] >= threshold)
    return float(np.mean(chosen == truth))


def _require_class_indices(
    labels: npt.NDArray[np.float64], classes: int, name: str, why: str
) -> None:
    """ValueError naming the first row (of the caller's array) whose label is not a whole number
    in [0, classes); `why` ends the message: who takes the labels and what it has."""
    values = labels.reshape(-1)
    bad = (values != np.trunc(values)) | (values < 0) | (values >= classes)  # NaN included
    if not bad.any():
        return
    row = int(np.argmax(bad))
    value = float(values[row])
    kind = "not a whole number" if value != np.trunc(value) else "not a class"
    raise ValueError(
        f"{name} holds {value!r} at row {row}, {kind}: {why}, so labels are class indices from "
        f"0 to {classes - 1}"
    )


def _labels(y: npt.ArrayLike, rows: int, name: str) -> npt.NDArray[np.float64]:
    array = np.asarray(y)
    if array.ndim == 1:  # class indices or targets, one per row
        array = array.reshape(-1, 1)
    labels = as_float_array(array, name)
    if len(labels) != rows:
        raise ValueError(f"{name} has {len(labels)} rows, {name.removesuffix('y')}x has {rows}")
    return labels


def _require_finite(array: npt.NDArray[np.float64], name: str) -> None:
    if not np.isfinite(array).all():
        raise ValueError(f"{name} contains NaN or infinity")


def _batches(rows: int, batch_size: int, order: npt.NDArray[np.intp]) -> Iterator[Any]:
    for start in range(0, rows, batch_size):
        yield order[start : start + batch_size]


def _evaluate(
    network: NeuralNetwork,
    loss: Loss,
    x: npt.NDArray[np.float64],
    y: npt.NDArray[np.float64],
    batch_size: int,
) -> tuple[float, npt.NDArray[np.float64]]:
    """Mean loss and predictions over (x, y), one chunk's graph at a time.

    Every loss of the module is a mean over rows (or over elements, with a fixed column count), so
    the row-weighted mean of the chunks' losses is the loss of the whole set.
    """
    total, outputs = 0.0, []
    for start in range(0, len(x), batch_size):
        preds = network.forward(to_matrix(x[start : start + batch_size]))
        total += loss(to_matrix(y[start : start + batch_size]), preds).val * preds.rows
        outputs.append(to_numpy(preds))
    return total / len(x), np.concatenate(outputs)


class TrainingDiverged(FloatingPointError):
    """The loss grew so far beyond where it began that the weights are ruined."""


# A batch loss this many times its first value (or 1, if that is smaller) has diverged: a
# healthy run never moves that far up, and by then the weights are beyond repair.
DIVERGENCE_FACTOR = 1e6


def _check_loss(
    value: float, first: float, epoch: int, step: int, lr: float, stepped: bool = True
) -> None:
    where = f"in epoch {epoch}, batch {step}"
    if not math.isfinite(value) and not stepped:
        # No step has been taken, so no learning rate is to blame: the loss cannot score these
        # outputs, most often a loss of probabilities given raw scores (log of a negative).
        raise FloatingPointError(
            f"the loss is {value} on the first batch, before any step: a loss that takes "
            "probabilities (BCELoss, CrossEntropyLoss) given raw scores is the likely cause; end "
            "the network with Sigmoid (or Softmax), or use CrossEntropyLossWithLogits"
        )
    if not math.isfinite(value):
        raise FloatingPointError(f"the loss became {value} {where}; try a lower learning rate")
    if value > DIVERGENCE_FACTOR * max(abs(first), 1.0):
        raise TrainingDiverged(
            f"the loss exploded to {value:.4g} {where}, from {first:.4g} at the start: training "
            f"diverged; try a learning rate well below {lr:g}"
        )


def _check_weights(network: NeuralNetwork, epoch: int, lr: float) -> None:
    # The loss is measured before each step, so the epoch's last step can ruin the weights unseen.
    for parameter in parameters(network):
        if not np.isfinite(to_numpy(parameter.matrix)).all():
            raise TrainingDiverged(
                f"the weights became NaN or infinite in epoch {epoch}: training diverged; "
                f"try a learning rate well below {lr:g}"
            )


@dataclass
class CheckedFit:
    """fit's arguments once checked: the data as float64 arrays, and what the loop needs."""

    x: npt.NDArray[np.float64]
    y: npt.NDArray[np.float64]
    val: tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]] | None
    metrics: dict[str, Metric]
    callbacks: list[Callback]
    level: int
    # fit's other arguments, as given
    epochs: int
    batch_size: int
    shuffle: bool
    seed: int | None
    lr_schedule: Callable[[int], float] | None
    on_epoch_end: Callable[[int, dict[str, float]], bool | None] | None
    checkpoint: str | os.PathLike[str] | None
    checkpoint_every: int
    resume: bool


def check_fit_arguments(
    network: NeuralNetwork,
    optimizer: Optimizer,
    x: npt.ArrayLike,
    y: npt.ArrayLike,
    *,
    epochs: int,
    batch_size: int,
    shuffle: bool,
    seed: int | None,
    validation_data: tuple[npt.ArrayLike, npt.ArrayLike] | None,
    metrics: Mapping[str, Metric] | None,
    lr_schedule: Callable[[int], float] | None,
    verbose: Verbose,
    callbacks: Sequence[Callback],
    on_epoch_end: Callable[[int, dict[str, float]], bool | None] | None,
    checkpoint: str | os.PathLike[str] | None,
    checkpoint_every: int,
    resume: bool,
    progress: bool | None,
) -> CheckedFit:
    """fit's checks of its arguments, shared with the other training loops that take them."""
    if not isinstance(network, NeuralNetwork):
        raise TypeError(f"network must be a NeuralNetwork, not {type(network).__name__}")
    if not isinstance(optimizer, Optimizer):
        raise TypeError(
            f"optimizer must be an Optimizer (mv.Adam(net), mv.SGDOptimizer(lr, net), ...), "
            f"not {type(optimizer).__name__}"
        )
    if isinstance(epochs, bool) or not isinstance(epochs, int) or epochs < 0:
        raise ValueError(f"epochs must be an int of at least 0, not {epochs!r}")
    if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size < 1:
        raise ValueError(f"batch_size must be a positive int, not {batch_size!r}")
    if not parameters(network):
        raise ValueError(
            "the network has no parameters (no Linear layer, no CustomLayer parameter), so there "
            "is nothing to train"
        )
    if not _native.optimizes(optimizer, network):
        raise ValueError("the optimizer was built for another network")
    level = verbosity(verbose, progress)
    if isinstance(checkpoint_every, bool) or not isinstance(checkpoint_every, int):
        raise ValueError(f"checkpoint_every must be a positive int, not {checkpoint_every!r}")
    if checkpoint_every < 1:
        raise ValueError(f"checkpoint_every must be a positive int, not {checkpoint_every!r}")
    if resume and checkpoint is None:
        raise ValueError("resume=True needs checkpoint, the file to resume from")
    if checkpoint is not None:
        require_checkpoint_path(checkpoint)
    callbacks = list(callbacks)
    metrics = dict(metrics or {})
    for name in metrics:
        if name in ("loss", "lr", "epoch") or name.startswith("val_"):
            raise ValueError(f"metric name {name!r} is taken by the history")

    train_x = as_float_array(x, "x")
    if len(train_x) == 0:
        raise ValueError("x has no rows")
    train_y = _labels(y, len(train_x), "y")
    _require_finite(train_x, "x")
    _require_finite(train_y, "y")
    require_input_width(network, train_x.shape[1])
    val: tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]] | None = None
    if validation_data is not None:
        val_x = as_float_array(validation_data[0], "validation x")
        if len(val_x) == 0:
            raise ValueError("validation x has no rows")
        val_y = _labels(validation_data[1], len(val_x), "validation y")
        _require_finite(val_x, "validation x")
        _require_finite(val_y, "validation y")
        require_input_width(network, val_x.shape[1], "validation x")
        val = (val_x, val_y)

    return CheckedFit(
        train_x,
        train_y,
        val,
        metrics,
        callbacks,
        level,
        epochs,
        batch_size,
        shuffle,
        seed,
        lr_schedule,
        on_epoch_end,
        checkpoint,
        checkpoint_every,
        resume,
    )


def check_class_labels(network: NeuralNetwork, loss: Loss, checked: CheckedFit) -> None:
    """For a cross-entropy loss, ValueError naming the first row of the caller's y (or validation
    y) that holds no class of the network's output: checked before any shuffling, where the loss
    itself could only name a row inside a batch."""
    function: Any = loss
    while isinstance(function, functools.partial):
        function = function.func
    if function not in (CrossEntropyLoss, CrossEntropyLossWithLogits):
        return
    name = function.__name__
    # The last Linear layer sets the output's width; without one, the input's passes through. A
    # CustomLayer after it may change the width as only its forward knows: the loss checks then.
    sizing = [layer for layer in network.layers if isinstance(layer, Linear | CustomLayer)]
    last = sizing[-1] if sizing else None
    if isinstance(last, CustomLayer):
        return
    classes = last.W.cols if last is not None else checked.x.shape[1]
    labelled = [(checked.y, "y")] + ([(checked.val[1], "validation y")] if checked.val else [])
    for labels, what in labelled:
        if labels.shape[1] != 1:
            raise ValueError(
                f"{name} takes one class index per row, but {what} has {labels.shape[1]} "
                f"columns; for one-hot labels pass {what.split()[-1]}.argmax(axis=1)"
            )
        why = f"{name} scores the {classes} columns of the network's output"
        _require_class_indices(labels, classes, what, why)


def _history_names(checked: CheckedFit) -> set[str]:
    """The entries run_training's history will have."""
    names = {"epoch", "loss", *checked.metrics}
    if checked.lr_schedule is not None:
        names.add("lr")
    if checked.val is not None:
        names |= {"val_loss", *(f"val_{name}" for name in checked.metrics)}
    return names


def _watches_batches(callback: Callback) -> bool:
    """Whether the callback has a batch hook of its own: callbacks written before the hook
    existed may lack it, and the batch's rows are gathered only where a callback looks at them."""
    hook = getattr(callback, "on_batch_begin", None)
    return hook is not None and getattr(hook, "__func__", None) is not Callback.on_batch_begin


# (the batch loss, the predictions when metrics need them, the step that applies the gradients)
BatchResult = tuple[float, npt.NDArray[np.float64] | None, Callable[[], None]]


def run_training(
    network: NeuralNetwork,
    optimizer: Optimizer,
    loss: Loss,
    checked: CheckedFit,
    batch_step: Callable[[npt.NDArray[np.intp]], BatchResult],
) -> History:
    """fit's loop around `batch_step(rows of the batch)`, which computes a batch's loss and
    returns it with the step to apply once the loss has passed the divergence check: data order,
    learning-rate schedule, history, validation, callbacks and checkpoints as fit documents them.
    """
    train_x, train_y, val = checked.x, checked.y, checked.val
    metrics, callbacks, level = checked.metrics, checked.callbacks, checked.level
    epochs, batch_size, shuffle, seed = (
        checked.epochs,
        checked.batch_size,
        checked.shuffle,
        checked.seed,
    )
    lr_schedule, on_epoch_end = checked.lr_schedule, checked.on_epoch_end
    checkpoint, checkpoint_every, resume = (
        checked.checkpoint,
        checked.checkpoint_every,
        checked.resume,
    )
    rng = np.random.default_rng(seed)
    history: History = {}
    rows = len(train_x)
    steps = math.ceil(rows / batch_size)
    optimizer.resetGrad()
    first_loss: float | None = None
    done = 0
    inputs = None if checkpoint is None else run_inputs(train_x, train_y, batch_size, shuffle, seed)
    run: RunState | None = None
    if resume and checkpoint is not None and inputs is not None:
        run = resume_run(checkpoint, network, optimizer, _history_names(checked), inputs)
    if run is not None:
        if run.rng_state is not None:
            rng.bit_generator.state = run.rng_state
        history, first_loss, done = run.history, run.first_loss, run.epoch
    for callback in callbacks:
        callback.on_train_begin(network)
    watchers = [callback for callback in callbacks if _watches_batches(callback)]
    progress = RunProgress(level, epochs)
    for epoch in range(done + 1, epochs + 1):
        logs: dict[str, float] = {"epoch": epoch}
        if lr_schedule is not None:
            logs["lr"] = float(lr_schedule(epoch))
            set_learning_rate(optimizer, logs["lr"])
        order = rng.permutation(rows) if shuffle else np.arange(rows)
        shown = progress.epoch(epoch, steps)
        total, outputs = 0.0, []
        try:
            for step, index in enumerate(_batches(rows, batch_size, order), start=1):
                if watchers:
                    start = BatchStart(
                        network,
                        optimizer,
                        loss,
                        epoch,
                        step,
                        (epoch - 1) * steps + step,
                        train_x[index],
                        train_y[index],
                    )
                    for watcher in watchers:
                        watcher.on_batch_begin(start)
                value, preds, apply = batch_step(index)
                stepped = first_loss is not None
                first_loss = value if first_loss is None else first_loss
                lr = learning_rate(optimizer)
                _check_loss(value, first_loss, epoch, step, lr, stepped)
                apply()
                total += value * len(index)
                if preds is not None:
                    outputs.append(preds)
                shown.batch_done(total / ((step - 1) * batch_size + len(index)))
            _check_weights(network, epoch, learning_rate(optimizer))
        except BaseException:
            # Ctrl-C included. optimize() is one native call, so the step in progress is either
            # applied whole or not at all; only its gradients can be left, and they go here.
            optimizer.resetGrad()
            shown.close()
            raise
        logs["loss"] = total / rows
        if metrics:
            seen = train_y[order]
            predicted = np.concatenate(outputs)
            for name, metric in metrics.items():
                logs[name] = float(metric(seen, predicted))
        if val is not None:
            logs["val_loss"], val_preds = _evaluate(network, loss, *val, batch_size)
            for name, metric in metrics.items():
                logs[f"val_{name}"] = float(metric(val[1], val_preds))
        shown.epoch_done({k: v for k, v in logs.items() if k != "epoch"})
        shown.close()
        for key, value in logs.items():
            history.setdefault(key, []).append(value)
        stop = bool(on_epoch_end(epoch, logs)) if on_epoch_end is not None else False
        for callback in callbacks:
            stop = bool(callback.on_epoch_end(epoch, logs)) or stop
        if checkpoint is not None and (stop or epoch == epochs or epoch % checkpoint_every == 0):
            run = RunState(epoch, rng.bit_generator.state, history, first_loss, inputs)
            save_checkpoint(checkpoint, network, optimizer, run)
        if stop:
            break
    for callback in callbacks:
        callback.on_train_end(network, history)
    return history


def fit(
    network: NeuralNetwork,
    optimizer: Optimizer,
    x: npt.ArrayLike,
    y: npt.ArrayLike,
    loss: Loss,
    *,
    epochs: int = 1,
    batch_size: int = 32,
    shuffle: bool = True,
    seed: int | None = None,
    validation_data: tuple[npt.ArrayLike, npt.ArrayLike] | None = None,
    metrics: Mapping[str, Metric] | None = None,
    lr_schedule: Callable[[int], float] | None = None,
    verbose: Verbose = "auto",
    callbacks: Sequence[Callback] = (),
    on_epoch_end: Callable[[int, dict[str, float]], bool | None] | None = None,
    checkpoint: str | os.PathLike[str] | None = None,
    checkpoint_every: int = 1,
    resume: bool = False,
    progress: bool | None = None,
    reuse_graph: bool = True,
) -> History:
    """Train `network` with `optimizer` on (x, y) and return the history per epoch.

    Each step runs forward, `loss(labels, predictions)`, morvane.backward(loss),
    optimizer.optimize() and only then optimizer.resetGrad(); gradients left over from
    before are cleared first. `y` may be 1-D (one label per row, for example class indices for
    CrossEntropyLoss). Batches follow a fresh permutation every epoch, drawn from `seed` (None:
    unseeded; shuffle=False keeps the order).

    Epochs (and batches) are counted from 1, in every message, in the history's "epoch" and in
    the numbers passed to `lr_schedule` and the callbacks. The history holds "epoch", "loss" (the
    mean of the batch losses, each weighted by its rows), every metric `name` computed on the
    epoch's batch predictions, and with `validation_data` "val_loss" and "val_<name>" after the
    epoch; "lr" when `lr_schedule` is given. `lr_schedule(epoch)` gives the learning rate for that
    epoch; momentum is kept across changes.

    `verbose`: 0 silent, 1 a tqdm bar per epoch that stays with the epoch's results, 2 one line
    per epoch; "auto" is 1 in a notebook, 1 (2 without tqdm) in a terminal, and 0 in a log or a
    pipe.
    In a Jupyter kernel the bar is one display for the whole run, updated in place (no tqdm
    needed): the running epoch's bar over one line of results per epoch done, which a saved
    notebook keeps. `progress` is the older switch: True for verbose=1, False for 0.

    After every epoch, `on_epoch_end(epoch, logs)` and each callback's `on_epoch_end` get that
    epoch's entries; any of them returning True stops training after that epoch (see
    morvane.callbacks and EarlyStopping). Before every step, a callback's `on_batch_begin` gets
    the batch's rows and numbers (morvane.callbacks.BatchStart; LayerStatsRecorder uses it).

    With `checkpoint` (a path), the run is saved there every `checkpoint_every` epochs and after
    the last one (morvane.resume.save_checkpoint: weights, optimizer state, epochs done, the data
    order's generator, the history). With `resume=True` a run goes on from that file where it
    exists, and starts afresh (with a warning) where it does not, so one call both starts and
    resumes a run; a run resumed after epoch k ends with the weights, to the bit, of the same run
    left alone. A resume whose history would record other entries than the file's (a metric,
    validation data or lr_schedule added or dropped) is refused before anything is loaded; one
    with other data, batch_size, shuffle or seed goes on with a warning that it will not repeat
    the run left alone. A checkpoint whose folder is missing or not writable, or a directory,
    pipe or device at the path, is refused before the first epoch. Callbacks start afresh on
    resuming (EarlyStopping counts its patience from there).

    Raises FloatingPointError when a batch loss is not finite, and TrainingDiverged (a
    FloatingPointError) when it grows beyond a million times its first value, or when an epoch
    ends with a weight that is not finite: the weights are ruined by then, and going on would
    only hide where it started.

    Any exception leaving fit, KeyboardInterrupt included, leaves the network as after its last
    whole step, with no gradient left in the weights: a step is applied whole or not at all.

    With `reuse_graph` (the default), the network's graph is recorded once per batch size and
    re-run in place by the later steps (morvane.recorded_step.RecordedStep): the same losses,
    weights, history and checkpoints to the bit, in a fraction of the time. Steps it cannot re-run
    (a Softmax layer, a loss whose graph reaches the network other than through the predictions,
    CrossEntropyLoss whose changing labels reorder the pass) are ordinary steps.
    `reuse_graph=False` takes the ordinary step every time.
    """
    checked = check_fit_arguments(
        network,
        optimizer,
        x,
        y,
        epochs=epochs,
        batch_size=batch_size,
        shuffle=shuffle,
        seed=seed,
        validation_data=validation_data,
        metrics=metrics,
        lr_schedule=lr_schedule,
        verbose=verbose,
        callbacks=callbacks,
        on_epoch_end=on_epoch_end,
        checkpoint=checkpoint,
        checkpoint_every=checkpoint_every,
        resume=resume,
        progress=progress,
    )
    check_class_labels(network, loss, checked)
    if not _native.recording():
        raise RuntimeError(
            "fit() cannot train inside no_grad(): nothing would be recorded to back-propagate"
        )

    if not isinstance(reuse_graph, bool):
        raise TypeError(f"reuse_graph must be True or False, not {reuse_graph!r}")
    recorded = RecordedStep(network, optimizer, loss) if reuse_graph else None

    def step(index: npt.NDArray[np.intp]) -> BatchResult:
        if recorded is not None:
            batch_loss, preds, apply = recorded.compute(checked.x[index], checked.y[index])
            return batch_loss.val, to_numpy(preds) if checked.metrics else None, apply
        preds = network.forward(to_matrix(checked.x[index]))
        batch_loss = loss(to_matrix(checked.y[index]), preds)
        check_recorded(batch_loss)

        def ordinary() -> None:
            backward(batch_loss)
            optimizer.optimize()
            optimizer.resetGrad()

        return batch_loss.val, to_numpy(preds) if checked.metrics else None, ordinary

    try:
        return run_training(network, optimizer, loss, checked, step)
    finally:
        if recorded is not None:
            recorded.release()
        # The steps' memory, kept for the next step, is not needed after the last one.
        _native.release_memory()
