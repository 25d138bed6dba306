"""The recorded step re-run in place against the ordinary step (forward, loss, morvane.backward,
optimize, resetGrad on a freshly recorded graph), to the bit: losses and weights over 100 steps for
every loss and optimizer, labels that change the loss's graph, the cases that must fall back to
the ordinary step, a network changed under a recorded graph, and fit with and without it."""

import morvane as mv
import morvane.training
import numpy as np
import pytest
from morvane.recorded_step import RecordedStep

STEPS = 100
ROWS, IN, CLASSES = 6, 4, 3


def classes(rng):
    return rng.integers(0, CLASSES, size=(ROWS, 1)).astype(float)


def same_classes(rng):
    return (np.arange(ROWS) % CLASSES).reshape(-1, 1).astype(float)


def targets(rng):
    return rng.normal(size=(ROWS, CLASSES))


def probabilities(rng):
    return rng.uniform(size=(ROWS, CLASSES))


def tanh_net():
    return [mv.Linear(IN, 8), mv.Tanh(), mv.Linear(8, CLASSES)]


def sigmoid_net():
    return [mv.Linear(IN, 8), mv.ReLU(), mv.Linear(8, CLASSES), mv.Sigmoid()]


def every_activation():
    return [
        mv.Linear(IN, 8),
        mv.LeakyReLU(0.1),
        mv.Linear(8, 5),
        mv.ELU(0.7),
        mv.Linear(5, 5),
        mv.SiLU(),
        mv.Linear(5, CLASSES),
    ]


OPTIMIZERS = {
    "gd": lambda n: mv.GradientDescentOptimizer(0.05, n),
    "sgd": lambda n: mv.SGDOptimizer(0.05, n, momentum=0.9, weight_decay=0.01),
    "adam": lambda n: mv.Adam(n, lr=1e-2),
    "adamw": lambda n: mv.AdamW(n, lr=1e-2),
    "rmsprop": lambda n: mv.RMSprop(n, lr=1e-2),
}


def batches(labels, steps=STEPS, seed=1):
    rng = np.random.default_rng(seed)
    return [(rng.normal(size=(ROWS, IN)), labels(rng)) for _ in range(steps)]


def network(layers):
    net = mv.NeuralNetwork(layers())
    mv.seed_weights(net, seed=3)
    return net


def ordinary_run(layers, loss, optimizer, data, change=None):
    net = network(layers)
    opt = optimizer(net)
    losses = []
    for step, (x, y) in enumerate(data):
        if change:
            change(net, step)
        preds = net.forward(mv.to_matrix(x))
        value = loss(mv.to_matrix(y), preds)
        losses.append(value.val)
        mv.backward(value)
        opt.optimize()
        opt.resetGrad()
    return losses, mv.state_dict(net)


def recorded_run(layers, loss, optimizer, data, change=None):
    net = network(layers)
    recorded = RecordedStep(net, optimizer(net), loss)
    losses = []
    for step, (x, y) in enumerate(data):
        if change:
            change(net, step)
        losses.append(recorded.step(x, y))
    return losses, mv.state_dict(net), recorded.counts


def assert_identical(ordinary, recorded):
    (losses, weights), (our_losses, our_weights) = ordinary, recorded[:2]
    assert our_losses == losses  # exact: every bit of every loss
    assert weights.keys() == our_weights.keys()
    for name in weights:
        np.testing.assert_array_equal(our_weights[name], weights[name], strict=True)


REPLAYED = {"recorded": 1, "replayed": STEPS - 1, "ordinary": 0}


@pytest.mark.parametrize(
    ("layers", "loss", "labels", "optimizer"),
    [
        (tanh_net, mv.MSELoss, targets, "sgd"),
        (every_activation, mv.MAELoss, targets, "adam"),
        (sigmoid_net, mv.BCELoss, probabilities, "rmsprop"),
        (tanh_net, mv.CrossEntropyLossWithLogits, classes, "adamw"),
        (sigmoid_net, mv.CrossEntropyLoss, same_classes, "gd"),
        (every_activation, mv.MSELoss, targets, "gd"),
        (every_activation, mv.MSELoss, targets, "sgd"),
        (tanh_net, mv.MSELoss, targets, "adamw"),
        (sigmoid_net, mv.MSELoss, targets, "rmsprop"),
    ],
    ids=lambda v: getattr(v, "__name__", v),
)
def test_a_re_run_step_is_the_ordinary_step_to_the_bit(layers, loss, labels, optimizer):
    data = batches(labels)
    ordinary = ordinary_run(layers, loss, OPTIMIZERS[optimizer], data)
    recorded = recorded_run(layers, loss, OPTIMIZERS[optimizer], data)
    assert_identical(ordinary, recorded)
    assert recorded[2] == REPLAYED


