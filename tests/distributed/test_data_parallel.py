"""morvane.distributed.fit against the single-process morvane.fit: the same steps, whatever the
number of workers, whichever worker dies, wherever the run is interrupted or resumed."""

import functools
import os
import signal
import time

import morvane as mv
import numpy as np
import pytest

ROWS, BATCH = 34, 8  # five batches an epoch, the last of 2 rows: three workers leave one idle


def regression():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(ROWS, 3))
    return x, np.stack([np.sin(x[:, 0]), x[:, 1] * x[:, 2]], axis=1)


def classes():
    x, _ = regression()
    return x, (x[:, 0] > 0).astype(float) + (x[:, 1] > 0.5)  # class indices 0, 1, 2


def binary():
    x, _ = regression()
    return x, (x[:, 0] * x[:, 1] > 0).astype(float)


def network(outputs, last=None, seed=0):
    layers = [mv.Linear(3, 6), mv.Tanh(), mv.Linear(6, outputs)]
    net = mv.NeuralNetwork(layers + ([last()] if last is not None else []))
    mv.seed_weights(net, seed=seed)
    return net


# (loss, data, output width, last layer): every loss of the module, on data it is meant for
LOSSES = {
    "MSELoss": (mv.MSELoss, regression, 2, None),
    "MAELoss": (mv.MAELoss, regression, 2, None),
    "BCELoss": (mv.BCELoss, binary, 1, mv.Sigmoid),
    "BCELoss eps": (functools.partial(mv.BCELoss, eps=1e-4), binary, 1, mv.Sigmoid),
    "CrossEntropyLoss": (mv.CrossEntropyLoss, classes, 3, mv.Softmax),
    "CrossEntropyLossWithLogits": (mv.CrossEntropyLossWithLogits, classes, 3, None),
}
OPTIMIZERS = {
    "GradientDescent": lambda net: mv.GradientDescentOptimizer(0.1, net),
    "SGD momentum decay": lambda net: mv.SGDOptimizer(0.05, net, 0.9, 1e-3),
    "Adam": lambda net: mv.Adam(net, lr=1e-2, betas=(0.8, 0.99), weight_decay=1e-3),
    "AdamW": lambda net: mv.AdamW(net, lr=1e-2, weight_decay=0.05),
    "RMSprop momentum": lambda net: mv.RMSprop(net, lr=1e-2, momentum=0.5, weight_decay=1e-3),
}


def train(distributed, loss_name="MSELoss", optimizer_name="SGD momentum decay", **kwargs):
    """(weights, history, network, optimizer) of one run, with morvane.fit or, given
    distributed=True, morvane.distributed.fit."""
    loss, data, width, last = LOSSES[loss_name]
    net = kwargs.pop("network", None) or network(width, last, kwargs.pop("init_seed", 0))
    opt = OPTIMIZERS[optimizer_name](net)
    x, y = data()
    arguments = {"epochs": 5, "batch_size": BATCH, "seed": 7, "verbose": 0} | kwargs
    if distributed:
        import morvane.distributed as mvd

        history = mvd.fit(net, opt, x, y, loss, **arguments)
    else:
        arguments.pop("workers", None)
        history = mv.fit(net, opt, x, y, loss, **arguments)
    return mv.state_dict(net), history, net, opt


def assert_same(a, b):
    assert a.keys() == b.keys()
    for key in a:
        np.testing.assert_array_equal(a[key], b[key], err_msg=key)


def assert_close(a, b, rtol=1e-12):
    assert a.keys() == b.keys()
    for key in a:
        np.testing.assert_allclose(a[key], b[key], rtol=rtol, atol=0, err_msg=key)


@pytest.fixture(scope="module")
def ray(ray_instance):
    return ray_instance


@pytest.mark.parametrize("workers", [2, 3])
@pytest.mark.parametrize(
    ("loss_name", "optimizer_name"),
    [(name, "SGD momentum decay") for name in LOSSES]
    + [("MSELoss", name) for name in OPTIMIZERS if name != "SGD momentum decay"],
)
def test_workers_follow_fit_to_rounding(ray, loss_name, optimizer_name, workers):
    weights, history, _, _ = train(True, loss_name, optimizer_name, workers=workers)
    want_weights, want_history, _, _ = train(False, loss_name, optimizer_name)
    assert_close(weights, want_weights)
    assert_close(
        {k: np.array(v) for k, v in history.items()},
        {k: np.array(v) for k, v in want_history.items()},
    )
    # The run must have moved the weights, or agreement would say nothing.
    initial = mv.state_dict(network(*LOSSES[loss_name][2:]))
    assert not np.allclose(weights["2.weight"], initial["2.weight"], rtol=1e-3)


