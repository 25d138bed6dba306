"""The training loop, against a loop written by hand and a numpy model of SGD with momentum."""

import importlib.abc
import math
import sys
import types

import morvane as mv
import numpy as np
import pytest

RNG = np.random.default_rng(0)
X = RNG.normal(size=(20, 3))
Y = (X @ np.array([[1.0], [-2.0], [0.5]]) + 0.3).reshape(-1)  # 1-D targets


def small_net(seed=0):
    net = mv.NeuralNetwork([mv.Linear(3, 4), mv.Tanh(), mv.Linear(4, 1)])
    mv.seed_weights(net, seed)
    return net


def weights(net):
    return {k: v.tobytes() for k, v in mv.state_dict(net).items()}


def test_same_steps_as_the_loop_a_user_writes_by_hand():
    by_fit, by_hand = small_net(), small_net()
    mv.fit(
        by_fit, mv.SGDOptimizer(0.05, by_fit, momentum=0.9), X, Y, mv.MSELoss,
        epochs=3, batch_size=6, shuffle=False,
    )  # fmt: skip
    optimizer = mv.SGDOptimizer(0.05, by_hand, momentum=0.9)
    for _ in range(3):
        for start in range(0, 20, 6):
            x = mv.Matrix(len(X[start : start + 6]), 3)
            y = mv.Matrix(x.rows, 1)
            for i in range(x.rows):
                x[i] = X[start + i].tolist()
                y[i] = [Y[start + i]]
            loss = mv.MSELoss(y, by_hand.forward(x))
            loss.grad = 1.0
            loss.backward()
            optimizer.optimize()
            optimizer.resetGrad()
    assert weights(by_fit) == weights(by_hand)


def test_one_seed_gives_identical_runs_and_another_a_different_one():
    def run(seed):
        net = small_net(seed)
        history = mv.fit(
            net, mv.SGDOptimizer(0.05, net, momentum=0.9), X, Y, mv.MSELoss,
            epochs=3, batch_size=4, seed=seed,
        )  # fmt: skip
        return history, weights(net)

    assert run(1) == run(1)
    assert run(1)[1] != run(2)[1]


def test_gradients_left_over_from_before_are_cleared_first():
    clean, stale = small_net(), small_net()
    loss = mv.MSELoss(mv.to_matrix(np.ones((20, 1))), stale.forward(mv.to_matrix(X)))
    loss.grad = 1.0
    loss.backward()  # and no resetGrad: the user forgot it
    for net in (clean, stale):
        mv.fit(net, mv.GradientDescentOptimizer(0.1, net), X, Y, mv.MSELoss, shuffle=False)
    assert weights(clean) == weights(stale)


def test_schedule_keeps_momentum_like_a_numpy_model():
    # Linear(3, 1), MSE, full batches: g = 2/N X^T (X W + b - y); v = m v + g; w -= lr v.
    net = mv.NeuralNetwork([mv.Linear(3, 1)])
    mv.seed_weights(net, 0)
    w, b = mv.to_numpy(net.layers[0].W), mv.to_numpy(net.layers[0].b)
    vw, vb = np.zeros_like(w), np.zeros_like(b)
    rates = [0.1, 0.05, 0.025, 0.0125]
    y = Y.reshape(-1, 1)
    for lr in rates:
        residual = X @ w + b - y
        gw, gb = 2 / len(X) * X.T @ residual, 2 / len(X) * residual.sum(axis=0, keepdims=True)
        vw, vb = 0.9 * vw + gw, 0.9 * vb + gb
        w, b = w - lr * vw, b - lr * vb
    history = mv.fit(
        net, mv.SGDOptimizer(1.0, net, momentum=0.9), X, Y, mv.MSELoss,
        epochs=4, batch_size=20, lr_schedule=lambda epoch: rates[epoch - 1],
    )  # fmt: skip
    assert history["lr"] == rates
    np.testing.assert_allclose(mv.to_numpy(net.layers[0].W), w, rtol=1e-12)
    np.testing.assert_allclose(mv.to_numpy(net.layers[0].b), b, rtol=1e-12)


def test_history_and_validation():
    net = small_net()
    x_val, y_val = X[:7] + 0.1, Y[:7]
    epochs_seen = []
    history = mv.fit(
        net, mv.SGDOptimizer(0.02, net), X, Y, mv.MSELoss, epochs=3, batch_size=8, seed=3,
        validation_data=(x_val, y_val),
        metrics={"mae": lambda t, p: float(np.mean(np.abs(t - p)))},
        on_epoch_end=lambda epoch, logs: epochs_seen.append((epoch, sorted(logs))),
    )  # fmt: skip
    assert sorted(history) == ["epoch", "loss", "mae", "val_loss", "val_mae"]
    assert all(len(v) == 3 for v in history.values())
    assert history["loss"][-1] < history["loss"][0]
    # Epochs count from 1, in the history as in the callbacks.
    assert history["epoch"] == [1, 2, 3]
    assert epochs_seen == [(e, ["epoch", "loss", "mae", "val_loss", "val_mae"]) for e in (1, 2, 3)]
    # The validation entries are those of the final weights, computed here in one piece.
    preds = mv.predict(net, x_val)
    whole = mv.MSELoss(mv.to_matrix(y_val.reshape(-1, 1)), mv.to_matrix(preds)).val
    assert history["val_loss"][-1] == pytest.approx(whole, rel=1e-12)
    assert history["val_mae"][-1] == pytest.approx(np.mean(np.abs(y_val - preds[:, 0])))


