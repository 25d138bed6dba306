"""What the companion refuses, it refuses before anything starts and in one line that names the
cause: labels that are no classes, data given where a Matrix is wanted, sizes beyond any bound."""

import functools
import math
import re
import tracemalloc

import morvane as mv
import numpy as np
import pytest
from limited_child import LIMITS_HOLD, run_limited

RNG = np.random.default_rng(3)
X = RNG.normal(size=(60, 3))
CLASSES = (X[:, 0] > 0).astype(float) + (X[:, 1] > 0.5)  # 0, 1 or 2


def net_of(outputs, *last):
    net = mv.NeuralNetwork([mv.Linear(3, 5), mv.Tanh(), mv.Linear(5, outputs), *last])
    mv.seed_weights(net, 0)
    return net


def one_line(error):
    text = str(error.value)
    assert "\n" not in text and len(text) < 300, text
    return text


def with_label(value, row=40):
    y = CLASSES.copy()
    y[row] = value
    return y


CROSS_ENTROPY = [
    (mv.CrossEntropyLossWithLogits, ()),
    (mv.CrossEntropyLoss, (mv.Softmax(),)),
]


@pytest.mark.parametrize(("loss", "last"), CROSS_ENTROPY)
@pytest.mark.parametrize(
    ("y", "message"),
    [
        # Shuffled into a batch, row 40 would be reported (or, truncated, trained on) as another.
        (with_label(0.5), r"^y holds 0\.5 at row 40, not a whole number: .* from 0 to 2$"),
        (with_label(-0.2), r"^y holds -0\.2 at row 40, not a whole number"),
        (with_label(1.7, row=59), r"^y holds 1\.7 at row 59, not a whole number"),
        (with_label(3.0), r"^y holds 3\.0 at row 40, not a class: .* the 3 columns of the"),
        (with_label(-1.0), r"^y holds -1\.0 at row 40, not a class"),
        (np.eye(3)[CLASSES.astype(int)], r"one class index per row, but y has 3 columns"),
    ],
)
def test_fit_names_the_callers_row_of_a_label_that_is_no_class(loss, last, y, message):
    net = net_of(3, *last)
    before = mv.state_dict(net)
    with pytest.raises(ValueError) as error:
        mv.fit(net, mv.SGDOptimizer(0.1, net), X, y, loss, batch_size=16, seed=5, verbose=0)
    assert re.search(message, one_line(error)), one_line(error)
    after = mv.state_dict(net)
    assert all(np.array_equal(before[k], after[k]) for k in before)  # refused before any step


def test_fit_checks_validation_labels_and_partials_of_the_loss():
    net = net_of(3)
    loss = functools.partial(mv.CrossEntropyLossWithLogits, eps=1e-6)
    with pytest.raises(ValueError, match=r"^validation y holds 2\.5 at row 7, not a whole"):
        mv.fit(
            net, mv.Adam(net), X, CLASSES, loss,
            validation_data=(X[:10], with_label(2.5, row=7)[:10]), verbose=0,
        )  # fmt: skip
    # Labels of other losses are targets, not classes: fractions are what they hold.
    net = net_of(1)
    mv.fit(net, mv.Adam(net), X, with_label(0.5), mv.MSELoss, verbose=0)


@pytest.mark.parametrize(
    ("y_true", "y_pred", "message"),
    [
        ([0, 2, 1.5], np.eye(3), r"y_true holds 1\.5 at row 2, not a whole number"),
        ([0, 2, math.nan], np.eye(3), r"y_true holds nan at row 2, not a whole number"),
        ([0, 3, 1], np.eye(3), r"y_true holds 3\.0 at row 1, not a class: .* 3 classes"),
        ([1, 0.5], [[0.7], [0.2]], r"y_true holds 0\.5 at row 1, not a whole number"),
        ([1, 2], [[0.7], [0.2]], r"y_true holds 2\.0 at row 1, not a class: .* one column"),
        (np.eye(3), np.eye(3), r"one class index per row, .*y\.argmax\(axis=1\)\.reshape\(-1, 1\)"),
    ],
)
def test_accuracy_refuses_labels_that_are_no_classes(y_true, y_pred, message):
    with pytest.raises(ValueError, match=message) as error:
        mv.accuracy(y_true, y_pred)
    one_line(error)


