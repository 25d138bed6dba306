"""A Linear layer listed twice is one set of parameters, as a module used twice is in PyTorch: each
optimizer steps it once per optimize() with the gradient summed over both uses, keeps one set of
state for it, and checkpoints and data-parallel steps carry that one set.

The expected steps come from a numpy forward and backward pass of the network and the textbook
update rules, not from the module."""

import morvane as mv
import numpy as np
import pytest
from morvane import _native
from optimizer_rules import adam_model, rmsprop_model

RNG = np.random.default_rng(23)
X = RNG.normal(size=(6, 3))
Y = RNG.normal(size=(6, 3))
W0 = RNG.normal(size=(3, 3)) * 0.8  # in Linear.W's (in_dim, out_dim) layout
B0 = RNG.normal(size=3) * 0.3


def shared_net():
    """[lin, ReLU, lin] with lin holding W0 and B0."""
    lin = mv.Linear(3, 3)
    _native.set_matrix_values(lin.W, W0)
    _native.set_matrix_values(lin.b, B0.reshape(1, -1))
    return mv.NeuralNetwork([lin, mv.ReLU(), lin])


def numpy_gradients(params, x=X, y=Y):
    """MSE's gradient for W and b of [lin, ReLU, lin]: the sum of the gradients of both uses."""
    w, b = params["W"], params["b"]
    h = x @ w + b
    a = np.maximum(h, 0.0)
    out = a @ w + b
    d_out = 2.0 * (out - y) / out.size
    d_h = (d_out @ w.T) * (h > 0.0)
    return {"W": a.T @ d_out + x.T @ d_h, "b": d_out.sum(axis=0) + d_h.sum(axis=0)}


def sgd_rule(lr, momentum=0.0, weight_decay=0.0):
    velocity = {}

    def update(params, grads):
        for key, p in params.items():
            g = grads[key] + (weight_decay * p if key == "W" else 0.0)  # biases are not decayed
            if momentum:
                velocity[key] = momentum * velocity.get(key, 0.0) + g
                g = velocity[key]
            p -= lr * g

    return update


def adam_rule(lr, **settings):
    update = adam_model(**settings)
    return lambda params, grads: update(params, grads, lr)


def rmsprop_rule(lr, **settings):
    update = rmsprop_model(**settings)
    return lambda params, grads: update(params, grads, lr)


# name: (the optimizer for a network, the numpy rule, the buffers its state keeps per parameter)
OPTIMIZERS = {
    "gradient descent": (
        lambda net: mv.GradientDescentOptimizer(0.1, net),
        lambda: sgd_rule(0.1),
        [],
    ),
    "sgd": (lambda net: mv.SGDOptimizer(0.1, net), lambda: sgd_rule(0.1), []),
    "sgd momentum": (
        lambda net: mv.SGDOptimizer(0.1, net, momentum=0.9),
        lambda: sgd_rule(0.1, momentum=0.9),
        ["momentum_buffer"],
    ),
    "sgd weight decay": (
        lambda net: mv.SGDOptimizer(0.1, net, weight_decay=0.3),
        lambda: sgd_rule(0.1, weight_decay=0.3),
        [],
    ),
    "sgd momentum and weight decay": (
        lambda net: mv.SGDOptimizer(0.1, net, momentum=0.9, weight_decay=0.3),
        lambda: sgd_rule(0.1, momentum=0.9, weight_decay=0.3),
        ["momentum_buffer"],
    ),
    "adam": (lambda net: mv.Adam(net, lr=0.01), lambda: adam_rule(0.01), ["exp_avg", "exp_avg_sq"]),
    "adam weight decay": (
        lambda net: mv.Adam(net, lr=0.01, weight_decay=0.2),
        lambda: adam_rule(0.01, weight_decay=0.2),
        ["exp_avg", "exp_avg_sq"],
    ),
    "adamw": (
        lambda net: mv.AdamW(net, lr=0.01, weight_decay=0.2),
        lambda: adam_rule(0.01, weight_decay=0.2, decoupled=True),
        ["exp_avg", "exp_avg_sq"],
    ),
    "rmsprop": (lambda net: mv.RMSprop(net, lr=0.01), lambda: rmsprop_rule(0.01), ["square_avg"]),
    "rmsprop momentum and weight decay": (
        lambda net: mv.RMSprop(net, lr=0.01, weight_decay=0.2, momentum=0.9),
        lambda: rmsprop_rule(0.01, weight_decay=0.2, momentum=0.9),
        ["square_avg", "momentum_buffer"],
    ),
}
WITH_STATE = {name: entry for name, entry in OPTIMIZERS.items() if entry[2]}