@pytest.mark.parametrize(
    ("optimizer_name", "count"), [("Adam", "workers"), ("SGD momentum decay", "num_workers")]
)
def test_one_worker_is_fit_to_the_bit_with_every_history_entry(ray, optimizer_name, count):
    x_val, y_val = classes()
    arguments = {
        "validation_data": (x_val[:9] + 0.1, y_val[:9]),
        "metrics": {"accuracy": mv.accuracy},
        "lr_schedule": lambda epoch: 0.02 / epoch,
    }
    got = train(True, "CrossEntropyLossWithLogits", optimizer_name, **{count: 1}, **arguments)
    want = train(False, "CrossEntropyLossWithLogits", optimizer_name, **arguments)
    assert_same(got[0], want[0])
    assert got[1] == want[1]
    assert set(got[1]) == {"epoch", "lr", "loss", "accuracy", "val_loss", "val_accuracy"}
    assert_same(mv.optimizer_state(got[3]), mv.optimizer_state(want[3]))


def kill_with_ray(ray, actor):
    ray.kill(actor)


def kill_process(ray, actor):
    os.kill(ray.get(actor.pid.remote()), signal.SIGKILL)


def kill_process_in_the_next_step(ray, actor):
    import threading

    pid = ray.get(actor.pid.remote())
    threading.Timer(0.005, os.kill, (pid, signal.SIGKILL)).start()


@pytest.fixture(scope="module")
def uninterrupted(ray):
    return train(True, optimizer_name="Adam", workers=2, epochs=3)


@pytest.mark.parametrize(
    ("kill", "victim"),
    [(kill_with_ray, 1), (kill_process, 0), (kill_process_in_the_next_step, 1)],
)
def test_a_killed_worker_is_replaced_and_the_run_ends_as_if_it_had_not_died(
    ray, uninterrupted, monkeypatch, kill, victim
):
    from morvane.distributed import data_parallel

    killed = []

    def after_step(step, actors):
        if step == 7:  # the second step of epoch 2
            kill(ray, actors[victim])
            killed.append(actors[victim])

    monkeypatch.setattr(data_parallel, "_after_step", after_step)
    stats = {}
    weights, history, _, opt = train(True, optimizer_name="Adam", workers=2, epochs=3, stats=stats)
    assert killed and stats["replacements"] == 1
    assert_same(weights, uninterrupted[0])
    assert history == uninterrupted[1]
    assert_same(mv.optimizer_state(opt), mv.optimizer_state(uninterrupted[3]))
    # And both agree with the single-process run.
    assert_close(weights, train(False, optimizer_name="Adam", epochs=3)[0])


def worker_is_gone(ray, actor):
    try:
        ray.get(actor.pid.remote(), timeout=30)
    except ray.exceptions.RayActorError:
        return True
    return False


def worker_ends(ray, actor, within=30.0):
    """Whether the actor is gone within `within` seconds: ray.kill only asks for the end, and a
    call sent right after it may still be answered."""
    deadline = time.monotonic() + within
    while not worker_is_gone(ray, actor):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


def test_ctrl_c_mid_epoch_leaves_the_last_completed_step_and_no_worker(ray, monkeypatch):
    import morvane.distributed as mvd
    from morvane.distributed import data_parallel

    seen = []

    def after_step(step, actors):
        seen[:] = actors
        if step == 7:
            raise KeyboardInterrupt

    monkeypatch.setattr(data_parallel, "_after_step", after_step)
    x, y = regression()
    net = network(2)
    opt = OPTIMIZERS["SGD momentum decay"](net)
    unshuffled = {"batch_size": BATCH, "shuffle": False, "verbose": 0}
    with pytest.raises(KeyboardInterrupt):
        mvd.fit(net, opt, x, y, mv.MSELoss, workers=1, epochs=5, **unshuffled)
    # Unshuffled, step 7 is all of epoch 1 and the first two batches of epoch 2: fit takes those
    # steps in two calls, and one worker is fit to the bit.
    want = network(2)
    want_opt = OPTIMIZERS["SGD momentum decay"](want)
    mv.fit(want, want_opt, x, y, mv.MSELoss, epochs=1, **unshuffled)
    mv.fit(want, want_opt, x[: 2 * BATCH], y[: 2 * BATCH], mv.MSELoss, epochs=1, **unshuffled)
    assert_same(mv.state_dict(net), mv.state_dict(want))
    assert_same(mv.optimizer_state(opt), mv.optimizer_state(want_opt))
    assert seen and all(worker_ends(ray, actor) for actor in seen)