def test_learns_a_classification():
    x = RNG.normal(size=(200, 2))
    y = (x[:, 0] * x[:, 1] > 0).astype(int)  # XOR of the signs: needs the hidden layer
    net = mv.NeuralNetwork([mv.Linear(2, 16), mv.Tanh(), mv.Linear(16, 2)])
    mv.seed_weights(net, 0)
    history = mv.fit(
        net, mv.SGDOptimizer(0.1, net, momentum=0.9), x, y, mv.CrossEntropyLossWithLogits,
        epochs=40, batch_size=20, seed=0, metrics={"accuracy": mv.accuracy},
    )  # fmt: skip
    assert history["accuracy"][-1] > 0.9
    assert mv.accuracy(y, mv.predict(net, x)) > 0.9


def test_non_finite_loss_stops_training():
    net = small_net()
    optimizer = mv.SGDOptimizer(0.1, net)

    calls = []

    def poisoned(labels, preds):  # from the second batch on, after a step
        calls.append(1)
        return mv.MSELoss(labels, preds) * (math.nan if len(calls) > 1 else 1.0)

    with pytest.raises(FloatingPointError, match="the loss became nan in epoch 1, batch 2; try"):
        mv.fit(net, optimizer, X, Y, poisoned, batch_size=8, reuse_graph=False)
    assert not np.isnan(mv.to_numpy(net.layers[0].W)).any()


def test_progress_bar_on_request_only(capsys):
    pytest.importorskip("tqdm")
    net = small_net()
    mv.fit(net, mv.SGDOptimizer(0.01, net), X, Y, mv.MSELoss)  # stderr is not a terminal here
    assert capsys.readouterr().err == ""
    mv.fit(net, mv.SGDOptimizer(0.01, net), X, Y, mv.MSELoss, epochs=2, progress=True)
    assert "epoch 2/2" in capsys.readouterr().err


def test_zero_epochs_change_nothing():
    net = small_net()
    before = weights(net)
    assert mv.fit(net, mv.SGDOptimizer(0.1, net), X, Y, mv.MSELoss, epochs=0) == {}
    assert weights(net) == before


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"optimizer": mv.SGDOptimizer(0.1, small_net())}, "built for another network"),
        ({"net": mv.NeuralNetwork([mv.ReLU()])}, "no Linear layer"),
        ({"x": np.zeros((0, 3)), "y": np.zeros(0)}, "x has no rows"),
        ({"y": Y[:5]}, "y has 5 rows, x has 20"),
        ({"x": np.where(X > 1.5, np.nan, X)}, "x contains NaN or infinity"),
        ({"y": np.where(Y > 1, np.inf, Y)}, "y contains NaN or infinity"),
        ({"x": X[:, :2]}, "x has 2 columns"),
        ({"validation_data": (X[:, :2], Y)}, "validation x has 2 columns"),
        ({"validation_data": (X, Y[:3])}, "validation y has 3 rows"),
        ({"epochs": -1}, "epochs"),
        ({"epochs": 1.5}, "epochs"),
        ({"batch_size": 0}, "batch_size"),
        ({"metrics": {"loss": mv.accuracy}}, "metric name 'loss' is taken"),
        ({"metrics": {"val_acc": mv.accuracy}}, "metric name 'val_acc' is taken"),
    ],
)
def test_refuses_what_would_train_nothing_or_nonsense(changes, message):
    changes = dict(changes)
    net = changes.pop("net", None) or small_net()
    arguments = {"optimizer": mv.SGDOptimizer(0.1, net), "x": X, "y": Y, "loss": mv.MSELoss}
    with pytest.raises(ValueError, match=message):
        mv.fit(net, **(arguments | changes))


def test_learning_rate_can_be_read_and_changed():
    net = mv.NeuralNetwork([mv.Linear(1, 1)])
    optimizer = mv.GradientDescentOptimizer(0.25, net)
    assert mv.learning_rate(optimizer) == 0.25
    mv.set_learning_rate(optimizer, 2.0)
    w = net.layers[0].W[0, 0]
    start = w.val
    w.grad = 0.5
    optimizer.optimize()
    assert w.val == start - 2.0 * 0.5
    with pytest.raises(TypeError):  # the module's own argument rules: no text for a number
        mv.set_learning_rate(optimizer, "0.5")
    for bad in (-0.1, math.nan, math.inf):
        with pytest.raises(ValueError, match="lr must be a finite number of at least 0"):
            mv.set_learning_rate(optimizer, bad)
    assert mv.learning_rate(optimizer) == 2.0


