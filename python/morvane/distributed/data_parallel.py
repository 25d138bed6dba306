"""Synchronous data-parallel training: fit's loop, each batch's gradient computed by Ray actors.

Every worker holds a replica of the network and of the optimizer. The driver splits each batch
into one contiguous shard per worker, sums the shard gradients in worker order, and every replica
then takes the same optimizer step, so the replicas stay equal without weights being sent: per
step only row indices and gradients travel, the data went into Ray's object store once.

Starting a worker process costs seconds (Ray, numpy and morvane are imported in it), far more than
a short run's steps, so the workers outlive a run: the next run of the same Ray session with as
many workers and the same resources loads its own state into them.
"""

from __future__ import annotations

import json
import math
import numbers
import os
import threading
import time
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, cast

import numpy as np
import numpy.typing as npt
import ray
from _morvane import Matrix, NeuralNetwork, Optimizer
from ray.actor import ActorHandle

from morvane import _native
from morvane._layer_list import LayerDescription
from morvane._layers import parameters
from morvane._progress import Verbose
from morvane.callbacks import Callback
from morvane.custom_layer import CustomLayer, require_importable_elsewhere
from morvane.data import to_matrix, to_numpy
from morvane.description import NetworkDescription, describe_network, network_from_description
from morvane.loss_description import LossDescription, describe_loss, loss_from_description
from morvane.optimizers import (
    OptimizerDescription,
    describe_optimizer,
    optimizer_from_description,
)
from morvane.recorded_step import RecordedStep
from morvane.state import load_state_dict
from morvane.training import (
    BatchResult,
    History,
    Loss,
    Metric,
    check_class_labels,
    check_fit_arguments,
    learning_rate,
    run_training,
    set_learning_rate,
)

Gradients = list[npt.NDArray[np.float64]]  # every parameter once, in the optimizers' order
Update = tuple[Gradients, float]  # a summed gradient and the learning rate to step with


def _parameters(network: NeuralNetwork) -> list[Matrix]:
    return [p.matrix for p in parameters(network)]


def _apply(network: NeuralNetwork, optimizer: Optimizer, update: Update) -> None:
    """One optimizer step with gradients computed elsewhere."""
    gradients, lr = update
    for matrix, gradient in zip(_parameters(network), gradients, strict=True):
        _native.set_matrix_grads(matrix, gradient)
    set_learning_rate(optimizer, lr)
    optimizer.optimize()
    optimizer.resetGrad()


@dataclass
class ShardResult:
    """What a worker sends back for its shard of one step."""

    rows: int  # none for an idle worker, which only took the previous step
    loss: float  # the shard's own loss, a mean over its rows
    gradients: Gradients  # of the loss scaled by shard rows / batch rows
    predictions: npt.NDArray[np.float64] | None
    compute_seconds: float  # in the call, from receiving it to having the answer ready


