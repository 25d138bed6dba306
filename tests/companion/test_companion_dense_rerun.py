"""The recorded step re-run as dense loops against the ordinary step (forward, loss,
morvane.backward, optimize, resetGrad on a freshly recorded graph), to the bit: random networks of
every layer kind, batch sizes from 1, several steps, every loss and optimizer, inputs with NaN,
infinities and -0.0, on every instruction set the processor has.

Every bit is compared, -0.0 against +0.0 included, except which NaN a NaN is: where two NaNs
meet, the processor passes on the first operand's, and which operand comes first is the
compiler's choice for a commutative operation (it swaps them in the ordinary step's own code), so
a NaN's sign is not something the ordinary step itself fixes."""

import struct

import morvane as mv
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from morvane import _native
from morvane.recorded_step import RecordedStep

ACTIVATIONS = {
    "relu": lambda a: mv.ReLU(),
    "leaky": lambda a: mv.LeakyReLU(a),
    "sigmoid": lambda a: mv.Sigmoid(),
    "tanh": lambda a: mv.Tanh(),
    "silu": lambda a: mv.SiLU(),
    "elu": lambda a: mv.ELU(a),
}
LOSSES = {
    "mse": mv.MSELoss,
    "mae": mv.MAELoss,
    "bce": mv.BCELoss,
    "ce": mv.CrossEntropyLoss,
    "logits": mv.CrossEntropyLossWithLogits,
}
CLASS_LABELS = {"ce", "logits"}
OPTIMIZERS = {
    "gd": lambda n: mv.GradientDescentOptimizer(0.05, n),
    "sgd": lambda n: mv.SGDOptimizer(0.05, n, momentum=0.9, weight_decay=0.01),
    "adam": lambda n: mv.Adam(n, lr=1e-2),
    "adamw": lambda n: mv.AdamW(n, lr=1e-2),
    "rmsprop": lambda n: mv.RMSprop(n, lr=1e-2),
}
SPECIALS = [np.nan, np.inf, -np.inf, -0.0, 0.0, 1e300]
PATHS = [p for p in ("portable", "avx2") if _native.RecordedNetwork.use_kernels(p)]
_native.RecordedNetwork.use_kernels("best")


@pytest.fixture(params=PATHS)
def kernels(request):
    assert _native.RecordedNetwork.use_kernels(request.param)
    yield request.param
    _native.RecordedNetwork.use_kernels("best")


@st.composite
def networks(draw):
    """(width of the inputs, layer makers): Linear layers and activations in any order, with at
    least one Linear."""
    width = first = draw(st.integers(1, 6))
    layers = []
    for _ in range(draw(st.integers(1, 5))):
        if draw(st.booleans()) or not layers:
            out = draw(st.integers(1, 7))
            layers.append(lambda i=width, o=out: mv.Linear(i, o))
            width = out
        else:
            kind = draw(st.sampled_from(sorted(ACTIVATIONS)))
            alpha = draw(st.sampled_from([0.1, 0.7, -0.3]))
            layers.append(lambda k=kind, a=alpha: ACTIVATIONS[k](a))
    if not any(isinstance(make(), mv.Linear) for make in layers):
        layers.insert(0, lambda i=first: mv.Linear(i, i))
    return first, lambda: [make() for make in layers]


def make_network(layers, seed):
    net = mv.NeuralNetwork(layers())
    mv.seed_weights(net, seed=seed)
    return net


def batch(rng, rows, width, outputs, loss, specials):
    x = rng.normal(size=(rows, width)) * 2
    for _ in range(specials):
        x[rng.integers(rows), rng.integers(width)] = SPECIALS[rng.integers(len(SPECIALS))]
    if loss in CLASS_LABELS:
        y = rng.integers(0, outputs, size=(rows, 1)).astype(float)
    elif loss == "bce":
        y = rng.uniform(size=(rows, outputs))
    else:
        y = rng.normal(size=(rows, outputs))
    return x, y


def bits(value):
    return struct.pack("<d", np.nan if np.isnan(value) else value)


def weights(net):
    return {
        name: np.where(np.isnan(array), np.nan, array).tobytes()
        for name, array in mv.state_dict(net).items()
    }


def run_both(first, layers, loss, optimizer, rows, steps, specials, seed):
    rng = np.random.default_rng(seed)
    outputs = mv.NeuralNetwork(layers()).forward(mv.to_matrix(np.zeros((1, first)))).cols
    data = [batch(rng, rows, first, outputs, loss, specials) for _ in range(steps)]

    net = make_network(layers, seed)
    opt = OPTIMIZERS[optimizer](net)
    ordinary = []
    for x, y in data:
        value = LOSSES[loss](mv.to_matrix(y), net.forward(mv.to_matrix(x)))
        ordinary.append(bits(value.val))
        mv.backward(value)
        opt.optimize()
        opt.resetGrad()

    ours_net = make_network(layers, seed)
    recorded = RecordedStep(ours_net, OPTIMIZERS[optimizer](ours_net), LOSSES[loss])
    ours, dense = [], False
    for x, y in data:
        ours.append(bits(recorded.step(x, y)))
        dense = dense or any(graph.dense for graph in recorded._graphs.values())
    return (ordinary, weights(net)), (ours, weights(ours_net)), recorded, dense


