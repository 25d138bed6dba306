"""Layers of one's own: a CustomLayer subclass runs wherever a module's layer runs, checked
against numpy and finite differences, the textbook optimizer rules, and files read back."""

import gc
import threading
import weakref

import _morvane
import morvane as mv
import numpy as np
import pytest
from morvane import _native
from morvane._layers import parameters
from morvane.recorded_step import RecordedStep
from optimizer_rules import adam_model, rmsprop_model
from own_layers import Affine, LayerNorm, Residual

RNG = np.random.default_rng(7)
X = RNG.normal(size=(5, 3))
Y = RNG.normal(size=(5, 2))


def numpy_net(params, x):
    """[Affine(3, 4), Tanh, LayerNorm(4), Linear(4, 2)] from a state dict, in numpy."""
    h = np.tanh(x @ params["0.W"] + params["0.b"])
    mean = h.mean(axis=1, keepdims=True)
    centred = h - mean
    h = centred / np.sqrt((centred**2).mean(axis=1, keepdims=True) + 1e-5)
    h = h * params["2.gain"] + params["2.shift"]
    return h @ params["3.weight"].T + params["3.bias"]


def make_net(seed=1):
    net = mv.NeuralNetwork([Affine(3, 4, seed=seed), mv.Tanh(), LayerNorm(4), mv.Linear(4, 2)])
    state = mv.state_dict(net)
    rng = np.random.default_rng(seed)
    # Gain and shift away from 1 and 0, so that their gradients are not special.
    state["2.gain"] = rng.uniform(0.5, 1.5, size=(1, 4))
    state["2.shift"] = rng.normal(size=(1, 4))
    mv.load_state_dict(net, state)
    return net


def grads_by_key(net):
    return {
        f"{p.position}.{p.name}": _native.matrix_to_array(p.matrix, grad=True)
        for p in parameters(net)
    }


def mse(params, x, y):
    return ((numpy_net(params, x) - y) ** 2).mean()


def test_forward_and_every_gradient_match_numpy_and_finite_differences():
    net = make_net()
    params = mv.state_dict(net)
    assert {k: v.shape for k, v in params.items()} == {
        "0.W": (3, 4), "0.b": (1, 4), "2.gain": (1, 4), "2.shift": (1, 4),
        "3.weight": (2, 4), "3.bias": (2,),
    }  # fmt: skip
    out = net.forward(mv.to_matrix(X))
    np.testing.assert_allclose(mv.to_numpy(out), numpy_net(params, X), rtol=1e-12, atol=1e-12)
    mv.backward(mv.MSELoss(mv.to_matrix(Y), out))
    grads = grads_by_key(net)
    h = 1e-6
    for position, name in [(0, "W"), (0, "b"), (2, "gain"), (2, "shift")]:
        key = f"{position}.{name}"
        numeric = np.zeros_like(params[key])
        for index in np.ndindex(params[key].shape):
            up, down = dict(params), dict(params)
            up[key], down[key] = params[key].copy(), params[key].copy()
            up[key][index] += h
            down[key][index] -= h
            numeric[index] = (mse(up, X, Y) - mse(down, X, Y)) / (2 * h)
        np.testing.assert_allclose(grads[key], numeric, rtol=1e-6, atol=1e-8)


def test_gradcheck_through_a_layer_norm():
    layer = LayerNorm(3)

    def f(a, b, c):
        m = mv.Matrix(1, 3)
        m[0, 0], m[0, 1], m[0, 2] = a, b, c
        out = layer.forward(m)
        return out[0, 0] * 0.3 + out[0, 1] * out[0, 2]

    assert mv.gradcheck(f, [0.4, -1.1, 2.0])


def sgd_model(momentum=0.0, weight_decay=0.0, linear_biases=()):
    buf = {}

    def update(params, grads, lr):
        for key, p in params.items():
            decay = 0.0 if key in linear_biases else weight_decay
            g = grads[key] + decay * p
            if momentum:
                buf[key] = momentum * buf.get(key, 0.0) + g
                g = buf[key]
            p -= lr * g

    return update


OPTIMIZERS = {
    "GradientDescent": (lambda net: mv.GradientDescentOptimizer(0.05, net), sgd_model()),
    "SGD momentum decay": (
        lambda net: mv.SGDOptimizer(0.05, net, momentum=0.9, weight_decay=0.1),
        sgd_model(0.9, 0.1, linear_biases=("3.bias",)),
    ),
    "Adam": (lambda net: mv.Adam(net, lr=0.05, weight_decay=0.1), adam_model(weight_decay=0.1)),
    "AdamW": (
        lambda net: mv.AdamW(net, lr=0.05, weight_decay=0.1),
        adam_model(weight_decay=0.1, decoupled=True),
    ),
    "RMSprop momentum": (
        lambda net: mv.RMSprop(net, lr=0.01, momentum=0.5, weight_decay=0.1),
        rmsprop_model(weight_decay=0.1, momentum=0.5),
    ),
}


