"""What one step does to each layer, checked against a step written out in numpy.

The numpy model below knows nothing of the companion: it runs the forward pass of Linear, Tanh,
Sigmoid and ReLU layers on the network's weights, the mean squared error, its backward pass by
the chain rule, and the first step of plain gradient descent or Adam, and computes each statistic
from those arrays.
"""

import json
import math

import morvane as mv
import numpy as np
import pytest
from morvane.optimizers import optimizer_state

RNG = np.random.default_rng(7)
X = RNG.normal(size=(16, 3))
Y = RNG.normal(size=(16, 2))
LR = 0.05
ADAM_EPS = 1e-8

ACTIVATIONS = {"Tanh": mv.Tanh, "Sigmoid": mv.Sigmoid, "ReLU": mv.ReLU}


def network(activation, scale=1.0, bias=None):
    """Linear(3, 5) -> activation -> Linear(5, 2), or two Linear layers without one."""
    middle = [ACTIVATIONS[activation]()] if activation else []
    net = mv.NeuralNetwork([mv.Linear(3, 5), *middle, mv.Linear(5, 2)])
    mv.seed_weights(net, 3)
    state = mv.state_dict(net)
    last = f"{len(middle) + 1}.bias"
    state |= {
        "0.weight": scale * state["0.weight"],
        "0.bias": np.linspace(-0.4, 0.6, 5) if bias is None else bias,
        last: np.array([0.2, -0.1]),
    }
    mv.load_state_dict(net, state)
    return net


# ---------------------------------------------------------------------------------------------
# The independent model


def numpy_step(net, activation, optimizer):
    """Per layer position: outputs and the loss's gradients at them; per parameter name: weights,
    gradients and the first step's update."""
    linears = [
        (k, mv.to_numpy(layer.W), mv.to_numpy(layer.b))
        for k, layer in enumerate(net.layers)
        if isinstance(layer, mv.Linear)
    ]
    (p0, w0, b0), (p1, w1, b1) = linears
    z = X @ w0 + b0
    if activation == "Tanh":
        a, da = np.tanh(z), 1.0 - np.tanh(z) ** 2
    elif activation == "Sigmoid":
        s = 1.0 / (1.0 + np.exp(-z))
        a, da = s, s * (1.0 - s)
    elif activation == "ReLU":
        a, da = np.maximum(z, 0.0), (z > 0).astype(float)
    else:
        a, da = z, np.ones_like(z)
    out = a @ w1 + b1
    loss = np.mean((out - Y) ** 2)
    g_out = 2.0 * (out - Y) / out.size
    g_a = g_out @ w1.T
    g_z = g_a * da
    grads = {
        f"{p1}.weight": a.T @ g_out,
        f"{p1}.bias": g_out.sum(axis=0, keepdims=True),
        f"{p0}.weight": X.T @ g_z,
        f"{p0}.bias": g_z.sum(axis=0, keepdims=True),
    }
    weights = {f"{p0}.weight": w0, f"{p0}.bias": b0, f"{p1}.weight": w1, f"{p1}.bias": b1}
    if optimizer == "sgd":
        updates = {name: -LR * g for name, g in grads.items()}
    elif optimizer == "adam":  # first step: bias-corrected moments are g and g**2
        updates = {name: -LR * g / (np.abs(g) + ADAM_EPS) for name, g in grads.items()}
    else:
        updates = None
    if activation:
        outputs, output_grads = [z, a, out], [g_a * da, g_a, g_out]
    else:
        outputs, output_grads = [z, out], [g_z, g_out]
    return loss, outputs, output_grads, weights, grads, updates


def make_optimizer(kind, net):
    if kind == "sgd":
        return mv.GradientDescentOptimizer(LR, net)
    if kind == "adam":
        return mv.Adam(net, lr=LR, eps=ADAM_EPS)
    return None