def test_an_exception_between_epochs_leaves_the_epochs_done(ray):
    def schedule(epoch):
        if epoch == 3:
            raise KeyboardInterrupt
        return 0.05

    net = network(2)
    with pytest.raises(KeyboardInterrupt):
        train(True, workers=3, lr_schedule=schedule, network=net)
    want = train(False, epochs=2)[0]
    assert_close(mv.state_dict(net), want)


def test_a_resumed_run_ends_as_the_run_left_alone(ray, tmp_path):
    workers = 2
    path = tmp_path / "run.safetensors"
    arguments = {"optimizer_name": "Adam", "workers": workers, "checkpoint": path, "resume": True}
    first = train(True, epochs=2, **arguments)
    assert first[1]["epoch"] == [1, 2]
    # Other initial weights and a fresh optimizer: everything must come from the file.
    resumed = train(True, epochs=5, init_seed=3, **arguments)
    alone = train(True, optimizer_name="Adam", workers=workers)
    assert_same(resumed[0], alone[0])
    assert resumed[1] == alone[1]
    assert_same(mv.optimizer_state(resumed[3]), mv.optimizer_state(alone[3]))


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        ({"workers": 0}, ValueError, "workers must be an int of at least 1"),
        ({"workers": 2.0}, ValueError, "workers must be an int"),
        ({"workers": True}, ValueError, "workers must be an int"),
        ({"num_workers": 0}, ValueError, "workers must be an int of at least 1"),
        ({"workers": 2, "num_workers": 3}, ValueError, "workers=2 and num_workers=3 disagree"),
        ({"reuse_graph": 1}, TypeError, "reuse_graph must be True or False"),
        ({"epochs": -1}, ValueError, "epochs must be an int"),
        ({"batch_size": 0}, ValueError, "batch_size must be a positive int"),
        ({"checkpoint_every": 0}, ValueError, "checkpoint_every"),
        ({"resume": True}, ValueError, "resume=True needs checkpoint"),
        ({"metrics": {"val_x": mv.accuracy}}, ValueError, "taken by the history"),
        ({"loss": lambda y, p: mv.MSELoss(y, p)}, TypeError, "not one of the module's losses"),
        ({"loss": functools.partial(mv.MAELoss, eps=1.0)}, TypeError, "MAELoss takes no eps"),
        ({"resources_per_worker": [{"CPU": 1}]}, ValueError, "1 mappings for 2 workers"),
        ({"resources_per_worker": {"CPU": -1}}, ValueError, "'CPU' must be a finite number"),
        ({"resources_per_worker": "CPU"}, TypeError, "mapping of Ray resources"),
        ({"workers": 5}, ValueError, "the 5 workers need 5 CPU in all, the Ray cluster has 4"),
        ({"resources_per_worker": {"node_x": 1}}, ValueError, "need 2 node_x in all, .* has 0"),
        ({"x": np.zeros((4, 5)), "y": np.zeros((4, 2))}, ValueError, "x has 5 columns"),
        ({"y": np.full((ROWS, 2), np.nan)}, ValueError, "y contains NaN"),
        ({"linear": False}, ValueError, "no Linear layer"),
    ],
)
def test_bad_arguments_are_refused_before_any_worker_starts(
    ray, monkeypatch, arguments, error, message
):
    import morvane.distributed as mvd
    from morvane.distributed import data_parallel

    started = []
    monkeypatch.setattr(data_parallel._Workers, "_start", lambda *a: started.append(a))
    x, y = regression()
    net = network(2) if arguments.pop("linear", True) else mv.NeuralNetwork([mv.ReLU()])
    call = {"x": x, "y": y, "loss": mv.MSELoss} | arguments
    with pytest.raises(error, match=message):
        mvd.fit(
            net,
            mv.SGDOptimizer(0.1, net),
            call.pop("x"),
            call.pop("y"),
            call.pop("loss"),
            verbose=0,
            **call,
        )
    assert not started
    assert ray.is_initialized()


def test_resources_place_each_worker_by_name(ray):
    from morvane.distributed.data_parallel import _worker_options

    options = _worker_options([{"CPU": 1, "node_a": 1}, {"node_b": 0.5, "GPU": 0}], 2)
    assert options[0]["num_cpus"] == 1 and options[0]["resources"] == {"node_a": 1.0}
    assert options[1]["num_cpus"] == 1 and options[1]["resources"] == {"node_b": 0.5}
    assert options[1]["num_gpus"] == 0


