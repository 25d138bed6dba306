"""The training loop, against a loop written by hand and a numpy model of SGD with momentum."""

import html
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


class Frontend:
    """IPython.display's display() as a notebook's page receives it: each output by its
    display_id, replaced by every update, read as the page would render it then."""

    def __init__(self):
        self.outputs = []

    def display(self, obj, display_id=None):
        assert display_id is True
        self.outputs.append(None)
        k = len(self.outputs) - 1
        frontend = self

        class Handle:
            def update(self, shown):
                frontend.outputs[k] = (repr(shown), shown._repr_html_())

        return Handle()


@pytest.fixture
def notebook(monkeypatch):
    """A fake IPython whose shell is set by the test, with tqdm.auto's bars recorded."""
    frontend, made = Frontend(), []
    auto = types.ModuleType("tqdm.auto")
    auto.tqdm = lambda **settings: RecordedBar(made, **settings)
    ipython = types.ModuleType("IPython")
    ipython.__path__ = []  # a package, so that IPython.display imports
    display = types.ModuleType("IPython.display")
    display.display = frontend.display
    ipython.display = display
    monkeypatch.setitem(sys.modules, "tqdm.auto", auto)
    monkeypatch.setitem(sys.modules, "IPython", ipython)
    monkeypatch.setitem(sys.modules, "IPython.display", display)

    def run(shell, progress, epochs=5, tqdm_installed=True, y=Y, **settings):
        ipython.get_ipython = lambda: shell
        if not tqdm_installed:
            monkeypatch.setitem(sys.modules, "tqdm", None)
            monkeypatch.setitem(sys.modules, "tqdm.auto", None)
        net = small_net()
        opt = mv.SGDOptimizer(0.01, net)
        return mv.fit(
            net, opt, X, y, mv.MSELoss, epochs=epochs, batch_size=6, progress=progress, **settings
        )

    return run, frontend, made


@pytest.mark.parametrize(
    "shell, progress, tqdm_installed, shown, text_bar",
    [
        (KERNEL, None, True, True, False),  # a notebook's stderr is no terminal, yet it shows
        (KERNEL, True, True, True, False),
        (KERNEL, None, False, True, False),  # the notebook's display needs no tqdm
        (KERNEL, True, False, True, False),
        (KERNEL, False, True, False, False),
        (TERMINAL, None, True, False, False),  # outside a kernel the terminal rule holds
        (TERMINAL, True, True, False, True),
        (None, None, True, False, False),  # IPython imported, no shell running
    ],
)
def test_a_jupyter_kernel_shows_one_display_for_the_run(
    notebook, capsys, shell, progress, tqdm_installed, shown, text_bar
):
    run, frontend, widgets = notebook
    history = run(shell, progress, tqdm_installed=tqdm_installed)
    assert widgets == []  # never a widget per epoch
    assert len(frontend.outputs) == (1 if shown else 0)
    if shown:
        text, page = frontend.outputs[0]
        # What a saved notebook keeps: every epoch's results, as fit's history has them.
        expected = [f"epoch {k}/5: loss {loss:.4g}" for k, loss in enumerate(history["loss"], 1)]
        assert text.splitlines() == expected
        assert all(html.escape(line) in page for line in expected) and "%" not in text
    assert ("epoch 5/5" in capsys.readouterr().err) == text_bar


def test_the_notebook_display_shows_the_running_epoch_and_where_it_stopped(notebook):
    run, frontend, _ = notebook
    exploding = Y.copy()
    exploding[6] = 1e300  # the second batch's loss
    with pytest.raises(FloatingPointError, match="epoch 1, batch 2"):
        run(KERNEL, None, epochs=3, y=exploding, shuffle=False)
    text, page = frontend.outputs[0]
    assert text.startswith("epoch 1/3 [") and "1/4 batches" in text  # the first batch went in
    assert '<progress value="1" max="4"' in page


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