@pytest.mark.parametrize("optimizer", [None, "sgd", "adam"])
@pytest.mark.parametrize("activation", ["Tanh", "Sigmoid", "ReLU", None])
def test_statistics_are_those_of_a_numpy_step(activation, optimizer):
    # Larger weights and two very negative biases: some Tanh and Sigmoid outputs saturate and
    # two of the five ReLU units die, so the shares are neither 0 nor 1.
    net = network(activation, scale=2.5, bias=np.array([-20.0, 0.3, -20.0, 0.1, 0.5]))
    opt = make_optimizer(optimizer, net)
    stats = mv.layer_stats(net, X, Y, mv.MSELoss, opt)
    loss, outputs, output_grads, weights, grads, updates = numpy_step(net, activation, optimizer)

    assert stats.loss == pytest.approx(loss, rel=1e-12)
    assert (
        stats.optimizer
        == {None: None, "sgd": "GradientDescentOptimizer", "adam": "Adam"}[optimizer]
    )
    assert [row.position for row in stats.layers] == list(range(len(outputs)))
    for row, out, grad in zip(stats.layers, outputs, output_grads, strict=True):
        np.testing.assert_allclose(stats.values.outputs[row.position], out, rtol=1e-12, atol=1e-15)
        np.testing.assert_allclose(
            stats.values.output_grads[row.position], grad, rtol=1e-10, atol=1e-16
        )
        assert row.mean == pytest.approx(out.mean(), rel=1e-10, abs=1e-14)
        assert row.std == pytest.approx(out.std(), rel=1e-10)
        assert row.grad_std == pytest.approx(grad.std(), rel=1e-10)
        kind = activation if row.position == 1 else "Linear"
        expected_saturated = {
            "Tanh": np.mean(np.abs(out) > 0.99),
            "Sigmoid": np.mean((out > 0.99) | (out < 0.01)),
        }.get(kind)
        assert row.saturated == expected_saturated
        if kind == "ReLU":
            assert row.dead == pytest.approx(2 / 5) and row.zero == np.mean(out == 0)
        else:
            assert row.dead is None and row.zero is None
    middle = [f"{activation}()"] if activation else []
    assert [row.layer for row in stats.layers] == ["Linear(3, 5)", *middle, "Linear(5, 2)"]
    if activation in ("Tanh", "Sigmoid"):
        assert 0 < stats.layers[1].saturated < 1

    names = list(grads)  # the last layer's first
    assert [p.name for p in stats.parameters] == names[2:] + names[:2]
    for param in stats.parameters:
        w, g = weights[param.name], grads[param.name]
        np.testing.assert_allclose(stats.values.grads[param.name], g, rtol=1e-10, atol=1e-16)
        assert param.shape == w.shape
        assert param.weight_norm == pytest.approx(np.linalg.norm(w), rel=1e-14)
        assert param.grad_mean == pytest.approx(g.mean(), rel=1e-9, abs=1e-17)
        assert param.grad_std == pytest.approx(g.std(), rel=1e-9)
        assert param.grad_ratio == pytest.approx(np.linalg.norm(g) / np.linalg.norm(w), rel=1e-9)
        if updates is None:
            assert param.update_ratio is None and stats.values.updates == {}
        else:
            expected = np.linalg.norm(updates[param.name]) / np.linalg.norm(w)
            assert param.update_ratio == pytest.approx(expected, rel=1e-7)


@pytest.mark.parametrize(
    "activation, options, figure, expected",
    [
        # Biases far below any pre-activation: every ReLU unit outputs 0 for every row.
        ("ReLU", {"bias": np.full(5, -100.0)}, "dead", 1.0),
        ("ReLU", {"bias": np.full(5, -100.0)}, "zero", 1.0),
        # Huge weights push every pre-activation far from 0.
        ("Tanh", {"scale": 1000.0}, "saturated", 1.0),
        ("Sigmoid", {"scale": 1000.0}, "saturated", 1.0),
        # Small weights keep every unit in the linear part.
        ("Tanh", {"scale": 0.01}, "saturated", 0.0),
        ("ReLU", {"bias": np.full(5, 100.0)}, "dead", 0.0),
    ],
)
def test_dead_and_saturated_layers_are_reported_as_such(activation, options, figure, expected):
    stats = mv.layer_stats(network(activation, **options), X, Y, mv.MSELoss)
    assert getattr(stats.layers[1], figure) == pytest.approx(expected, abs=0.02)
    if figure == "dead" and expected == 1.0:
        # Nothing flows back through a dead layer: the first Linear layer learns nothing.
        assert stats.parameters[0].grad_ratio == 0.0 and stats.parameters[1].grad_std == 0.0


def test_a_zero_bias_gives_an_infinite_ratio_and_a_stated_threshold_is_used():
    net = network("Tanh", scale=2.5, bias=np.zeros(5))
    stats = mv.layer_stats(
        net, X, Y, mv.MSELoss, mv.GradientDescentOptimizer(LR, net), saturation=0.9
    )
    bias = next(p for p in stats.parameters if p.name == "0.bias")
    assert bias.weight_norm == 0.0 and bias.grad_ratio == math.inf == bias.update_ratio
    out = stats.values.outputs[1]
    assert stats.layers[1].saturated == np.mean(np.abs(out) > 0.9) > 0
    assert "sat>0.9" in str(stats)