def stored(net):
    return {f"{p.position}.{p.name}": mv.to_numpy(p.matrix) for p in parameters(net)}


@pytest.mark.parametrize("name", list(OPTIMIZERS))
def test_every_optimizer_steps_the_layers_parameters_by_its_textbook_rule(name):
    make_optimizer, rule = OPTIMIZERS[name]
    net = make_net()
    optimizer = make_optimizer(net)
    model = stored(net)
    before = {k: v.copy() for k, v in model.items()}
    for _ in range(3):
        mv.backward(mv.MSELoss(mv.to_matrix(Y), net.forward(mv.to_matrix(X))))
        grads = grads_by_key(net)
        optimizer.optimize()
        optimizer.resetGrad()
        rule(model, grads, 0.05 if "RMS" not in name else 0.01)
    got = stored(net)
    for key in ("0.W", "0.b", "2.gain", "2.shift"):
        assert not np.allclose(got[key], before[key])
        np.testing.assert_allclose(got[key], model[key], rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("name", ["Adam", "RMSprop momentum", "SGD momentum decay"])
def test_optimizer_state_of_the_layer_resumes_to_the_bit(name):
    make_optimizer, _ = OPTIMIZERS[name]

    def step(net, optimizer):
        mv.backward(mv.MSELoss(mv.to_matrix(Y), net.forward(mv.to_matrix(X))))
        optimizer.optimize()
        optimizer.resetGrad()

    net = make_net()
    optimizer = make_optimizer(net)
    step(net, optimizer)
    state = mv.optimizer_state(optimizer)
    assert state[next(k for k in state if k.startswith("2.gain."))].shape == (1, 4)
    assert any(k.startswith("0.W.") for k in state)
    twin = make_net(seed=5)
    mv.load_state_dict(twin, mv.state_dict(net))
    twin_optimizer = make_optimizer(twin)
    mv.load_optimizer_state(twin_optimizer, state)
    step(net, optimizer)
    step(twin, twin_optimizer)
    for key, array in mv.state_dict(net).items():
        assert array.tobytes() == mv.state_dict(twin)[key].tobytes(), key


def test_state_dict_and_safetensors_round_trip_bit_identical(tmp_path):
    pytest.importorskip("safetensors")
    net = make_net()
    path = tmp_path / "net.safetensors"
    mv.save_safetensors(net, path)
    other = make_net(seed=9)
    assert mv.state_dict(other)["0.W"].tobytes() != mv.state_dict(net)["0.W"].tobytes()
    mv.load_safetensors(other, path)
    for key, array in mv.state_dict(net).items():
        assert array.tobytes() == mv.state_dict(other)[key].tobytes(), key
    with pytest.raises(ValueError, match=r"^layer 0: a CustomLayer \(own_layers:Affine\) is not "):
        mv.network_from_safetensors(path)


def test_a_description_rebuilds_an_importable_class_with_its_arguments():
    net = mv.NeuralNetwork([Affine(3, 4, seed=3), mv.ReLU(), Residual(4, 6), mv.Linear(4, 2)])
    copy = mv.clone(net)
    assert type(copy.layers[0]) is Affine and copy.layers[0].made_with == ((3, 4), {"seed": 3})
    assert copy.layers[2] is not net.layers[2]
    x = mv.to_matrix(X)
    assert mv.to_numpy(copy.forward(x)).tobytes() == mv.to_numpy(net.forward(x)).tobytes()

    class Local(Affine):
        pass

    with pytest.raises(ValueError, match="defined inside a function"):
        from morvane.custom_layer import require_importable_elsewhere

        require_importable_elsewhere(Local(3, 4))
    description = mv.describe_network(mv.NeuralNetwork([Local(3, 4)]))
    with pytest.raises(ValueError, match=r"^cannot rebuild the layer class .*Local"):
        mv.network_from_description(description)
    description["layers"][0]["class"] = "os:system"
    with pytest.raises(ValueError, match=r"^os:system is not a CustomLayer subclass$"):
        mv.network_from_description(description)


def test_predict_equals_the_recorded_forward_and_no_grad_to_the_bit():
    net = make_net()
    many = RNG.normal(size=(9, 3))
    want = mv.to_numpy(net.forward(mv.to_matrix(many)))
    assert mv.predict(net, many, batch_size=4).tobytes() == want.tobytes()
    with mv.no_grad():
        assert mv.to_numpy(net.forward(mv.to_matrix(many))).tobytes() == want.tobytes()
    assert _native.recording()


@pytest.mark.parametrize("dense", [True, False])
def test_the_recorded_step_takes_the_ordinary_step_to_the_bit(dense):
    # A layer's forward may draw a mask or branch on values: its graph cannot be re-run.
    nets = [make_net(), make_net()]
    mv.load_state_dict(nets[1], mv.state_dict(nets[0]))
    optimizers = [mv.Adam(n, lr=0.01) for n in nets]
    recorded = RecordedStep(nets[0], optimizers[0], mv.MSELoss, dense=dense)
    for k in range(3):
        x, y = X + k, Y - k
        recorded.step(x, y)
        mv.backward(mv.MSELoss(mv.to_matrix(y), nets[1].forward(mv.to_matrix(x))))
        optimizers[1].optimize()
        optimizers[1].resetGrad()
    assert recorded.counts == {"recorded": 0, "replayed": 0, "ordinary": 3}
    for key, array in mv.state_dict(nets[0]).items():
        assert array.tobytes() == mv.state_dict(nets[1])[key].tobytes(), key


def test_fit_trains_a_network_of_custom_layers():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(64, 3))
    y = np.sin(x @ np.array([[1.0], [-2.0], [0.5]]))
    net = mv.NeuralNetwork([Affine(3, 4), mv.Tanh(), Residual(4, 8), mv.Linear(4, 1)])
    mv.seed_weights(net, seed=0)  # the custom layers draw theirs from their own seeds
    history = mv.fit(net, mv.Adam(net, lr=0.01), x, y, mv.MSELoss, epochs=15, batch_size=16,
                     seed=0, verbose=0)  # fmt: skip
    assert history["loss"][-1] < 0.5 * history["loss"][0]