def test_a_loss_that_is_nan_before_any_step_names_the_likely_cause():
    net = net_of(1)  # raw scores, some of them negative: no probabilities
    assert (mv.predict(net, X) < 0).any() and (mv.predict(net, X) > 0).any()
    with pytest.raises(FloatingPointError) as error:
        mv.fit(net, mv.SGDOptimizer(0.1, net), X, (X[:, :1] > 0) * 1.0, mv.BCELoss, verbose=0)
    text = one_line(error)
    assert "before any step" in text and "Sigmoid" in text
    assert "CrossEntropyLossWithLogits" in text and "learning rate" not in text


def test_forward_of_an_array_says_what_to_pass():
    net = net_of(3)
    for data in (X, X.tolist()):
        with pytest.raises(TypeError) as error:
            net.forward(data)
        assert "morvane.to_matrix(x)" in one_line(error)
    with pytest.raises(TypeError, match=r"^forward\(\): input must be a Matrix, not NoneType$"):
        net.forward(None)
    assert net.forward(mv.to_matrix(X)).rows == 60


def _endless(arity):
    def derivatives():
        for _ in range(arity + 1):
            yield 1.0
        raise AssertionError("read beyond one more derivative than there are arguments")

    return derivatives


@pytest.mark.parametrize("arity", [1, 3])
def test_a_scalar_function_with_endless_derivatives_returns(arity):
    @mv.scalar_function
    def endless(*args):
        return sum(args), _endless(arity)()

    with pytest.raises(ValueError) as error:
        endless(*[mv.Var(0.5)] * arity)
    assert f"returned more than {arity} derivative(s) for {arity} argument(s)" in one_line(error)


def _state(optimizer, **changes):
    return mv.optimizer_state(optimizer) | changes


def refused_calls():
    net = net_of(3)
    adam = mv.Adam(net)
    adam_state = mv.optimizer_state(adam)
    return {
        "fit without an optimizer": (
            lambda: mv.fit(net, None, X, CLASSES, mv.CrossEntropyLossWithLogits),
            TypeError,
            r"^optimizer must be an Optimizer .*, not NoneType$",
        ),
        "fit without a network": (
            lambda: mv.fit("net", adam, X, CLASSES, mv.CrossEntropyLossWithLogits),
            TypeError,
            r"^network must be a NeuralNetwork, not str$",
        ),
        "a step beyond 64 bits": (
            lambda: mv.load_optimizer_state(adam, adam_state | {"step": 2**64}),
            ValueError,
            r"^step must be from 0 to 2\*\*53, not an int of 65 bits$",
        ),
    }


REFUSED = refused_calls()


@pytest.mark.parametrize(("call", "error", "message"), REFUSED.values(), ids=list(REFUSED))
def test_refusals_are_one_line_naming_the_cause(call, error, message):
    with pytest.raises(error, match=message) as raised:
        call()
    one_line(raised)


def test_numbers_of_numpy_and_huge_bounds_are_taken_as_numbers():
    net = net_of(3)
    optimizer = mv.SGDOptimizer(0.1, net)
    mv.set_learning_rate(optimizer, np.float32(0.25))
    assert mv.learning_rate(optimizer) == 0.25
    history = mv.fit(
        net, optimizer, X, CLASSES, mv.CrossEntropyLossWithLogits,
        lr_schedule=lambda epoch: np.float32(0.5), verbose=0,
    )  # fmt: skip
    assert history["lr"] == [0.5]
    assert mv.EarlyStopping(min_delta=np.float32(0.5)).min_delta == 0.5
    loss = mv.MSELoss(mv.to_matrix([[1.0]]), mv.to_matrix([[0.5]]))
    assert len(mv.graph(loss, max_nodes=2**64).nodes) == len(mv.graph(loss).nodes)