@pytest.mark.parametrize(
    "y_true, y_pred, expected",
    [
        ([0, 2, 1], [[5, 1, 0], [0, 1, 3], [0, 1, 0]], 1.0),
        ([0, 2, 1], [[5, 1, 0], [0, 3, 1], [9, 1, 0]], 1 / 3),
        ([1, 0, 1, 0], [[0.7], [0.2], [0.4], [0.5]], 0.5),
        ([1, 0], [0.5, 0.49], 1.0),
    ],
)
def test_accuracy(y_true, y_pred, expected):
    assert mv.accuracy(y_true, y_pred) == pytest.approx(expected)


def test_accuracy_errors():
    with pytest.raises(ValueError, match="3 labels for 2 predictions"):
        mv.accuracy([0, 1, 1], [[0.1], [0.9]])
    with pytest.raises(ValueError, match="no rows"):
        mv.accuracy([], np.zeros((0, 2)))


class RecordedBar:
    """tqdm's interface as fit uses it, recording what it was asked to show."""

    def __init__(self, made, **settings):
        self.settings, self.updates, self.closed, self.postfix = settings, 0, False, {}
        made.append(self)

    def update(self):
        self.updates += 1

    def set_postfix(self, **values):
        self.postfix = values

    def close(self):
        self.closed = True


KERNEL = types.SimpleNamespace(kernel=object())  # the shell of a Jupyter kernel
TERMINAL = types.SimpleNamespace()  # the terminal IPython's shell: no kernel


@pytest.mark.parametrize(
    "shell, progress, notebook_bars, text_bar",
    [
        (KERNEL, None, 2, False),  # a notebook's stderr is no terminal, yet it gets its bar
        (KERNEL, True, 2, False),
        (KERNEL, False, 0, False),
        (TERMINAL, None, 0, False),  # outside a kernel the terminal rule holds
        (TERMINAL, True, 0, True),
        (None, None, 0, False),  # IPython imported, no shell running
    ],
)
def test_a_jupyter_kernel_gets_the_notebook_bar(
    monkeypatch, capsys, shell, progress, notebook_bars, text_bar
):
    pytest.importorskip("tqdm")
    made = []
    auto = types.ModuleType("tqdm.auto")
    auto.tqdm = lambda **settings: RecordedBar(made, **settings)
    ipython = types.ModuleType("IPython")
    ipython.get_ipython = lambda: shell
    monkeypatch.setitem(sys.modules, "tqdm.auto", auto)
    monkeypatch.setitem(sys.modules, "IPython", ipython)
    net = small_net()
    opt = mv.SGDOptimizer(0.01, net)
    mv.fit(net, opt, X, Y, mv.MSELoss, epochs=2, batch_size=6, progress=progress)
    assert len(made) == notebook_bars
    for epoch, bar in enumerate(made, start=1):
        assert bar.settings["total"] == bar.updates == 4 and bar.closed
        assert bar.settings["desc"] == f"epoch {epoch}/2" and "file" not in bar.settings
        assert bar.settings["leave"] and list(bar.postfix) == ["loss"]  # the epoch's results stay
    assert ("epoch 2/2" in capsys.readouterr().err) == text_bar


@pytest.mark.parametrize("progress", [None, True])
def test_a_kernel_without_tqdm_trains_without_a_bar_unless_one_is_asked_for(monkeypatch, progress):
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)  # import fails as if not installed
    ipython = types.ModuleType("IPython")
    ipython.get_ipython = lambda: KERNEL
    monkeypatch.setitem(sys.modules, "IPython", ipython)
    net = small_net()
    optimizer = mv.SGDOptimizer(0.01, net)
    if progress is None:
        assert len(mv.fit(net, optimizer, X, Y, mv.MSELoss)["loss"]) == 1
    else:
        with pytest.raises(ImportError, match="pip install tqdm"):
            mv.fit(net, optimizer, X, Y, mv.MSELoss, progress=True)


def test_fit_does_not_import_ipython(monkeypatch):
    asked = []

    class Watch(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path, target=None):
            if name.partition(".")[0] == "IPython":
                asked.append(name)
            return None

    monkeypatch.delitem(sys.modules, "IPython", raising=False)
    monkeypatch.setattr(sys, "meta_path", [Watch(), *sys.meta_path])
    net = small_net()
    mv.fit(net, mv.SGDOptimizer(0.01, net), X, Y, mv.MSELoss, epochs=2)
    assert asked == [] and "IPython" not in sys.modules
