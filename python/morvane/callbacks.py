"""What fit calls at the start, after every epoch and at the end of training.

A callback is any object with some of these methods; `Callback` is a base that has them all:

    on_train_begin(network)            before the first epoch
    on_batch_begin(batch)              before each step, with a BatchStart: the batch's data, its
                                       numbers, and fit's network, optimizer and loss
    on_epoch_end(epoch, logs) -> bool  after each epoch (epoch counted from 1), with that epoch's
                                       entries of the history; True stops training after it
    on_train_end(network, history)     after the last epoch, also one that a callback stopped at

`EarlyStopping` is the one most runs want; `morvane.layer_stats.LayerStatsRecorder` uses the
batch hook to watch what the steps do to each layer.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np
import numpy.typing as npt
from _morvane import Matrix, NeuralNetwork, Optimizer, Var

from morvane.state import load_state_dict, state_dict


@dataclass(frozen=True)
class BatchStart:
    """A step about to be taken: `x` and `y` are the batch's rows as fit trains on them, `epoch`
    and `batch` (within the epoch) count from 1, and so does `step`, over the whole run (a resumed
    run goes on counting from the epochs already done). The network and optimizer are fit's own:
    a callback that changes them changes the run."""

    network: NeuralNetwork
    optimizer: Optimizer
    loss: Callable[[Matrix, Matrix], Var]
    epoch: int
    batch: int
    step: int
    x: npt.NDArray[np.float64]
    y: npt.NDArray[np.float64]


class Callback:
    """A callback that does nothing: subclass it and override what you need."""

    def on_train_begin(self, network: NeuralNetwork) -> None:
        pass

    def on_batch_begin(self, batch: BatchStart) -> None:
        pass

    def on_epoch_end(self, epoch: int, logs: dict[str, float]) -> bool | None:
        return None

    def on_train_end(self, network: NeuralNetwork, history: dict[str, list[float]]) -> None:
        pass


class EarlyStopping(Callback):
    """Stops training once `monitor` has not improved for `patience` epochs in a row.

    An epoch improves on the best so far when its value is lower by more than `min_delta` (higher,
    with mode="max"; mode="auto" takes "max" for accuracies and "min" for everything else). With
    `restore_best_weights`, the network ends with the weights it had after the best epoch, also
    when training ran to the end without stopping. With `verbose`, one line says why training
    stopped and which weights were restored.

    After training: `best` (the best value), `best_epoch` and `stopped_epoch` (0 when it ran to
    the end), epochs counted from 1 as everywhere in fit.
    """

    def __init__(
        self,
        monitor: str = "val_loss",
        patience: int = 0,
        min_delta: float = 0.0,
        mode: Literal["auto", "min", "max"] = "auto",
        restore_best_weights: bool = False,
        verbose: bool = True,
    ) -> None:
        if not isinstance(monitor, str) or not monitor:
            raise ValueError(f"monitor must be the name of a history entry, not {monitor!r}")
        if isinstance(patience, bool) or not isinstance(patience, int) or patience < 0:
            raise ValueError(f"patience must be an int of at least 0, not {patience!r}")
        real = isinstance(min_delta, numbers.Real)  # numpy's scalars too
        if not real or not (0 <= min_delta < math.inf):
            raise ValueError(f"min_delta must be a finite number of at least 0, not {min_delta!r}")
        if mode not in ("auto", "min", "max"):
            raise ValueError(f"mode must be 'auto', 'min' or 'max', not {mode!r}")
        if mode == "auto":
            mode = "max" if "acc" in monitor else "min"
        self.monitor, self.patience, self.min_delta = monitor, patience, float(min_delta)
        self.mode: Literal["min", "max"] = mode
        self.restore_best_weights, self.verbose = restore_best_weights, verbose
        self.best = math.inf if mode == "min" else -math.inf
        self.best_epoch = self.stopped_epoch = 0
        self._waited = self._last_epoch = 0
        self._best_weights: dict[str, Any] | None = None
        self._network: NeuralNetwork | None = None

    def _improves(self, value: float) -> bool:
        if self.mode == "min":
            return value < self.best - self.min_delta
        return value > self.best + self.min_delta

    def on_train_begin(self, network: NeuralNetwork) -> None:
        self.best = math.inf if self.mode == "min" else -math.inf
        self.best_epoch = self.stopped_epoch = self._waited = self._last_epoch = 0
        self._best_weights, self._network = None, network

    def on_epoch_end(self, epoch: int, logs: dict[str, float]) -> bool:
        if self.monitor not in logs:
            recorded = ", ".join(logs)
            hint = " (pass validation_data to fit)" if self.monitor.startswith("val_") else ""
            raise ValueError(
                f"EarlyStopping monitors {self.monitor!r}, which this run does not record; "
                f"it records {recorded}{hint}"
            )
        value = logs[self.monitor]
        self._last_epoch = epoch
        if self._improves(value):
            self.best, self.best_epoch, self._waited = value, epoch, 0
            if self.restore_best_weights and self._network is not None:
                self._best_weights = state_dict(self._network)
            return False
        self._waited += 1
        if self._waited < self.patience:
            return False
        self.stopped_epoch = epoch
        if self.verbose:
            print(
                f"early stopping after epoch {epoch}: {self.monitor} has not improved for "
                f"{self._waited} epoch(s) (best {self.best:.4g} in epoch {self.best_epoch})"
            )
        return True

    def on_train_end(self, network: NeuralNetwork, history: dict[str, list[float]]) -> None:
        if not self.restore_best_weights or self._best_weights is None:
            return
        if self.best_epoch == self._last_epoch:
            return  # the last epoch was the best: its weights are the network's already
        load_state_dict(network, self._best_weights)
        if self.verbose:
            print(
                f"restored the weights of epoch {self.best_epoch} ({self.monitor} {self.best:.4g})"
            )