class Replica:
    """A worker's copy of network, optimizer and loss, and the training data (read-only, shared
    through the object store by the workers of one node). It serves one run after another: each
    run loads its state first."""

    network: NeuralNetwork  # these three from the first load() on
    optimizer: Optimizer
    loss: Loss

    def __init__(self) -> None:
        self.layers: list[LayerDescription] | None = None
        self.loss_description: LossDescription | None = None
        self.recorded: RecordedStep | None = None
        self.x: npt.NDArray[np.float64] | None = None
        self.y: npt.NDArray[np.float64] | None = None

    def pid(self) -> int:
        return os.getpid()

    def load(
        self,
        network: NetworkDescription,
        optimizer: OptimizerDescription,
        loss: LossDescription,
        x: npt.NDArray[np.float64],
        y: npt.NDArray[np.float64],
        reuse_graph: bool,
    ) -> int:
        """Take a run's state. A network of the same layers, trained with the same loss, stays
        with its recorded graphs: the run's weights are written into it."""
        if network["layers"] == self.layers and loss == self.loss_description:
            load_state_dict(self.network, network["state"])
        else:
            self.release()
            self.network = network_from_description(network)
            self.layers, self.loss_description = network["layers"], loss
            self.loss = loss_from_description(loss)
        self.optimizer = optimizer_from_description(optimizer, self.network)
        if not reuse_graph:
            self.release()
        elif self.recorded is None:
            # Without an optimizer: the step leaves the shard's gradients for step() to send.
            self.recorded = RecordedStep(self.network, None, self.loss)
        self.x, self.y = x, y
        return os.getpid()

    def unload(self) -> None:
        """Between runs: the data goes, so that the object store can free it."""
        self.x = self.y = None

    def release(self) -> None:
        if self.recorded is not None:
            self.recorded.release()
            self.recorded = None

    def step(
        self,
        update: Update | None,
        rows: npt.NDArray[np.intp],
        batch_rows: int,
        with_predictions: bool,
    ) -> ShardResult:
        """Apply the previous step's summed gradient, then compute this shard's: one round trip
        per step. An empty shard (of a short last batch) adds nothing."""
        started = time.perf_counter()
        if update is not None:
            _apply(self.network, self.optimizer, update)
        if len(rows) == 0:
            return ShardResult(0, 0.0, [], None, time.perf_counter() - started)
        assert self.x is not None and self.y is not None, "step() before load()"
        x, y = self.x[rows], self.y[rows]
        # Every loss of the module is a mean over rows: scaled so, the shards' losses add up to
        # the batch's, and so do their gradients.
        scale = len(rows) / batch_rows
        if self.recorded is not None:
            shard_loss, preds, backward = self.recorded.compute(x, y, grad=scale)
            backward()
            del backward  # it holds the step's graph
        else:
            preds = self.network.forward(to_matrix(x))
            shard_loss = self.loss(to_matrix(y), preds)
            _native.backward(shard_loss, scale)
        gradients = [_native.matrix_to_array(m, grad=True) for m in _parameters(self.network)]
        self.optimizer.resetGrad()
        predictions = to_numpy(preds) if with_predictions else None
        value = shard_loss.val
        # Releasing the step's graph is a good part of an ordinary step's work: it belongs to the
        # compute time, not to the time the driver spends waiting on the messages.
        del preds, shard_loss
        seconds = time.perf_counter() - started
        return ShardResult(len(rows), value, gradients, predictions, seconds)


@dataclass
class StepStats:
    """Where the time of the steps went; fit(stats=...) fills a dict with these entries."""

    start_seconds: float = 0.0
    steps: int = 0
    step_seconds: float = 0.0
    worker_compute_seconds: list[float] = field(default_factory=list)
    replacements: int = 0
    reused_workers: int = 0


# Called after every completed step with (steps done in this run, the worker handles). Tests set
# it to kill a worker or to interrupt the driver at a chosen step.
_after_step: Callable[[int, list[ActorHandle[Replica]]], None] | None = None

# Replacing a worker whose replacement dies too, on every try, means something is wrong beyond one
# lost process.
MAX_REPLACEMENTS_PER_STEP = 3


def _asked(
    resources_per_worker: Mapping[str, float] | Sequence[Mapping[str, float]] | None,
    workers: int,
) -> list[tuple[Mapping[str, float], int]]:
    """(resources, how many workers ask for them), each mapping checked once: one mapping for
    every worker stays one entry, however many workers there are."""
    if resources_per_worker is None:
        return [({"CPU": 1}, workers)]
    if isinstance(resources_per_worker, Mapping):
        given: list[tuple[Mapping[str, float], int]] = [(resources_per_worker, workers)]
    elif isinstance(resources_per_worker, Sequence) and not isinstance(
        resources_per_worker, str | bytes
    ):
        if len(resources_per_worker) != workers:
            raise ValueError(
                f"resources_per_worker lists {len(resources_per_worker)} mappings for {workers} "
                "workers"
            )
        given = [(resources, 1) for resources in resources_per_worker]
    else:
        raise TypeError(
            "resources_per_worker must be a mapping of Ray resources or a sequence of them, one "
            f"per worker, not {type(resources_per_worker).__name__}"
        )
    for position, (resources, _) in enumerate(given):
        if not isinstance(resources, Mapping):
            raise TypeError(
                f"resources_per_worker[{position}] must be a mapping, not "
                f"{type(resources).__name__}"
            )
        for name, amount in resources.items():
            if not isinstance(name, str) or isinstance(amount, bool):
                raise TypeError(f"resource {name!r}: {amount!r} is not a name and a number")
            if not isinstance(amount, numbers.Real) or not 0 <= amount < math.inf:
                raise ValueError(f"resource {name!r} must be a finite number of at least 0")
    return given