def test_the_callers_ray_is_used_and_left_running_and_steps_are_timed(ray, monkeypatch):
    import morvane.distributed as mvd
    from morvane.distributed import data_parallel

    mvd.release_workers()
    seen = []
    monkeypatch.setattr(data_parallel, "_after_step", lambda step, actors: seen.extend(actors))
    before = ray.get_runtime_context().get_node_id()
    stats = {}
    got = train(
        True, workers=2, epochs=2, resources_per_worker=[{"CPU": 1}, {"CPU": 2}], stats=stats
    )
    assert_close(got[0], train(False, epochs=2)[0])
    assert ray.is_initialized() and ray.get_runtime_context().get_node_id() == before
    # Each step is timed on the driver and in every worker, which computes within it.
    assert stats["steps"] == 2 * 5 and stats["replacements"] == 0
    assert len(stats["worker_compute_seconds"]) == 2
    assert all(0 < s < stats["step_seconds"] for s in stats["worker_compute_seconds"])
    assert stats["start_seconds"] > 0
    # The workers wait for the next run until released.
    assert seen and not any(worker_is_gone(ray, actor) for actor in seen[:2])
    assert mvd.release_workers() == 2
    assert all(worker_ends(ray, actor) for actor in seen)


RUN_WITHOUT_RAY = """
import numpy as np, ray, morvane as mv, morvane.distributed as mvd
net = mv.NeuralNetwork([mv.Linear(2, 1)])
opt = mv.SGDOptimizer(0.1, net)
x = np.arange(8.0).reshape(4, 2)
history = mvd.fit(net, opt, x, x[:, :1], mv.MSELoss, workers=1, verbose=0)
print(len(history["loss"]), ray.is_initialized())
"""