def test_labels_that_reorder_the_pass_are_recorded_again_or_stepped_the_ordinary_way():
    # CrossEntropyLoss records each row's class first among the row's edges, so new classes reach
    # the predictions in another order; the logits version reads them in the same order.
    data = batches(classes, steps=30)
    ordinary = ordinary_run(sigmoid_net, mv.CrossEntropyLoss, OPTIMIZERS["sgd"], data)
    recorded = recorded_run(sigmoid_net, mv.CrossEntropyLoss, OPTIMIZERS["sgd"], data)
    assert_identical(ordinary, recorded)
    counts = recorded[2]
    assert counts["recorded"] == 2 and counts["ordinary"] == 28 and counts["replayed"] == 0

    # The same labels again after a change of order are re-run from the graph recorded for them.
    alternating = [
        (x, classes(np.random.default_rng(step % 2))) for step, (x, _) in enumerate(data)
    ]
    ordinary = ordinary_run(sigmoid_net, mv.CrossEntropyLoss, OPTIMIZERS["sgd"], alternating)
    recorded = recorded_run(sigmoid_net, mv.CrossEntropyLoss, OPTIMIZERS["sgd"], alternating)
    assert_identical(ordinary, recorded)


OUTSIDE = mv.Var(0.5)  # a node made outside the loss's graph


def loss_with_outside_node(labels, preds):
    return mv.CrossEntropyLossWithLogits(labels, preds) * OUTSIDE


def loss_with_custom_function(labels, preds):
    double = mv.scalar_function(lambda v: (2.0 * v, [2.0]))
    return double(mv.CrossEntropyLossWithLogits(labels, preds))


def penalised(net):
    def loss(labels, preds):
        weight = net.layers[0].W[0, 0]
        return mv.CrossEntropyLossWithLogits(labels, preds) + weight * weight * 0.01

    return loss


@pytest.mark.parametrize(
    ("layers", "make_loss", "replayed"),
    [
        # Softmax subtracts each row's maximum, a constant taken from the values.
        (lambda: [*tanh_net(), mv.Softmax()], lambda net: mv.CrossEntropyLoss, False),
        (tanh_net, lambda net: loss_with_outside_node, False),
        (tanh_net, penalised, False),  # the loss reaches a parameter directly
        (tanh_net, lambda net: loss_with_custom_function, True),  # the loss's own graph
    ],
    ids=["softmax", "outside-node", "parameter-in-loss", "custom-function-in-loss"],
)
def test_what_cannot_be_re_run_takes_the_ordinary_step(layers, make_loss, replayed):
    data = batches(classes, steps=12)
    ordinary_net = network(layers)
    ordinary_opt = mv.SGDOptimizer(0.05, ordinary_net, momentum=0.9)
    ordinary_loss = make_loss(ordinary_net)
    losses = []
    for x, y in data:
        value = ordinary_loss(mv.to_matrix(y), ordinary_net.forward(mv.to_matrix(x)))
        losses.append(value.val)
        mv.backward(value)
        ordinary_opt.optimize()
        ordinary_opt.resetGrad()

    net = network(layers)
    recorded = RecordedStep(net, mv.SGDOptimizer(0.05, net, momentum=0.9), make_loss(net))
    ours = [recorded.step(x, y) for x, y in data]
    assert_identical((losses, mv.state_dict(ordinary_net)), (ours, mv.state_dict(net)))
    assert (recorded.counts["replayed"] > 0) == replayed


def replace_a_weight_node(net, step):
    if step == 5:
        net.layers[0].W[1, 2] = mv.Var(0.25)  # a new node: the recorded graph holds the old one


def add_a_layer(net, step):
    if step == 7:
        net.addLayer(mv.Tanh())


def write_weights(net, step):
    if step == 4:
        mv.load_state_dict(net, {k: v * 0.5 for k, v in mv.state_dict(net).items()})


def add_a_softmax(net, step):
    if step == 6:
        net.addLayer(mv.Softmax())


@pytest.mark.parametrize(
    ("change", "counts"),
    [
        (replace_a_weight_node, {"recorded": 2, "replayed": 13, "ordinary": 0}),
        (add_a_layer, {"recorded": 2, "replayed": 13, "ordinary": 0}),
        (write_weights, {"recorded": 1, "replayed": 14, "ordinary": 0}),
        (add_a_softmax, {"recorded": 1, "replayed": 5, "ordinary": 9}),
    ],
    ids=["replaced-node", "added-layer", "written-values", "added-softmax"],
)
def test_a_network_changed_under_the_graph_is_recorded_again(change, counts):
    data = batches(targets, steps=15)
    ordinary = ordinary_run(tanh_net, mv.MSELoss, OPTIMIZERS["gd"], data, change)
    recorded = recorded_run(tanh_net, mv.MSELoss, OPTIMIZERS["gd"], data, change)
    assert_identical(ordinary, recorded)
    assert recorded[2] == counts