def _options(resources: Mapping[str, float]) -> dict[str, Any]:
    """Ray actor options for a worker. "CPU" (1 unless named), "GPU" and "memory" are Ray's own;
    any other key is a custom resource, such as one a node was started with."""
    custom = {k: float(v) for k, v in resources.items() if k not in ("CPU", "GPU", "memory")}
    option: dict[str, Any] = {"num_cpus": float(resources.get("CPU", 1)), "max_restarts": 0}
    if "GPU" in resources:
        option["num_gpus"] = float(resources["GPU"])
    if "memory" in resources:
        option["memory"] = resources["memory"]
    if custom:
        option["resources"] = custom
    return option


def _worker_options(
    resources_per_worker: Mapping[str, float] | Sequence[Mapping[str, float]] | None,
    workers: int,
) -> list[dict[str, Any]]:
    """Ray actor options for each worker."""
    return [_options(r) for r, count in _asked(resources_per_worker, workers) for _ in range(count)]


def _require_room(
    asked: list[tuple[Mapping[str, float], int]], cluster: Mapping[str, float]
) -> None:
    """ValueError when the workers ask for more of a resource than the whole Ray cluster has (Ray
    would leave them waiting for it forever), or are more than its CPUs: each is a process that
    computes its shard, whether or not it reserves a CPU for it. Counted from the mappings, so a
    refusal costs nothing whatever the number of workers."""
    workers = sum(count for _, count in asked)
    needed: dict[str, float] = {}
    for resources, count in asked:
        option = _options(resources)
        wanted = {"CPU": option["num_cpus"], "GPU": option.get("num_gpus", 0)}
        wanted |= {"memory": option.get("memory", 0)} | option.get("resources", {})
        for name, amount in wanted.items():
            needed[name] = needed.get(name, 0) + amount * count
    for name, amount in needed.items():
        # Ray counts resources in ten-thousandths: 40 workers of 0.1 CPU need 4 CPUs, not 4 and a
        # rounding error.
        amount = round(amount, 4)
        if amount > cluster.get(name, 0):
            raise ValueError(
                f"the {workers} workers need {amount:g} {name} in all, the Ray cluster has "
                f"{cluster.get(name, 0):g}: fewer workers, or other resources_per_worker"
            )
    cpus = cluster.get("CPU", 0)
    if workers > cpus:
        raise ValueError(
            f"{workers} workers for the {cpus:g} CPUs of the Ray cluster: each worker is a process "
            f"computing its shard, so at most {math.floor(cpus)}, whatever CPU each one reserves"
        )


# The idle workers of finished runs, by (Ray session, worker options). Only one set is kept per
# session: a run that needs other workers ends the idle ones first, so that they never hold the
# CPUs the new ones wait for.
PoolKey = tuple[tuple[str, str], tuple[str, ...]]
_idle: dict[PoolKey, list[ActorHandle[Replica]]] = {}
_idle_lock = threading.Lock()


def _session() -> tuple[str, str]:
    """Names the Ray session the driver is in: a new ray.init() is a new job, and a new local
    instance also a new node, so no two sessions share it."""
    context = ray.get_runtime_context()
    return context.get_job_id(), context.get_node_id()


def _pool_key(options: list[dict[str, Any]]) -> PoolKey:
    return _session(), tuple(json.dumps(option, sort_keys=True) for option in options)


def _take_idle(key: PoolKey) -> list[ActorHandle[Replica]]:
    """The idle workers kept under `key`, now the caller's; those of other keys of this session
    are ended, and those of other sessions forgotten (they ended with their session)."""
    with _idle_lock:
        for other in [k for k in _idle if k[0] != key[0]]:
            del _idle[other]
        taken = _idle.pop(key, [])
        others = [actor for k in list(_idle) for actor in _idle.pop(k)]
    for actor in others:
        ray.kill(actor, no_restart=True)
    return taken