def test_summary_and_draw_network_show_the_layer_and_its_parameters():
    net = make_net()
    assert "(N, ?)" in str(mv.summary(net))  # the custom first layer may take any width
    text = str(mv.summary(net, input_width=3))
    assert "Affine()" in text and "LayerNorm()" in text
    rows = mv.summary(net, input_width=3).layers
    assert [(r.parameters, r.output_width) for r in rows] == [(16, 4), (0, 4), (8, 4), (10, 2)]
    svg = mv.draw_network(net, mv.to_matrix(X[:2]))._repr_svg_()
    assert "0.W[3, 4], 0.b[1, 4]" in svg and "2.gain[1, 4], 2.shift[1, 4]" in svg
    assert "3.weight[2, 4], 3.bias[2]" in svg


def test_subclassing_the_module_base_names_the_class_to_use():
    with pytest.raises(TypeError, match=r"subclass mv\.CustomLayer") as refused:

        class Mine(mv.Layer):
            def forward(self, x):
                return x

    assert "\n" not in str(refused.value)
    with pytest.raises(TypeError, match=r"subclass mv\.CustomLayer"):
        mv.Layer()
    assert isinstance(mv.Linear(1, 1), mv.Layer) and isinstance(Affine(1, 1), mv.Layer)
    assert issubclass(mv.ReLU, mv.Layer) and not issubclass(mv.Matrix, mv.Layer)
    assert "__init_subclass__" not in vars(_morvane.Layer)  # the module's class is untouched


class Doubler(mv.CustomLayer):
    def forward(self, x):
        return x * 2.0


def test_misuses_are_refused_in_one_line():
    class NoForward(mv.CustomLayer):
        pass

    class Wrong(mv.CustomLayer):
        def forward(self, x):
            return 3.0

    with pytest.raises(TypeError, match=r"^NoForward must define forward"):
        NoForward()
    with pytest.raises(TypeError, match=r"^Wrong\(\)\.forward must return a Matrix, not float$"):
        mv.NeuralNetwork([Wrong()]).forward(mv.to_matrix(X))
    layer = Doubler()
    layer.register_parameter("w", mv.to_matrix(np.ones((1, 2))))
    with pytest.raises(ValueError, match="already has a parameter 'w'"):
        layer.register_parameter("w", mv.to_matrix(np.ones((1, 2))))
    with pytest.raises(ValueError, match="must be an identifier"):
        layer.register_parameter("a.b", mv.to_matrix(np.ones((1, 2))))
    with pytest.raises(TypeError, match="must be a Matrix, not ndarray"):
        layer.register_parameter("v", np.ones((1, 2)))
    with pytest.raises(AttributeError, match="'w' is a parameter of Doubler"):
        layer.w = mv.to_matrix(np.zeros((1, 2)))


def test_the_network_keeps_the_python_layer_alive_and_nothing_leaks():
    layer = Doubler()
    layer.register_parameter("w", mv.to_matrix(np.ones((1, 2))))
    layer.kept = layer.w  # a view of the layer's matrix, which keeps the layer alive
    layer.me = layer
    alive = weakref.ref(layer)
    net = mv.NeuralNetwork([layer])
    del layer
    gc.collect()
    assert alive() is not None
    assert mv.to_numpy(net.forward(mv.to_matrix([[1.0, 2.0]]))).tolist() == [[2.0, 4.0]]
    # The forward runs in another thread too, taking the GIL there.
    result = []
    worker = threading.Thread(
        target=lambda n: result.append(mv.predict(n, [[3.0, 1.0]])), args=(net,)
    )
    worker.start()
    worker.join()
    del worker
    assert result[0].tolist() == [[6.0, 2.0]]
    del net
    gc.collect()
    assert alive() is None
    lone = weakref.ref(Doubler())
    gc.collect()
    assert lone() is None