def test_without_ray_running_a_local_instance_is_started_and_shut_down(tmp_path):
    # In a process of its own, so that the session's instance is not the one found.
    import subprocess
    import sys

    done = subprocess.run(
        [sys.executable, "-c", RUN_WITHOUT_RAY],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert "Started a local Ray instance" in done.stderr
    assert done.stdout.split() == ["1", "False"]


def bits(array):
    return np.ascontiguousarray(array, dtype=np.float64).view(np.uint64)


@pytest.mark.parametrize("loss_name", list(LOSSES))
def test_a_worker_re_runs_its_graph_with_the_ordinary_steps_bits(loss_name):
    """Two replicas in this process, one re-running its recorded graph and one taking the
    ordinary step, fed the same shards and the same summed updates: shards of 3 and 4 rows of a
    7-row batch scale the backward pass by 3/7 and 4/7, which no power of two stands for."""
    from morvane.description import describe_network
    from morvane.distributed.data_parallel import Replica
    from morvane.loss_description import describe_loss
    from morvane.optimizers import describe_optimizer
    from morvane.training import _labels

    loss, data, width, last = LOSSES[loss_name]
    x, y = data()
    y = _labels(y, ROWS, "y")  # as fit hands them to the workers
    net = network(width, last)
    opt = OPTIMIZERS["Adam"](net)
    replicas = []
    for reuse_graph in (True, False):
        replica = Replica()
        replica.load(
            describe_network(net), describe_optimizer(opt), describe_loss(loss), x, y, reuse_graph
        )
        replicas.append(replica)
    rng = np.random.default_rng(5)
    update = None
    for step in range(8):
        order = rng.permutation(ROWS)
        rows, batch_rows = (order[:3], 7) if step % 3 else (order[:4], 7)
        dense, ordinary = (r.step(update, rows, batch_rows, True) for r in replicas)
        assert bits(dense.loss) == bits(ordinary.loss)
        np.testing.assert_array_equal(bits(dense.predictions), bits(ordinary.predictions))
        for got, want in zip(dense.gradients, ordinary.gradients, strict=True):
            np.testing.assert_array_equal(bits(got), bits(want))
        update = (ordinary.gradients, 0.01)
    recorded = replicas[0].recorded
    if last is mv.Softmax:  # a graph that depends on the values: the ordinary step
        assert recorded.counts["ordinary"] == 8
    else:
        assert recorded.counts["replayed"] == 6 and recorded.counts["ordinary"] == 0
        assert all(graph.dense for graph in recorded._graphs.values())


def test_later_runs_take_over_the_idle_workers_until_they_are_released(ray, monkeypatch):
    """One worker is fit to the bit: a run on a worker that served another run first must be too,
    whether its network had the same layers (kept, weights written in) or others (rebuilt)."""
    import morvane.distributed as mvd
    from morvane.distributed import data_parallel

    mvd.release_workers()
    seen = []
    monkeypatch.setattr(data_parallel, "_after_step", lambda step, actors: seen.append(actors))

    def run(loss_name, optimizer_name, workers=1, **kwargs):
        seen.clear()
        stats = {}
        got = train(True, loss_name, optimizer_name, workers=workers, stats=stats, **kwargs)
        return got, stats, {ray.get(actor.pid.remote()) for actor in seen[-1]}

    _, first, first_pids = run("MSELoss", "SGD momentum decay", epochs=1)
    assert first["reused_workers"] == 0
    for loss_name, optimizer_name, init_seed in [
        ("MSELoss", "Adam", 3),  # the same layers and loss: the worker's network is kept
        ("BCELoss", "RMSprop momentum", 0),  # other layers and loss: rebuilt
        ("CrossEntropyLossWithLogits", "AdamW", 1),
    ]:
        got, stats, pids = run(loss_name, optimizer_name, init_seed=init_seed)
        want = train(False, loss_name, optimizer_name, init_seed=init_seed)
        assert (stats["reused_workers"], pids) == (1, first_pids), loss_name
        assert_same(got[0], want[0])
        assert got[1] == want[1]
        assert_same(mv.optimizer_state(got[3]), mv.optimizer_state(want[3]))

    # Other workers end the idle one; an idle worker that died is replaced when the run starts.
    idle = seen[-1]
    _, stats, pids = run("MSELoss", "Adam", workers=2, epochs=1)
    assert stats["reused_workers"] == 0 and worker_ends(ray, idle[0])
    two = seen[-1]
    ray.kill(two[1])
    got, stats, _ = run("MSELoss", "Adam", workers=2, epochs=2)
    assert stats["reused_workers"] == 1 and stats["replacements"] == 0
    assert_close(got[0], train(False, "MSELoss", "Adam", epochs=2)[0])
    assert mvd.release_workers() == 2
    assert all(worker_ends(ray, actor) for actor in seen[-1])
    assert mvd.release_workers() == 0


TWO_SESSIONS = """
import numpy as np, ray, morvane as mv, morvane.distributed as mvd

x = np.arange(8.0).reshape(4, 2)

def run():
    net = mv.NeuralNetwork([mv.Linear(2, 1)])
    stats = {}
    mvd.fit(net, mv.SGDOptimizer(0.1, net), x, x[:, :1], mv.MSELoss, workers=1, verbose=0,
            stats=stats)
    return stats["reused_workers"]

ray.init(num_cpus=1, include_dashboard=False)
first, second = run(), run()
ray.shutdown()
ray.init(num_cpus=1, include_dashboard=False)  # one CPU: a worker kept from before would hold it
third = run()
print(first, second, third, mvd.release_workers(), flush=True)
ray.shutdown()
"""


def test_workers_stay_in_their_ray_session(tmp_path):
    import subprocess
    import sys

    done = subprocess.run(
        [sys.executable, "-c", TWO_SESSIONS],
        capture_output=True,
        text=True,
        timeout=240,
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["0", "1", "0", "1"]
    assert "Traceback" not in done.stderr and "Exception ignored" not in done.stderr


def test_a_network_with_a_custom_layer_trains_in_workers_as_in_fit(ray):
    # Imported by its module's path from the repository's root, as each worker imports it.
    from tests.own_layers import Affine

    def with_custom_layer():
        net = mv.NeuralNetwork([Affine(3, 6, seed=4), mv.Tanh(), mv.Linear(6, 2)])
        mv.seed_weights(net, seed=0)
        return net

    got = train(True, optimizer_name="Adam", workers=2, network=with_custom_layer())
    want = train(False, optimizer_name="Adam", network=with_custom_layer())
    assert_close(got[0], want[0])
    assert not np.allclose(got[0]["0.W"], mv.state_dict(with_custom_layer())["0.W"], rtol=1e-3)

    class Here(mv.CustomLayer):
        def forward(self, x):
            return x

    with pytest.raises(ValueError, match=r"^Here is defined inside a function, so another "):
        train(True, workers=1, network=mv.NeuralNetwork([Here(), mv.Linear(3, 2)]))