def _keep_idle(key: PoolKey, actors: list[ActorHandle[Replica]]) -> None:
    with _idle_lock:
        displaced = _idle.pop(key, [])  # a run in another thread left its own meanwhile
        _idle[key] = actors
    for actor in displaced:
        ray.kill(actor, no_restart=True)


def release_workers() -> int:
    """End the workers that finished runs keep for the next run, and return how many there were.

    Idle workers hold the resources they were started with (a CPU each by default), which Ray
    tasks, Tune trials or a run with other workers may need; ray.shutdown() ends them too."""
    with _idle_lock:
        kept = dict(_idle)
        _idle.clear()
    if not ray.is_initialized():
        return 0  # they ended with their session
    session = _session()
    ended = 0
    for key, actors in kept.items():
        if key[0] == session:
            for actor in actors:
                ray.kill(actor, no_restart=True)
            ended += len(actors)
    return ended


class _Workers:
    """The driver's side: the worker actors, and the steps it sends them."""

    def __init__(
        self,
        network: NeuralNetwork,
        optimizer: Optimizer,
        loss: LossDescription,
        data: tuple[ray.ObjectRef[Any], ray.ObjectRef[Any]],
        options: list[dict[str, Any]],
        stats: StepStats,
        reuse_graph: bool,
        idle: list[ActorHandle[Replica]],
    ) -> None:
        self.network, self.optimizer, self.loss, self.data = network, optimizer, loss, data
        self.options, self.stats, self.reuse_graph = options, stats, reuse_graph
        self.idle = idle  # workers of an earlier run, to load this run's state into
        self.actors: list[ActorHandle[Replica]] = []
        self.pending: Update | None = None  # the last step, applied by the driver, not yet by them
        self.steps = 0
        self.remote_replica = ray.remote(Replica)

    def _start(self, position: int) -> ActorHandle[Replica]:
        """A new worker process, holding nothing yet."""
        actor = self.remote_replica.options(**self.options[position]).remote()
        return cast("ActorHandle[Replica]", actor)

    def _load(self, actor: ActorHandle[Replica]) -> ray.ObjectRef[Any]:
        """Give a worker the driver's state: the last completed step."""
        return actor.load.remote(
            describe_network(self.network),
            describe_optimizer(self.optimizer),
            self.loss,
            *self.data,
            self.reuse_graph,
        )

    def _ready(self) -> None:
        """Every worker loaded with the driver's state: the idle ones first, new ones for the
        rest and for any idle one that has died meanwhile."""
        started = time.perf_counter()
        self.stats.reused_workers = min(len(self.idle), len(self.options))
        for position in range(len(self.options)):  # one by one: stop() ends those started
            self.actors.append(self.idle.pop(0) if self.idle else self._start(position))
        loads = [self._load(actor) for actor in self.actors]
        for position, load in enumerate(loads):
            try:
                ray.get(load)
            except ray.exceptions.RayActorError:
                ray.kill(self.actors[position], no_restart=True)
                self.actors[position] = self._start(position)
                self.stats.reused_workers -= 1
                ray.get(self._load(self.actors[position]))
        self.stats.start_seconds = time.perf_counter() - started
        self.stats.worker_compute_seconds = [0.0] * len(self.actors)

    def step(
        self, index: npt.NDArray[np.intp], with_predictions: bool
    ) -> tuple[float, npt.NDArray[np.float64] | None, Update]:
        if not self.actors:  # started here, after a resume has loaded the driver's state
            self._ready()
        started = time.perf_counter()
        shards = np.array_split(index, len(self.actors))
        update = ray.put(self.pending) if self.pending is not None else None
        calls = [
            actor.step.remote(update, shard, len(index), with_predictions)
            for actor, shard in zip(self.actors, shards, strict=True)
        ]
        results = [
            self._result(k, calls[k], shards[k], len(index), with_predictions)
            for k in range(len(calls))
        ]
        answered = [r for r in results if r.rows > 0]
        # Summed in worker order, whatever order the answers came in: every run sums alike.
        gradients = [g.copy() for g in answered[0].gradients]
        for result in answered[1:]:
            for total, gradient in zip(gradients, result.gradients, strict=True):
                total += gradient
        if len(answered) == 1:
            value = answered[0].loss  # exactly fit's value, with one worker
        else:
            value = sum(r.loss * r.rows for r in answered) / len(index)
        predictions = None
        if with_predictions:
            predictions = np.concatenate(
                [r.predictions for r in answered if r.predictions is not None]
            )
        for k, answer in enumerate(results):
            self.stats.worker_compute_seconds[k] += answer.compute_seconds
        self.stats.steps += 1
        self.stats.step_seconds += time.perf_counter() - started
        return value, predictions, (gradients, learning_rate(self.optimizer))

    def _result(
        self,
        position: int,
        call: ray.ObjectRef[Any],
        shard: npt.NDArray[np.intp],
        batch_rows: int,
        with_predictions: bool,
    ) -> ShardResult:
        for _ in range(MAX_REPLACEMENTS_PER_STEP):
            try:
                result: ShardResult = ray.get(call)
                return result
            except ray.exceptions.RayActorError:
                # The worker is gone, with whatever it had applied. Its replacement starts from
                # the driver's state, where the previous step is applied already, and redoes this
                # step's shard; the other workers' shards of this step stand.
                ray.kill(self.actors[position], no_restart=True)
                self.actors[position] = self._start(position)
                self._load(self.actors[position])  # the calls of an actor run in order
                self.stats.replacements += 1
                call = self.actors[position].step.remote(None, shard, batch_rows, with_predictions)
        last: ShardResult = ray.get(call)
        return last

    def applied(self, update: Update) -> None:
        """The driver took the step: the workers take it at the start of their next call."""
        self.pending = update
        self.steps += 1
        if _after_step is not None:
            _after_step(self.steps, list(self.actors))

    def stop(self) -> None:
        for actor in self.actors + self.idle:
            ray.kill(actor, no_restart=True)
        self.actors, self.idle = [], []

    def keep(self, key: PoolKey) -> None:
        """After a completed run: the workers wait, without the run's data, for the next one."""
        actors = self.actors + self.idle  # idle ones too, when no step ran
        for actor in actors:
            actor.unload.remote()
        self.actors, self.idle = [], []
        _keep_idle(key, actors)