def params_of(lin):
    return {"W": mv.to_numpy(lin.W), "b": mv.to_numpy(lin.b).reshape(-1)}


@pytest.mark.parametrize(("make", "rule", "_"), OPTIMIZERS.values(), ids=OPTIMIZERS)
def test_a_shared_layer_takes_one_step_with_its_summed_gradient(make, rule, _):
    net = shared_net()
    lin = net.layers[0]
    opt = make(net)
    update = rule()
    expected = {"W": W0.copy(), "b": B0.copy()}
    for _step in range(3):  # momentum and moments carry from step to step
        mv.backward(mv.MSELoss(mv.to_matrix(Y), net.forward(mv.to_matrix(X))))
        np.testing.assert_allclose(params_of(lin)["W"], expected["W"], rtol=1e-12)
        grads = {"W": mv.to_numpy(lin.W, grad=True), "b": mv.to_numpy(lin.b, grad=True)[0]}
        np.testing.assert_allclose(grads["W"], numpy_gradients(expected)["W"], rtol=1e-11)
        update(expected, numpy_gradients(expected))
        opt.optimize()
        opt.resetGrad()
        got = params_of(lin)
        np.testing.assert_allclose(got["W"], expected["W"], rtol=1e-10, atol=1e-14)
        np.testing.assert_allclose(got["b"], expected["b"], rtol=1e-10, atol=1e-14)


def buffer_keys(positions, buffers):
    return {f"{p}.{param}.{b}" for p in positions for param in ("weight", "bias") for b in buffers}


@pytest.mark.parametrize(("make", "_", "buffers"), WITH_STATE.values(), ids=WITH_STATE)
def test_a_shared_layer_keeps_one_set_of_state_under_its_first_position(make, _, buffers):
    lin = mv.Linear(3, 3)
    net = mv.NeuralNetwork([lin, mv.Tanh(), lin, mv.ReLU(), mv.Linear(3, 3), mv.Tanh(), lin])
    opt = make(net)
    expected = buffer_keys([0, 4], buffers)
    assert set(mv.optimizer_state(opt)) - {"step"} == expected  # before the first step too
    mv.backward(mv.MSELoss(mv.to_matrix(Y), net.forward(mv.to_matrix(X))))
    opt.optimize()
    state = mv.optimizer_state(opt)
    assert set(state) - {"step"} == expected
    # The state goes into a fresh optimizer of the same network; a set for a later position of
    # the shared layer does not.
    fresh = make(net)
    mv.load_optimizer_state(fresh, state)
    assert all(np.array_equal(mv.optimizer_state(fresh)[k], v) for k, v in state.items())
    again = {f"2.{key[2:]}": value for key, value in state.items() if key.startswith("0.")}
    with pytest.raises(ValueError, match=r"unexpected 2\.weight\."):
        mv.load_optimizer_state(make(net), state | again)


# Checkpoints -------------------------------------------------------------------------------------

CHECKPOINTED = ["sgd momentum and weight decay", "adam weight decay", "adamw"]
CHECKPOINTED += ["rmsprop momentum and weight decay"]


def checkpointed_run(make, epochs, path, seed=0, **options):
    lin = mv.Linear(3, 3)
    net = mv.NeuralNetwork([lin, mv.Tanh(), lin, mv.Linear(3, 1)])
    mv.seed_weights(net, seed)
    mv.fit(
        net, make(net), X, Y[:, 0], mv.MSELoss, epochs=epochs, batch_size=4, seed=3, verbose=0,
        checkpoint=path, **options,
    )  # fmt: skip
    return net


def saved_tensors(path):
    from safetensors.numpy import load_file

    return load_file(path)


