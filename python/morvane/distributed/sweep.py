"""Hyperparameter sweeps on Ray Tune: every trial is an ordinary `morvane.fit` run."""

from __future__ import annotations

import logging
import math
import os
import re
import secrets
import shutil
import tempfile
from collections.abc import Callable, Iterator, Mapping
from contextlib import contextmanager
from typing import Any, Literal

import numpy.typing as npt
import pandas as pd  # type: ignore[import-untyped]
import ray
from _morvane import NeuralNetwork, Optimizer
from ray import tune
from ray.tune.schedulers import ASHAScheduler, TrialScheduler
from ray.tune.search import BasicVariantGenerator
from ray.tune.search.sample import Domain

from morvane.data import as_float_array
from morvane.distributed.data_parallel import release_workers
from morvane.training import Loss, Metric, fit
from morvane.training import _labels as labels_of

Build = Callable[[dict[str, Any]], tuple[NeuralNetwork, Optimizer, Loss]]
SearchKind = Literal["grid", "random"]

# Columns the table fills itself; a search-space key of the same name would be overwritten.
_OWN_COLUMNS = ("trial_id", "epochs", "stopped_early", "error")


def sweep(
    build: Build,
    space: Mapping[str, Any] | None = None,
    x: npt.ArrayLike | None = None,
    y: npt.ArrayLike | None = None,
    *,
    param_space: Mapping[str, Any] | None = None,
    search: SearchKind = "grid",
    num_samples: int | None = None,
    epochs: int = 10,
    batch_size: int = 32,
    validation_data: tuple[npt.ArrayLike, npt.ArrayLike] | None = None,
    metrics: Mapping[str, Metric] | None = None,
    metric: str | None = None,
    mode: Literal["min", "max"] = "min",
    scheduler: Literal["asha"] | TrialScheduler | None = None,
    seed: int | None = None,
    resources_per_trial: Mapping[str, float] | None = None,
    max_concurrent_trials: int | None = None,
    storage_path: str | os.PathLike[str] | None = None,
    name: str = "sweep",
    verbose: int = 0,
) -> pd.DataFrame:
    """Search hyperparameters with Ray Tune; return one row per trial as a pandas DataFrame.

    Each trial calls `build(config)`, which returns `(network, optimizer, loss)` for one point of
    the search space, and trains them with `morvane.fit(network, optimizer, x, y, loss,
    epochs=epochs, batch_size=batch_size, seed=seed, validation_data=..., metrics=...)`, exactly
    as a single-process run would. `build` should seed the weights itself (for example
    `morvane.seed_weights(network, 0)`), so that a trial is repeatable; it is pickled and run in
    Ray's worker processes, possibly on other machines.

    `space` (or `param_space`, Tune's name for it) maps each hyperparameter to its values:
      - search="grid": a list (or tuple) of values, or `tune.grid_search([...])` of them; every
        combination becomes one trial, the first key varying fastest. `num_samples` repeats the
        whole grid (1 by default).
      - search="random": a list (drawn uniformly) or a Ray Tune distribution such as
        `tune.loguniform(1e-3, 1e-1)` or `tune.randint(8, 65)`; `num_samples` trials are drawn.
    A value of any other kind (a number, a string) is the same in every trial.

    The training data is put into Ray's object store once and shared by all trials. After every
    epoch the trial reports that epoch's history entries (as `fit` records them: "loss", each
    metric, "val_loss" and "val_<name>" with `validation_data`) to Tune, so a scheduler can stop
    it early: `scheduler="asha"` uses asynchronous successive halving on `metric` (grace period of
    one epoch, reduction factor 2, at most `epochs` epochs); any Tune `TrialScheduler` is taken as
    it is. `metric` (default "val_loss" with validation data, else "loss") and `mode` name what is
    optimised; the metric must be one of the reported entries.

    `seed` fixes the draws of a random search and the data order of every trial: all trials see
    the same order of batches, so they differ only in their configuration. A trial whose loss
    diverges (morvane.TrainingDiverged, or a loss that is not finite) ends there and keeps its row,
    with NaN metrics and the reason under "error"; any other failure of a trial is raised once the
    sweep is over, as a SweepFailed (a RuntimeError) naming the trial and holding the table of
    every trial, the failed ones with NaN metrics and their traceback under "error". At
    verbose=0 nothing of a failure is printed: Tune's own report of it is left out.

    Each trial takes `resources_per_trial` of Ray's resources (default `{"cpu": 1}`, where "CPU" and
    "GPU" also mean Tune's "cpu" and "gpu"; custom resources of a cluster's nodes go in the same
    mapping), at most `max_concurrent_trials` at once. A Ray instance the caller has started (or
    connected to) is used and left running; the workers that distributed.fit keeps idle in it are
    ended first (release_workers()), as they would hold the trials' resources. Otherwise the sweep
    calls `ray.init()` and `ray.shutdown()` around itself: it joins the cluster that RAY_ADDRESS
    names, or starts a local instance whose files (its token included) stay in a temporary
    directory. Tune writes its results under `storage_path`/`name` when a path is given, and
    otherwise in a temporary directory removed afterwards. `verbose` is Tune's own console output
    (0 silent, 1 a status table, 2 every result).

    The DataFrame has one row per trial, in the order the trials were created: "trial_id", one
    column per key of `space` with the trial's value, the last reported entry of every metric
    ("loss", "val_loss", ...), "epochs" (the epochs it completed), "stopped_early" (True when the
    scheduler ended it before `epochs`) and "error" (None, or why the trial diverged).
    """
    space = _one_space(space, param_space)
    if x is None or y is None:
        raise TypeError("sweep() needs the training data: x and y")
    _check_int(epochs, "epochs", 1)
    _check_int(batch_size, "batch_size", 1)
    if verbose not in (0, 1, 2) or isinstance(verbose, bool):
        raise ValueError(f"verbose must be 0, 1 or 2, not {verbose!r}")
    if mode not in ("min", "max"):
        raise ValueError(f"mode must be 'min' or 'max', not {mode!r}")
    if not callable(build):
        raise TypeError(
            f"build must be callable, as build(config) -> (network, optimizer, loss), "
            f"not {type(build).__name__}"
        )
    param_space = _param_space(space, search)
    if search == "grid":
        samples = 1 if num_samples is None else _check_int(num_samples, "num_samples", 1)
    elif num_samples is None:
        raise ValueError("a random search needs num_samples, the number of trials to draw")
    else:
        samples = _check_int(num_samples, "num_samples", 1)
    metrics = dict(metrics or {})
    reported = _reported_entries(metrics, validation_data is not None)
    if metric is None:
        metric = "val_loss" if validation_data is not None else "loss"
    if metric not in reported:
        raise ValueError(
            f"metric {metric!r} is not reported by the trials; they report "
            f"{', '.join(repr(name) for name in reported)}"
        )
    for key in space:
        if key in reported or key in _OWN_COLUMNS:
            raise ValueError(f"search-space key {key!r} would clash with the table's column")
    # Ray's actors name cores "CPU" (as distributed.fit's resources_per_worker does), Tune "cpu".
    tune_names = {"CPU": "cpu", "GPU": "gpu"}
    resources = {tune_names.get(k, k): v for k, v in (resources_per_trial or {"cpu": 1}).items()}
    for resource, amount in resources.items():
        if isinstance(amount, bool) or not isinstance(amount, (int, float)) or not amount >= 0:
            raise ValueError(f"resources_per_trial[{resource!r}] must be a number of at least 0")
    if seed is not None:
        _check_int(seed, "seed", 0)
    if not isinstance(name, str) or not name or os.sep in name:
        raise ValueError(f"name must be a non-empty string without {os.sep!r}, not {name!r}")
    if max_concurrent_trials is not None:
        _check_int(max_concurrent_trials, "max_concurrent_trials", 1)

    data = _Data(x, y, validation_data)
    trial = tune.with_parameters(
        _run_trial,
        build=build,
        data=data,
        fit_options={"epochs": epochs, "batch_size": batch_size, "seed": seed, "metrics": metrics},
        reported=reported,
    )
    tune_config = tune.TuneConfig(
        metric=metric,
        mode=mode,
        num_samples=samples,
        scheduler=_scheduler(scheduler, epochs),
        # The generator limits concurrency itself: Tune ignores max_concurrent_trials beside it.
        search_alg=BasicVariantGenerator(
            random_state=seed, max_concurrent=max_concurrent_trials or 0
        ),
        reuse_actors=True,
    )
    with _ray_running(verbose), _storage(storage_path) as storage, _tune_output(verbose):
        release_workers()  # distributed.fit's idle workers would hold the trials' resources
        tuner = tune.Tuner(
            tune.with_resources(trial, resources),
            param_space=param_space,
            tune_config=tune_config,
            run_config=tune.RunConfig(name=name, storage_path=storage, verbose=verbose),
        )
        results = tuner.fit()
        return _table(results, list(space), reported, epochs)