def fit(
    network: NeuralNetwork,
    optimizer: Optimizer,
    x: npt.ArrayLike,
    y: npt.ArrayLike,
    loss: Loss,
    *,
    workers: int | None = None,
    num_workers: int | None = None,
    resources_per_worker: Mapping[str, float] | Sequence[Mapping[str, float]] | None = None,
    stats: dict[str, Any] | None = None,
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
    """morvane.fit with each batch's gradient computed by `workers` Ray actors; the same history.

    Every other argument means what it means for morvane.fit, with the same default. `loss` must
    be one of the module's losses (or a functools.partial of one fixing `eps`), as the workers
    build it anew. Ray is used as the caller started or connected to it; when it is not running,
    a local instance is started with `ray.init()` and shut down at the end.

    Each worker holds a replica of the network and optimizer. A batch (the same rows, in the same
    order, as fit's) is split into contiguous shards as equal as possible, one per worker; a
    worker whose shard is empty (a short last batch) adds nothing. Each computes its shard's
    gradient of the loss scaled by shard rows / batch rows, so that the shard losses add up to
    the batch loss; the driver sums the gradients in worker order, takes the optimizer step on
    the caller's network and optimizer, and every worker takes the same step at the start of its
    next call. One worker is therefore bit-identical to fit. With more, the only differences are
    the per-shard means and the order in which the shard gradients are added, a few units in the
    last place per step: after 5 epochs of a small network the weights agree with fit's to 1e-13
    relative or better, for every loss and optimizer of the module.

    `workers` is 2 unless given; `num_workers` is another name for it (giving both, different,
    is a ValueError). With `reuse_graph` (the default) every worker re-runs its network's recorded
    graph as fit does (morvane.recorded_step.RecordedStep), with the same gradients to the bit;
    `reuse_graph=False` takes the ordinary step.

    Workers outlive the run when Ray was running before it: the next run in the same Ray session
    with as many workers and the same `resources_per_worker` loads its network, optimizer and
    data into them instead of starting new processes (which costs seconds each). Between runs
    they keep their resources reserved (a CPU each by default) and their network, and drop the
    run's data; `morvane.distributed.release_workers()` ends them, and so does `ray.shutdown()`,
    a run with other workers, a sweep, or a run that ends in an exception. When fit starts Ray
    itself, it ends its workers with the Ray instance.

    The caller's network and optimizer always hold the last completed step: a worker that dies
    (its actor killed, its process lost) is replaced by one built from them and redoes its shard,
    so no step is lost or applied twice; an exception or Ctrl-C leaves them there; checkpoints
    are written from them, and `resume` works as in fit.

    `resources_per_worker`: a mapping of Ray resources for every worker ({"CPU": 1} by default;
    "CPU" is 1 where the mapping does not name it), or a sequence of mappings, one per worker, to
    place each, for example through custom resources a node was started with. Workers that ask
    for more of a resource than the whole cluster has raise ValueError instead of waiting forever,
    and so do more workers than the cluster has CPUs, whatever CPU each reserves (each is a
    process that computes its shard): both are checked before any worker starts.

    `stats`: a dict to fill with where the time went, for measuring the cost of communication:
    "start_seconds", the time to start the workers and build their replicas; "steps";
    "step_seconds", the driver's total time from sending a step to having its summed
    gradient; "worker_compute_seconds", per worker the total time inside its calls (applying the
    previous step, forward, backward, copying the gradients out, releasing the graph);
    "replacements", workers replaced; "reused_workers", workers taken over from an earlier
    run (start_seconds then only counts loading the run's state into them). Per step,
    communication takes about step_seconds minus the largest worker's compute seconds.
    """
    workers = _worker_count(workers, num_workers)
    if not isinstance(reuse_graph, bool):
        raise TypeError(f"reuse_graph must be True or False, not {reuse_graph!r}")
    if stats is not None and not isinstance(stats, dict):
        raise TypeError(f"stats must be a dict or None, not {type(stats).__name__}")
    asked = _asked(resources_per_worker, workers)
    for layer in network.layers:
        if isinstance(layer, CustomLayer):
            require_importable_elsewhere(layer)  # each worker rebuilds it from its class
    loss_description = describe_loss(loss)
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
    started_ray = not ray.is_initialized()
    if started_ray:
        ray.init()
    try:
        _require_room(asked, ray.cluster_resources())
    except BaseException:
        if started_ray:
            ray.shutdown()
        raise
    options = [_options(resources) for resources, count in asked for _ in range(count)]
    key = _pool_key(options)
    step_stats = StepStats()
    pool = _Workers(
        network,
        optimizer,
        loss_description,
        (ray.put(checked.x), ray.put(checked.y)),
        options,
        step_stats,
        reuse_graph,
        _take_idle(key),  # none in a Ray instance started here
    )

    def step(index: npt.NDArray[np.intp]) -> BatchResult:
        value, predictions, update = pool.step(index, bool(checked.metrics))

        def apply() -> None:
            _apply(network, optimizer, update)
            pool.applied(update)

        return value, predictions, apply

    try:
        history = run_training(network, optimizer, loss, checked, step)
        if not started_ray:
            pool.keep(key)
        return history
    finally:
        pool.stop()  # the workers not kept: after an exception, or with a Ray that ends here
        if stats is not None:
            stats.update(vars(step_stats))
        if started_ray:
            ray.shutdown()


def _worker_count(workers: object, num_workers: object) -> int:
    if workers is not None and num_workers is not None and workers != num_workers:
        raise ValueError(
            f"workers={workers!r} and num_workers={num_workers!r} disagree: they name the same "
            "count, give one"
        )
    count = next((n for n in (workers, num_workers) if n is not None), 2)
    if isinstance(count, bool) or not isinstance(count, int) or count < 1:
        raise ValueError(f"workers must be an int of at least 1, not {count!r}")
    return count