@pytest.mark.parametrize("name", CHECKPOINTED)
def test_a_resumed_run_of_a_shared_layer_ends_where_the_run_left_alone_ends(tmp_path, name):
    pytest.importorskip("safetensors")
    make, _, buffers = OPTIMIZERS[name]
    whole = checkpointed_run(make, 6, tmp_path / "whole.safetensors")
    checkpointed_run(make, 3, tmp_path / "part.safetensors")
    held = {k for k in saved_tensors(tmp_path / "part.safetensors") if k.startswith("optimizer.")}
    assert held == {"optimizer." + key for key in buffer_keys([0, 3], buffers)}
    resumed = checkpointed_run(make, 6, tmp_path / "part.safetensors", seed=9, resume=True)
    after = {k: v.tobytes() for k, v in mv.state_dict(resumed).items()}
    assert after == {k: v.tobytes() for k, v in mv.state_dict(whole).items()}


def test_a_checkpoint_with_a_set_at_each_position_loads_the_first(tmp_path):
    """Written while a shared layer was stepped once per position: the first position's set is the
    one the rule keeps; the later one, made from a half-stepped value, is left out."""
    safetensors_numpy = pytest.importorskip("safetensors.numpy")
    from safetensors import safe_open

    path = tmp_path / "old.safetensors"
    net = shared_net()
    opt = mv.Adam(net, lr=0.01, weight_decay=0.2)
    mv.backward(mv.MSELoss(mv.to_matrix(Y), net.forward(mv.to_matrix(X))))
    opt.optimize()
    mv.save_checkpoint(path, net, opt, mv.RunState(epoch=1, history={"loss": [0.5]}))
    first = mv.optimizer_state(opt)
    with safe_open(path, framework="np") as f:
        metadata = f.metadata()
    tensors = saved_tensors(path)
    later = {k.replace(".0.", ".2.", 1): v + 1.0 for k, v in tensors.items() if ".0." in k}
    path.write_bytes(safetensors_numpy.save(tensors | later, metadata=metadata))

    into = shared_net()
    into_opt = mv.Adam(into, lr=0.01, weight_decay=0.2)
    assert mv.load_checkpoint(path, into, into_opt).epoch == 1
    loaded = mv.optimizer_state(into_opt)
    assert loaded.keys() == first.keys()
    assert all(np.array_equal(loaded[k], v) for k, v in first.items())
    assert mv.to_numpy(into.layers[0].W).tobytes() == mv.to_numpy(net.layers[0].W).tobytes()


# Data-parallel steps, without Ray: the worker's side and the driver's step ---------------------


@pytest.mark.parametrize("name", ["sgd momentum and weight decay", "adam", "rmsprop"])
def test_data_parallel_replicas_send_and_apply_one_gradient_for_a_shared_layer(name):
    pytest.importorskip("ray")
    from morvane.distributed.data_parallel import Replica, _apply
    from morvane.loss_description import describe_loss
    from morvane.optimizers import describe_optimizer

    make, rule, _ = OPTIMIZERS[name]
    driver = shared_net()
    driver_opt = make(driver)
    description = (mv.describe_network(driver), describe_optimizer(driver_opt))
    replicas = [Replica() for _ in range(2)]
    for replica in replicas:
        replica.load(*description, describe_loss(mv.MSELoss), X, Y, reuse_graph=True)
    shards = np.array_split(np.arange(len(X)), 2)
    update = rule()
    expected = {"W": W0.copy(), "b": B0.copy()}
    sent = None
    for _step in range(2):
        results = [
            r.step(sent, rows, len(X), False) for r, rows in zip(replicas, shards, strict=True)
        ]
        assert [len(result.gradients) for result in results] == [2, 2]  # W and b, once
        summed = [a + b for a, b in zip(*(r.gradients for r in results), strict=True)]
        want = numpy_gradients(expected)
        np.testing.assert_allclose(summed[0], want["W"], rtol=1e-11)
        np.testing.assert_allclose(summed[1].reshape(-1), want["b"], rtol=1e-11)
        update(expected, want)
        sent = (summed, mv.learning_rate(driver_opt))
        _apply(driver, driver_opt, sent)
        got = params_of(driver.layers[0])
        np.testing.assert_allclose(got["W"], expected["W"], rtol=1e-10, atol=1e-14)
        np.testing.assert_allclose(got["b"], expected["b"], rtol=1e-10, atol=1e-14)
    # The replicas take the driver's step at the start of their next call, to the bit.
    for replica in replicas:
        replica.step(sent, np.arange(0), len(X), False)
        assert mv.state_dict(replica.network).keys() == mv.state_dict(driver).keys()
        for key, value in mv.state_dict(replica.network).items():
            assert value.tobytes() == mv.state_dict(driver)[key].tobytes()