def _check_int(value: object, name: str, low: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < low:
        raise ValueError(f"{name} must be an int of at least {low}, not {value!r}")
    return value


def _one_space(space: Mapping[str, Any] | None, param_space: Mapping[str, Any] | None) -> Any:
    if space is not None and param_space is not None and space != param_space:
        raise ValueError("space and param_space differ: they name the same search space, give one")
    chosen = space if space is not None else param_space
    if chosen is None:
        raise TypeError("sweep() needs the search space: space (or param_space)")
    return chosen


def _param_space(space: Mapping[str, Any], search: str) -> dict[str, Any]:
    if search not in ("grid", "random"):
        raise ValueError(f"search must be 'grid' or 'random', not {search!r}")
    if not isinstance(space, Mapping):
        raise TypeError(f"space must be a mapping of names to values, not {type(space).__name__}")
    if not space:
        raise ValueError("the search space is empty: give at least one hyperparameter")
    param_space: dict[str, Any] = {}
    for key, values in space.items():
        if not isinstance(key, str) or not key:
            raise ValueError(f"search-space keys must be non-empty strings, not {key!r}")
        if isinstance(values, (list, tuple)):
            if not values:
                raise ValueError(f"{key!r} has no values to search")
            values = list(values)
            param_space[key] = tune.grid_search(values) if search == "grid" else tune.choice(values)
        elif isinstance(values, Domain):
            if search == "grid":
                raise ValueError(
                    f"a grid search needs a list of values for {key!r}, not a distribution; "
                    "use search='random' to draw from it"
                )
            param_space[key] = values
        elif isinstance(values, Mapping) and "grid_search" in values:
            grid = values["grid_search"]
            if len(values) != 1 or not isinstance(grid, (list, tuple)):
                raise ValueError(f"{key!r}: tune.grid_search takes a list of values")
            if not grid:
                raise ValueError(f"{key!r} has no values to search")
            if search != "grid":
                raise ValueError(
                    f"{key!r} is a tune.grid_search in a random search: give a list to draw "
                    "from, or use search='grid'"
                )
            param_space[key] = tune.grid_search(list(grid))
        else:
            param_space[key] = values
    return param_space


def _reported_entries(metrics: Mapping[str, Metric], validated: bool) -> list[str]:
    """The history entries fit records every epoch, "epoch" aside, in fit's order."""
    for name in metrics:
        if name in ("loss", "lr", "epoch") or name.startswith("val_"):
            raise ValueError(f"metric name {name!r} is taken by the history")
    entries = ["loss", *metrics]
    if validated:
        entries += ["val_loss", *(f"val_{name}" for name in metrics)]
    return entries


def _scheduler(scheduler: object, epochs: int) -> TrialScheduler | None:
    if scheduler is None or isinstance(scheduler, TrialScheduler):
        return scheduler
    if scheduler == "asha":
        # Rungs at epochs 1, 2, 4, ...: on the short runs this library trains, a longer grace
        # period would leave the scheduler nothing to decide.
        return ASHAScheduler(time_attr="epoch", max_t=epochs, grace_period=1, reduction_factor=2)
    raise ValueError(
        f"scheduler must be 'asha', a Ray Tune TrialScheduler or None, not {scheduler!r}"
    )


class SweepFailed(RuntimeError):
    """Some trials of a sweep failed other than by diverging: a fault of `build` or of the
    data, not an answer of the search. `table` holds a row for every trial; a failed trial's has
    NaN metrics and its traceback under "error"."""

    def __init__(self, message: str, table: pd.DataFrame) -> None:
        super().__init__(message)
        self.table = table


class _Data:
    """The training and validation arrays, checked once in the driver; pickled into Ray's object
    store by tune.with_parameters, so every trial reads the same copy."""

    def __init__(
        self,
        x: npt.ArrayLike,
        y: npt.ArrayLike,
        validation_data: tuple[npt.ArrayLike, npt.ArrayLike] | None,
    ) -> None:
        self.x = as_float_array(x, "x")
        if len(self.x) == 0:
            raise ValueError("x has no rows")
        # As fit reads them, so that labels fit cannot use fail here, once, and not in every trial.
        self.y = labels_of(y, len(self.x), "y")
        self.validation: tuple[npt.NDArray[Any], npt.NDArray[Any]] | None = None
        if validation_data is not None:
            val_x, val_y = validation_data
            val_x = as_float_array(val_x, "validation x")
            if len(val_x) == 0:
                raise ValueError("validation x has no rows")
            self.validation = (val_x, labels_of(val_y, len(val_x), "validation y"))


def _run_trial(
    config: dict[str, Any],
    build: Build,
    data: _Data,
    fit_options: dict[str, Any],
    reported: list[str],
) -> None:
    network, optimizer, loss = build(config)
    completed = 0

    def report(epoch: int, logs: dict[str, float]) -> None:
        nonlocal completed
        completed = epoch
        tune.report(dict(logs))

    try:
        fit(
            network,
            optimizer,
            data.x,
            data.y,
            loss,
            validation_data=data.validation,
            verbose=0,
            on_epoch_end=report,
            **fit_options,
        )
    except FloatingPointError as error:
        # A diverged configuration is an answer of the sweep, not a fault of it: its row stays,
        # marked, with NaN metrics so that no ranking mistakes its last good epoch for a result.
        failed: dict[str, Any] = {name: math.nan for name in reported}
        tune.report({**failed, "epoch": completed, "error": str(error)})


@contextmanager
def _ray_running(verbose: int) -> Iterator[None]:
    if ray.is_initialized():
        yield
        return
    level = logging.INFO if verbose else logging.WARNING
    if os.environ.get("RAY_ADDRESS"):
        # Joining that cluster: its files and its token are its own.
        ray.init(log_to_driver=False, logging_level=level)
        try:
            yield
        finally:
            ray.shutdown()
        return
    temp = tempfile.mkdtemp(prefix="mvsweep-")  # short: Ray's socket paths live under it
    # Ray's token authentication would otherwise write a token into ~/.ray; an instance that
    # lives only for this sweep keeps its token with its other files.
    token_env = {}
    if not {"RAY_AUTH_TOKEN", "RAY_AUTH_TOKEN_PATH"} & os.environ.keys():
        token_path = os.path.join(temp, "auth_token")
        with open(os.open(token_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(secrets.token_hex(32))
        token_env["RAY_AUTH_TOKEN_PATH"] = token_path
    os.environ.update(token_env)
    try:
        ray.init(include_dashboard=False, log_to_driver=False, logging_level=level, _temp_dir=temp)
        try:
            yield
        finally:
            ray.shutdown()
    finally:
        for key in token_env:
            os.environ.pop(key, None)
        shutil.rmtree(temp, ignore_errors=True)


class _TrialFailures(logging.Filter):
    """Tune's own report of a failed trial: its traceback, and the list of trials that did not
    complete. The sweep reports them itself, in the table and in SweepFailed."""

    def filter(self, record: logging.LogRecord) -> bool:
        if not record.name.startswith("ray.tune") or record.levelno < logging.ERROR:
            return True
        return not (record.exc_info or record.getMessage().startswith("Trials did not complete"))


@contextmanager
def _tune_output(verbose: int) -> Iterator[None]:
    """Tune's newer console output prints its headings even at verbose=0, and its loggers speak
    at INFO; the older output honours 0, so it is chosen for the sweep, the loggers are raised to
    warnings and failed trials are left to the table, unless the caller asked for output."""
    saved_env = os.environ.get("RAY_AIR_NEW_OUTPUT")
    tune_logger = logging.getLogger("ray.tune")
    saved_level = tune_logger.level
    # Tune's records reach the console through the handlers of Ray's logger (or the root's).
    handlers = [*logging.getLogger("ray").handlers, *logging.getLogger().handlers]
    failures = _TrialFailures()
    if verbose == 0:
        os.environ["RAY_AIR_NEW_OUTPUT"] = "0"
        tune_logger.setLevel(logging.WARNING)
        for handler in handlers:
            handler.addFilter(failures)
    try:
        yield
    finally:
        for handler in handlers:
            handler.removeFilter(failures)
        tune_logger.setLevel(saved_level)
        if saved_env is None:
            os.environ.pop("RAY_AIR_NEW_OUTPUT", None)
        else:
            os.environ["RAY_AIR_NEW_OUTPUT"] = saved_env


@contextmanager
def _storage(storage_path: str | os.PathLike[str] | None) -> Iterator[str]:
    if storage_path is not None:
        yield os.path.abspath(os.fspath(storage_path))
        return
    temp = tempfile.mkdtemp(prefix="mvsweep-results-")
    try:
        yield temp
    finally:
        shutil.rmtree(temp, ignore_errors=True)


def _traceback(error: BaseException) -> str:
    """The trial's traceback as its worker printed it, without the colours of Ray's heading."""
    text = re.sub(r"\x1b\[[0-9;]*m", "", str(error))
    heading, _, rest = text.partition("\n")
    return f"Traceback ({heading.strip()}):\n{rest}" if rest else text


def _root_cause(error: BaseException) -> BaseException:
    """The trial's own exception, out of the Ray task error that carries it."""
    while isinstance(getattr(error, "cause", None), BaseException):
        error = error.cause  # type: ignore[attr-defined]
    return error


def _table(results: Any, keys: list[str], reported: list[str], epochs: int) -> pd.DataFrame:
    rows: list[dict[str, Any]] = []
    failures: list[tuple[str, BaseException]] = []
    for result in results:
        last = result.metrics or {}
        config = result.config or {}
        trial_id = last.get("trial_id") or os.path.basename(str(result.path))
        error = last.get("error")
        done = int(last.get("epoch", 0))
        metrics = {name: last.get(name, math.nan) for name in reported}
        if result.error is not None:
            failures.append((f"trial {trial_id} {config}", _root_cause(result.error)))
            # Its last good epoch is no result of the sweep: NaN, as for a diverged trial.
            error, metrics = _traceback(result.error), dict.fromkeys(reported, math.nan)
        rows.append(
            {
                "trial_id": trial_id,
                **{key: config.get(key) for key in keys},
                **metrics,
                "epochs": done,
                "stopped_early": error is None and done < epochs,
                "error": error,
            }
        )
    columns = ["trial_id", *keys, *reported, "epochs", "stopped_early", "error"]
    table = pd.DataFrame(rows, columns=columns)
    # None where a trial did not fail: a column of strings would be read as text, with NaN.
    table["error"] = pd.Series([row["error"] for row in rows], dtype=object)
    # Tune numbers its trials in the order it created them; the results come back in any order.
    order = table["trial_id"].map(lambda trial: int(str(trial).rsplit("_", 1)[-1]))
    table = table.iloc[order.argsort()].reset_index(drop=True)
    if failures:
        lines = [f"{trial}: {type(cause).__name__}: {cause}" for trial, cause in failures]
        raise SweepFailed(
            f"{len(failures)} of {len(rows)} trials failed:\n" + "\n".join(lines),
            table,
        ) from failures[0][1]
    return table