def test_a_checkpoints_generator_state_beyond_its_bits_is_refused(tmp_path):
    net = net_of(3)
    optimizer = mv.SGDOptimizer(0.1, net)
    state = np.random.default_rng(0).bit_generator.state
    state["state"]["state"] = 2**200
    path = tmp_path / "run.safetensors"
    mv.save_checkpoint(path, net, optimizer, mv.RunState(1, state, {}, None))
    with pytest.raises(ValueError, match="generator state is not usable") as error:
        mv.load_checkpoint(path, net, optimizer)
    one_line(error)


@pytest.mark.skipif(not LIMITS_HOLD, reason="no address-space limit holds under AddressSanitizer")
def test_an_array_whose_nodes_do_not_fit_says_how_many():
    # The array (32 MB) fits in the allowance; its 4 million nodes do not.
    result = run_limited(
        """
        import numpy as np
        array = np.ones((2000, 2000))
        try:
            morvane.to_matrix(array)
        except MemoryError as error:
            print(error)
        """,
        allowance=160 * 2**20,
    )
    assert result.stdout == "no memory for the 4000000 nodes of a 2000 x 2000 Matrix\n", (
        result.stdout + result.stderr[-2000:]
    )


# Distributed training and sweeps check their arguments before Ray is started or asked for
# anything; none of these tests starts it.


@pytest.fixture
def cluster_of_four_cpus(monkeypatch):
    """Ray as a running cluster of 4 CPUs would answer, without starting it: started workers
    would be recorded."""
    ray = pytest.importorskip("ray")
    from morvane.distributed import data_parallel

    started = []
    monkeypatch.setattr(ray, "is_initialized", lambda: True)
    monkeypatch.setattr(ray, "cluster_resources", lambda: {"CPU": 4.0, "memory": 2.0**33})
    monkeypatch.setattr(data_parallel._Workers, "_start", lambda *a: started.append(a))
    return started


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (
            {"workers": 200_000},
            r"^the 200000 workers need 200000 CPU in all, the Ray cluster has 4",
        ),
        (
            {"workers": 200_000, "resources_per_worker": {"CPU": 0}},
            r"^200000 workers for the 4 CPUs of the Ray cluster: .* at most 4, whatever CPU",
        ),
        (
            {"workers": 40, "resources_per_worker": {"CPU": 0.1}},
            r"^40 workers for the 4 CPUs of the Ray cluster",
        ),
        (
            {"workers": 5, "resources_per_worker": [{"CPU": 0}] * 5},
            r"^5 workers for the 4 CPUs",
        ),
        ({"workers": 2, "y": with_label(0.5)}, r"^y holds 0\.5 at row 40, not a whole number"),
    ],
)
def test_distributed_fit_refuses_before_building_anything(cluster_of_four_cpus, arguments, message):
    from morvane import distributed

    net = net_of(3)
    call = {"y": CLASSES} | arguments
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match=message) as error:
            distributed.fit(
                net, mv.SGDOptimizer(0.1, net), X, call.pop("y"),
                mv.CrossEntropyLossWithLogits, verbose=0, **call,
            )  # fmt: skip
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    one_line(error)
    assert not cluster_of_four_cpus
    assert peak < 2**20, f"{peak} bytes taken to refuse"  # nothing built per worker


def test_a_sweep_refuses_labels_that_are_no_numbers_before_ray_starts(monkeypatch):
    ray = pytest.importorskip("ray")
    import morvane.distributed as mvd

    monkeypatch.setattr(ray, "init", lambda *a, **k: pytest.fail("Ray was started"))
    y = np.array([{"label": 1}] * 60, dtype=object)
    with pytest.raises(TypeError, match=r"^y must hold real numbers, not object$"):
        mvd.sweep(lambda config: None, {"lr": [0.1]}, X, y)
    with pytest.raises(TypeError, match=r"^validation y must hold real numbers, not <U1$"):
        mvd.sweep(lambda config: None, {"lr": [0.1]}, X, CLASSES, validation_data=(X, ["a"] * 60))