@settings(
    max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(
    network=networks(),
    loss=st.sampled_from(sorted(LOSSES)),
    optimizer=st.sampled_from(sorted(OPTIMIZERS)),
    rows=st.one_of(st.integers(1, 6), st.integers(15, 19)),
    steps=st.integers(2, 4),
    specials=st.sampled_from([0, 0, 1, 3]),
    seed=st.integers(0, 2**16),
)
def test_a_dense_re_run_is_the_ordinary_step_to_the_bit(
    kernels, network, loss, optimizer, rows, steps, specials, seed
):
    first, layers = network
    ordinary, ours, _, _ = run_both(first, layers, loss, optimizer, rows, steps, specials, seed)
    assert ours == ordinary


@pytest.mark.parametrize("loss", ["mse", "mae", "bce", "logits"])
def test_the_usual_losses_are_re_run_dense(kernels, loss):
    def layers():
        return [mv.Linear(5, 9), mv.Tanh(), mv.Linear(9, 9), mv.Linear(9, 4), mv.Sigmoid()]

    ordinary, ours, recorded, dense = run_both(5, layers, loss, "adam", 7, 6, 0, seed=4)
    assert ours == ordinary
    assert dense and recorded.counts == {"recorded": 1, "replayed": 5, "ordinary": 0}


def test_a_shared_layer_is_re_run_node_by_node():
    # The same Linear twice: its weights receive the two uses' contributions interleaved.
    def layers():
        shared = mv.Linear(4, 4)
        return [shared, mv.Tanh(), shared]

    ordinary, ours, recorded, dense = run_both(4, layers, "mse", "sgd", 3, 4, 0, seed=2)
    assert ours == ordinary
    assert not dense and recorded.counts["replayed"] == 3


def scatter(layer, how):
    """Replaces slots of a Linear layer with fresh nodes, so that its columns are no longer runs of
    consecutive nodes: every third row of a few columns, or every slot in row order."""
    if how == "columns":
        for j in (0, 5, layer.W.cols - 1):
            for i in range(0, layer.W.rows, 3):
                layer.W[i, j] = mv.Var(0.0)
    elif how == "everything":
        for i in range(layer.W.rows):
            for j in range(layer.W.cols):
                layer.W[i, j] = mv.Var(0.0)
        for j in range(layer.b.cols):
            layer.b[0, j] = mv.Var(0.0)


@pytest.mark.parametrize("rows", [2, 5, 19])
@pytest.mark.parametrize("optimizer", sorted(OPTIMIZERS))
@pytest.mark.parametrize("how", ["none", "columns", "everything"])
def test_wide_layers_with_parameters_in_place_or_scattered(kernels, how, optimizer, rows):
    # Wide enough for every block of the loops; the columns whose nodes are consecutive are read
    # and written in place, the others through arrays of their own, in one layer.
    def layers():
        # The pool hands out freed slots first; taking them all leaves fresh ones, in order.
        filler = mv.Matrix(1000, 1000)  # noqa: F841
        first, second = mv.Linear(37, 19), mv.Linear(19, 6)
        scatter(first, how)
        scatter(second, "everything" if how == "columns" else how)
        return [first, mv.Tanh(), second]

    ordinary, ours, recorded, dense = run_both(37, layers, "mse", optimizer, rows, 4, 0, seed=7)
    assert ours == ordinary
    assert dense and recorded.counts["replayed"] == 3


@pytest.mark.parametrize("base", ["gd", "adam"])
@pytest.mark.parametrize("method", ["optimize", "resetGrad"])
def test_optimizer_methods_written_in_python_are_the_ones_called(monkeypatch, base, method):
    # The dense re-run steps and resets parameters itself only where the optimizer's own methods
    # are the native ones; a subclass's Python method runs at every step, and the steps stay the
    # ordinary ones.
    native = type(OPTIMIZERS[base](mv.NeuralNetwork([])))
    calls = []

    def counted(self):
        calls.append(method)
        getattr(native, method)(self)

    subclass = type("Counted", (native,), {method: counted})
    arguments = {"gd": ((0.05,), {}), "adam": ((), {"lr": 1e-2})}[base]
    monkeypatch.setitem(OPTIMIZERS, "counted", lambda n: subclass(*arguments[0], n, **arguments[1]))
    layers = lambda: [mv.Linear(5, 4), mv.Tanh(), mv.Linear(4, 2)]  # noqa: E731
    ordinary, ours, recorded, dense = run_both(5, layers, "mse", "counted", 6, 4, 0, seed=3)
    assert dense and recorded.counts["replayed"] == 3
    assert ours == ordinary
    assert len(calls) == 8  # four steps each way