# ---------------------------------------------------------------------------------------------
# Nothing of the network or the optimizer changes, and the update is the one the optimizer takes


def trained(kind):
    """A network and optimizer two steps into training, with gradients left in the weights, so
    momenta, step counts and gradients are all nonzero."""
    net = network("Tanh")
    opt = {
        "sgd-momentum": lambda: mv.SGDOptimizer(LR, net, 0.9),
        "adam": lambda: mv.Adam(net, lr=LR),
        "rmsprop": lambda: mv.RMSprop(net, lr=LR, momentum=0.5),
    }[kind]()
    for _ in range(2):
        opt.resetGrad()
        mv.backward(mv.MSELoss(mv.to_matrix(Y), net.forward(mv.to_matrix(X))))
        opt.optimize()
    mv.backward(mv.MSELoss(mv.to_matrix(Y[:4]), net.forward(mv.to_matrix(X[:4]))))
    return net, opt


def snapshot(net, opt):
    parameters = [
        m for layer in net.layers if isinstance(layer, mv.Linear) for m in (layer.W, layer.b)
    ]
    state = optimizer_state(opt)
    return (
        [mv.to_numpy(m).tobytes() for m in parameters],
        [mv.to_numpy(m, grad=True).tobytes() for m in parameters],
        {k: np.asarray(v).tobytes() for k, v in state.items()},
        mv.learning_rate(opt),
    )


@pytest.mark.parametrize("kind", ["sgd-momentum", "adam", "rmsprop"])
def test_the_network_and_optimizer_are_untouched_and_the_update_is_the_next_step(kind):
    net, opt = trained(kind)
    before = snapshot(net, opt)
    assert any(np.frombuffer(g).any() for g in before[1])  # gradients left in the weights
    stats = mv.layer_stats(net, X, Y, mv.MSELoss, opt)
    assert snapshot(net, opt) == before

    opt.resetGrad()
    old = mv.state_dict(net)
    mv.backward(mv.MSELoss(mv.to_matrix(Y), net.forward(mv.to_matrix(X))))
    opt.optimize()
    new = mv.state_dict(net)
    for name, update in stats.values.updates.items():
        taken = new[name] - old[name]
        taken = taken.T if name.endswith("weight") else taken.reshape(1, -1)
        assert update.tobytes() == taken.tobytes(), name


# ---------------------------------------------------------------------------------------------
# The fit callback


class Snapshots(mv.Callback):
    """The weights before every step, independently of the recorder."""

    def __init__(self):
        self.before = []

    def on_batch_begin(self, batch):
        self.before.append(mv.state_dict(batch.network))


class Plain:
    """A callback written before fit had a batch hook."""

    def on_train_begin(self, network):
        self.began = True

    def on_epoch_end(self, epoch, logs):
        return False

    def on_train_end(self, network, history):
        pass


def run(callbacks, epochs=3, **options):
    net = network("ReLU")
    opt = mv.Adam(net, lr=LR)
    mv.fit(
        net,
        opt,
        X,
        Y,
        mv.MSELoss,
        epochs=epochs,
        batch_size=6,
        seed=1,
        verbose=0,
        callbacks=callbacks,
        **options,
    )
    return net


@pytest.mark.parametrize("reuse_graph", [True, False])
def test_the_recorder_reports_the_steps_fit_takes_and_changes_nothing(reuse_graph):
    recorder = mv.LayerStatsRecorder(every=2, keep_values=True)
    snapshots, plain = Snapshots(), Plain()
    net = run([recorder, snapshots, plain], reuse_graph=reuse_graph)
    alone = run([], reuse_graph=reuse_graph)
    assert mv.state_dict(net).keys() == mv.state_dict(alone).keys()
    for name, array in mv.state_dict(net).items():
        assert array.tobytes() == mv.state_dict(alone)[name].tobytes()
    assert plain.began

    # 16 rows in batches of 6: 3 steps an epoch, 9 in all.
    assert [r.step for r in recorder.records] == [1, 3, 5, 7, 9]
    assert [r.epoch for r in recorder.records] == [1, 1, 2, 3, 3]
    after = [*snapshots.before[1:], mv.state_dict(net)]
    for record in recorder.records:
        old, new = snapshots.before[record.step - 1], after[record.step - 1]
        for name, update in record.values.updates.items():
            taken = new[name] - old[name]
            taken = taken.T if name.endswith("weight") else taken.reshape(1, -1)
            assert update.tobytes() == taken.tobytes(), (record.step, name)