def test_released_graphs_are_recorded_again_and_each_batch_size_has_its_own():
    net = network(tanh_net)
    recorded = RecordedStep(net, mv.GradientDescentOptimizer(0.05, net), mv.MSELoss)
    rng = np.random.default_rng(0)
    for rows in (6, 6, 4, 4, 6):
        recorded.step(rng.normal(size=(rows, IN)), rng.normal(size=(rows, CLASSES)))
    assert recorded.counts == {"recorded": 2, "replayed": 3, "ordinary": 0}
    recorded.release()
    recorded.step(rng.normal(size=(6, IN)), rng.normal(size=(6, CLASSES)))
    assert recorded.counts["recorded"] == 3


@pytest.fixture
def recorded_steps(monkeypatch):
    """Every RecordedStep fit makes, to see how its steps were taken."""
    made = []

    class Spy(RecordedStep):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(morvane.training, "RecordedStep", Spy)
    return made


@pytest.mark.parametrize(
    ("layers", "loss", "labels"),
    [
        (tanh_net, mv.CrossEntropyLossWithLogits, classes),
        (sigmoid_net, mv.BCELoss, probabilities),
    ],
    ids=["logits", "bce"],
)
def test_fit_is_the_same_with_the_graph_re_run_or_not(
    tmp_path, recorded_steps, layers, loss, labels
):
    rng = np.random.default_rng(5)
    x, val_x = rng.normal(size=(22, IN)), rng.normal(size=(7, IN))
    y = np.concatenate([labels(rng) for _ in range(4)])[:22]
    val_y = np.concatenate([labels(rng), labels(rng)])[:7]
    runs = []
    for reuse in (False, True):
        net = network(layers)
        opt = mv.Adam(net, lr=1e-2)
        seen = []
        history = mv.fit(
            net,
            opt,
            x,
            y,
            loss,
            epochs=6,
            batch_size=5,  # the last batch of each epoch has 2 rows
            seed=11,
            validation_data=(val_x, val_y),
            metrics={"spread": lambda truth, preds: float(np.std(preds - truth.mean()))},
            lr_schedule=lambda epoch: 0.01 / epoch,
            on_epoch_end=lambda epoch, logs, seen=seen: seen.append(dict(logs)),
            checkpoint=tmp_path / f"run-{reuse}.ckpt",
            verbose=0,
            reuse_graph=reuse,
        )
        # what the checkpoint saved: weights, optimizer state, data order, history
        saved = network(layers)
        run = mv.load_checkpoint(tmp_path / f"run-{reuse}.ckpt", saved, mv.Adam(saved, lr=1e-2))
        arrays = {
            **{f"trained {k}": v for k, v in mv.state_dict(net).items()},
            **{f"optimizer {k}": v for k, v in mv.optimizer_state(opt).items()},
            **{f"saved {k}": v for k, v in mv.state_dict(saved).items()},
        }
        runs.append((history, seen, arrays, (run.epoch, run.history, repr(run.rng_state))))
    (history, seen, arrays, run), (our_history, our_seen, our_arrays, our_run) = runs
    assert our_history == history and our_seen == seen and our_run == run
    assert our_arrays.keys() == arrays.keys()
    for name in arrays:
        np.testing.assert_array_equal(our_arrays[name], arrays[name], strict=True)
    [recorded] = recorded_steps
    assert recorded.counts == {"recorded": 2, "replayed": 6 * 5 - 2, "ordinary": 0}


@pytest.mark.parametrize("dense", [True, False])
@pytest.mark.parametrize(
    ("layers", "loss", "labels"),
    [
        (tanh_net, mv.MSELoss, targets),
        (every_activation, mv.CrossEntropyLossWithLogits, classes),
        (sigmoid_net, mv.BCELoss, probabilities),
    ],
)
def test_without_an_optimizer_the_step_leaves_the_gradients_of_a_seeded_pass(
    dense, layers, loss, labels
):
    """A data-parallel worker's step: the pass seeded with the shard's share of the batch (3/7,
    which no power of two stands for), the gradients left for the caller to read and reset."""
    seed = 3 / 7
    rng = np.random.default_rng(4)
    replayed, plain = (mv.NeuralNetwork(layers()) for _ in range(2))
    for net in (replayed, plain):
        mv.seed_weights(net, 2)
    recorded = RecordedStep(replayed, None, loss, dense=dense)
    for _ in range(4):
        x, y = rng.normal(size=(ROWS, IN)), labels(rng)
        batch_loss, _, apply = recorded.compute(x, y, grad=seed)
        apply()
        want = loss(mv.to_matrix(y), plain.forward(mv.to_matrix(x)))
        mv.backward(want, seed)
        assert np.float64(batch_loss.val).view(np.uint64) == np.float64(want.val).view(np.uint64)
        for mine, theirs in zip(replayed.layers, plain.layers, strict=True):
            if isinstance(mine, mv.Linear):
                for a, b in ((mine.W, theirs.W), (mine.b, theirs.b)):
                    got = mv.to_numpy(a, grad=True).view(np.uint64)
                    np.testing.assert_array_equal(got, mv.to_numpy(b, grad=True).view(np.uint64))
                    assert np.any(mv.to_numpy(a, grad=True) != 0)
                    a.resetGradAndParents()
                    b.resetGradAndParents()
    assert recorded.counts["replayed"] == 3