def test_the_recorder_by_epoch_keeps_only_the_last_arrays_and_gives_series():
    recorder = mv.LayerStatsRecorder(every=2, unit="epoch")
    run([recorder], epochs=5)
    assert [(r.step, r.epoch) for r in recorder.records] == [(1, 1), (7, 3), (13, 5)]
    assert [r.values is None for r in recorder.records] == [True, True, False]
    assert recorder.last is recorder.records[-1]
    series = recorder.series()
    assert series["step"] == [1, 7, 13]
    assert series["1 dead"] == [r.layers[1].dead for r in recorder.records]
    assert series["0.weight update_ratio"] == [
        r.parameters[0].update_ratio for r in recorder.records
    ]
    assert all(v > 0 for v in series["0.weight update_ratio"])
    run([recorder], epochs=1)  # a new run starts the records afresh
    assert [r.step for r in recorder.records] == [1]


# ---------------------------------------------------------------------------------------------
# How it shows itself


def test_text_html_and_plain_data():
    net = network("ReLU", bias=np.array([-50.0, 0.0, 0.0, 0.0, 0.0]))
    stats = mv.layer_stats(net, X, Y, mv.MSELoss, mv.Adam(net))
    text = str(stats)
    assert "update by Adam" in text and "Linear(3, 5)" in text and "ReLU" in text
    relu_line = next(line for line in text.splitlines() if line.startswith("1  ReLU()"))
    assert "20.0%" in relu_line  # one unit of five is dead
    page = stats._repr_html_()
    assert page.count("<table>") == 2 and "0.weight" in page and "20.0%" in page
    plain = json.loads(json.dumps(stats.to_dict()))
    assert plain["layers"][1]["dead"] == 0.2 and plain["parameters"][0]["shape"] == [3, 5]
    assert "no optimizer: no update" in str(mv.layer_stats(net, X, Y, mv.MSELoss))


def test_histograms_and_lines_are_drawn_from_the_figures_and_saved(tmp_path):
    pytest.importorskip("matplotlib")
    stats = mv.layer_stats(network("Tanh"), X, Y, mv.MSELoss)
    picture = stats.plot(tmp_path / "step.png")
    assert picture._repr_png_().startswith(b"\x89PNG")  # what a notebook shows
    top = picture.figure.axes[:3]
    # Every output of a layer is counted once in its histogram.
    assert [sum(p.get_height() for p in ax.patches) for ax in top] == [16 * 5, 16 * 5, 16 * 2]
    assert (tmp_path / "step.png").read_bytes().startswith(b"\x89PNG")

    recorder = mv.LayerStatsRecorder()
    run([recorder], epochs=2)
    lines = recorder.plot(tmp_path / "run.svg")
    ratios, shares = lines.figure.axes
    drawn = {line.get_label(): list(line.get_ydata()) for line in ratios.get_lines()}
    series = recorder.series()
    assert drawn == {
        "0.weight |dw|/|w|": series["0.weight update_ratio"],
        "2.weight |dw|/|w|": series["2.weight update_ratio"],
    }
    assert [line.get_label() for line in shares.get_lines()] == ["1: ReLU() dead"]
    assert (tmp_path / "run.svg").read_text().startswith("<?xml")
    with pytest.raises(ValueError, match="without their arrays"):
        recorder.records[0].plot()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda n: mv.layer_stats(n, X, Y, mv.MSELoss, mv.Adam(network(None))),
            ValueError,
            "another network",
        ),
        (lambda n: mv.layer_stats(n, X, Y[:5], mv.MSELoss), ValueError, "y has 5 rows"),
        (lambda n: mv.layer_stats(n, X[:, :2], Y, mv.MSELoss), ValueError, "2 columns"),
        (lambda n: mv.layer_stats(n, X, Y, mv.MSELoss, saturation=1.0), ValueError, "saturation"),
        (lambda n: mv.layer_stats(n, X, Y, mv.MSELoss, "adam"), TypeError, "Optimizer"),
        (lambda n: mv.LayerStatsRecorder(every=0), ValueError, "every"),
        (lambda n: mv.LayerStatsRecorder(unit="batch"), ValueError, "unit"),
        (lambda n: mv.LayerStatsRecorder().plot(), ValueError, "nothing recorded"),
    ],
)
def test_wrong_arguments_are_refused(call, error, message):
    with pytest.raises(error, match=message):
        call(network("Tanh"))


def test_inside_no_grad_nothing_can_be_stepped():
    with mv.no_grad(), pytest.raises(RuntimeError, match="no_grad"):
        mv.layer_stats(network("Tanh"), X, Y, mv.MSELoss)
