"""Adam, AdamW and RMSprop against a numpy model written from their update rules (and against
PyTorch's float64 optimizers where torch is installed), and every optimizer's state out and in."""

import gc
import weakref

import morvane as mv
import numpy as np
import pytest
from morvane import _native
from optimizer_rules import adam_model, rmsprop_model

RNG = np.random.default_rng(7)
X = RNG.normal(size=(8, 3))
Y = RNG.normal(size=(8, 2))
STEPS = 100
LR_CHANGE = 50  # the rate drops to a third from this step on


def small_net(seed=0):
    net = mv.NeuralNetwork([mv.Linear(3, 5), mv.Tanh(), mv.Linear(5, 2)])
    mv.seed_weights(net, seed)
    return net


def gradients(net):
    """Backward through MSE on (X, Y); the gradients in state_dict's keys and layout."""
    loss = mv.MSELoss(mv.to_matrix(Y), net.forward(mv.to_matrix(X)))
    mv.backward(loss)
    grads = {}
    for position, layer in enumerate(net.layers):
        if isinstance(layer, mv.Linear):
            grads[f"{position}.weight"] = _native.matrix_to_array(layer.W, grad=True).T
            grads[f"{position}.bias"] = _native.matrix_to_array(layer.b, grad=True).reshape(-1)
    return grads


def step(net, opt):
    grads = gradients(net)
    opt.optimize()
    opt.resetGrad()
    return grads


# name: (class, keyword arguments, a fresh model of it)
CASES = {
    "adam": (mv.Adam, {}, lambda: adam_model()),
    "adam-l2": (mv.Adam, {"weight_decay": 0.1, "betas": (0.8, 0.99)},
                lambda: adam_model(betas=(0.8, 0.99), weight_decay=0.1)),
    "adamw": (mv.AdamW, {}, lambda: adam_model(weight_decay=0.01, decoupled=True)),
    "adamw-no-decay": (mv.AdamW, {"weight_decay": 0.0, "eps": 1e-6},
                       lambda: adam_model(eps=1e-6, decoupled=True)),
    "adamw-strong": (mv.AdamW, {"weight_decay": 0.5},
                     lambda: adam_model(weight_decay=0.5, decoupled=True)),
    "rmsprop": (mv.RMSprop, {}, lambda: rmsprop_model()),
    "rmsprop-decay-momentum": (mv.RMSprop, {"weight_decay": 0.1, "momentum": 0.9, "alpha": 0.9},
                               lambda: rmsprop_model(alpha=0.9, weight_decay=0.1, momentum=0.9)),
}  # fmt: skip


def relative_error(got, want):
    """Largest difference in any array, relative to that array's largest value."""
    return max(np.max(np.abs(got[k] - want[k])) / np.max(np.abs(want[k])) for k in want)


@pytest.mark.parametrize("case", CASES)
def test_100_steps_follow_the_update_rule_across_a_rate_change(case):
    # The model steps its own copy of the weights with the gradients the engine computed at its
    # weights: any difference is the optimizer's, not the gradient's.
    cls, kwargs, make_model = CASES[case]
    update, net, lr = make_model(), small_net(), 0.02
    opt = cls(net, lr=lr, **kwargs)
    params = mv.state_dict(net)
    start = {k: v.copy() for k, v in params.items()}
    for t in range(STEPS):
        if t == LR_CHANGE:
            lr /= 3
            mv.set_learning_rate(opt, lr)
        update(params, step(net, opt), lr)
    error = relative_error(mv.state_dict(net), params)
    print(f"{case}: relative error after {STEPS} steps {error:.3g}")
    assert error <= 1e-12
    assert relative_error(start, params) > 0.05  # the steps did move the weights


TORCH_CASES = {
    "adam": (mv.Adam, "Adam", {"weight_decay": 0.1, "betas": (0.8, 0.99)}),
    "adamw": (mv.AdamW, "AdamW", {"weight_decay": 0.3}),
    "rmsprop": (mv.RMSprop, "RMSprop", {"weight_decay": 0.1, "momentum": 0.9, "alpha": 0.9}),
}


@pytest.mark.parametrize("case", TORCH_CASES)
def test_100_steps_agree_with_pytorch_float64(case):
    torch = pytest.importorskip("torch")
    cls, name, kwargs = TORCH_CASES[case]
    net, lr = small_net(), 0.02
    opt = cls(net, lr=lr, **kwargs)
    params = {k: torch.tensor(v, dtype=torch.float64) for k, v in mv.state_dict(net).items()}
    reference = getattr(torch.optim, name)(list(params.values()), lr=lr, **kwargs)
    for t in range(STEPS):
        if t == LR_CHANGE:
            mv.set_learning_rate(opt, lr / 3)
            for group in reference.param_groups:
                group["lr"] = lr / 3
        for key, grad in step(net, opt).items():
            params[key].grad = torch.tensor(grad, dtype=torch.float64)
        reference.step()
    error = relative_error(mv.state_dict(net), {k: v.numpy() for k, v in params.items()})
    print(f"{case}: relative error against torch.optim.{name} {error:.3g}")
    assert error <= 1e-13


OPTIMIZERS = {
    "gd": lambda net: mv.GradientDescentOptimizer(0.05, net),
    "sgd": lambda net: mv.SGDOptimizer(0.05, net, momentum=0.9, weight_decay=0.01),
    "adam": lambda net: mv.Adam(net, lr=0.01, weight_decay=0.1),
    "adamw": lambda net: mv.AdamW(net, lr=0.01),
    "rmsprop": lambda net: mv.RMSprop(net, lr=0.01, momentum=0.5),
}


@pytest.mark.parametrize("steps_before", [0, 7])
@pytest.mark.parametrize("kind", OPTIMIZERS)
def test_state_moved_to_a_fresh_optimizer_continues_bit_for_bit(kind, steps_before):
    net = small_net()
    opt = OPTIMIZERS[kind](net)
    for _ in range(steps_before):
        step(net, opt)
    state = mv.optimizer_state(opt)
    copy = mv.clone(net)
    fresh = OPTIMIZERS[kind](copy)
    mv.load_optimizer_state(fresh, state)
    for _ in range(10):
        step(net, opt)
        step(copy, fresh)
    for key, value in mv.state_dict(net).items():
        assert value.tobytes() == mv.state_dict(copy)[key].tobytes(), key
    ours, theirs = mv.optimizer_state(opt), mv.optimizer_state(fresh)
    assert ours.keys() == theirs.keys()
    assert all(np.array_equal(ours[k], theirs[k]) for k in ours)


def test_state_is_keyed_like_state_dict_and_is_zero_before_the_first_step():
    net = small_net()
    params = mv.state_dict(net)
    expected = {
        "gd": set(),
        "sgd": {f"{k}.momentum_buffer" for k in params},
        "adam": {"step"} | {f"{k}.{b}" for k in params for b in ("exp_avg", "exp_avg_sq")},
        "adamw": {"step"} | {f"{k}.{b}" for k in params for b in ("exp_avg", "exp_avg_sq")},
        "rmsprop": {f"{k}.{b}" for k in params for b in ("square_avg", "momentum_buffer")},
    }
    for kind, make in OPTIMIZERS.items():
        opt = make(net)
        state = mv.optimizer_state(opt)
        assert set(state) == expected[kind], kind
        for key, value in state.items():
            if key == "step":
                assert value == 0 and type(value) is int
            else:
                assert value.shape == params[key.rsplit(".", 1)[0]].shape
                assert value.dtype == np.float64 and not value.any()
        step(net, opt)
        after = mv.optimizer_state(opt)
        assert after.get("step", 1) == 1
    assert not mv.optimizer_state(mv.SGDOptimizer(0.1, net)), "no momentum, nothing to keep"


def test_moments_are_what_the_first_step_makes_them():
    net = small_net()
    opt = mv.Adam(net, betas=(0.5, 0.75))
    grads = step(net, opt)
    state = mv.optimizer_state(opt)
    for key, g in grads.items():
        np.testing.assert_allclose(state[f"{key}.exp_avg"], 0.5 * g, rtol=1e-15)
        np.testing.assert_allclose(state[f"{key}.exp_avg_sq"], 0.25 * g * g, rtol=1e-15)


LAST = "2.bias.exp_avg_sq"  # written last: a load that wrote as it checked would have begun
WEIGHT = "2.weight.exp_avg_sq"  # (2, 5)
# name: (the fault, put into a state that fits; the error's pattern)
FAULTS = {
    "shape": (lambda s: dict(s, **{LAST: np.zeros((2, 1))}), rf"{LAST} has shape \(2, 1\)"),
    "transposed": (lambda s: dict(s, **{WEIGHT: s[WEIGHT].T.copy()}), rf"{WEIGHT} has shape"),
    "missing": (lambda s: {k: v for k, v in s.items() if k != LAST}, rf"missing {LAST}"),
    "unexpected": (lambda s: dict(s, **{"1.weight.exp_avg": s[LAST]}), "unexpected 1.weight"),
    "dtype": (lambda s: dict(s, **{LAST: s[LAST].astype(complex)}), rf"{LAST} must hold real"),
    "ragged": (lambda s: dict(s, **{LAST: [[1.0], [1.0, 2.0]]}), rf"{LAST} is not an array"),
    "step negative": (lambda s: dict(s, step=-1), r"step must be from 0 to 2\*\*53, not -1"),
    # Beyond 2**53 the count is no longer exact as a float64; at 2**63 - 1 the next step overflowed.
    "step beyond 2**53": (lambda s: dict(s, step=2**53 + 1), r"step must be from 0 to 2\*\*53"),
    "step 2**63 - 1": (lambda s: dict(s, step=2**63 - 1), r"step must be from 0 to 2\*\*53"),
    "step 10**30": (lambda s: dict(s, step=10**30), r"from 0 to 2\*\*53, not an int of 100 bits"),
    "nan moment": (lambda s: dict(s, **{LAST: s[LAST] * np.nan}), rf"{LAST} holds NaN or infinity"),
    "infinite first moment": (
        lambda s: dict(s, **{"0.bias.exp_avg": np.full(5, -np.inf)}),
        r"0\.bias\.exp_avg holds NaN or infinity",
    ),
    # An infinite second moment makes every later step of that weight zero, silently.
    "infinite second moment": (
        lambda s: dict(s, **{WEIGHT: np.full((2, 5), np.inf)}),
        rf"{WEIGHT} holds NaN or infinity",
    ),
    "negative second moment": (
        lambda s: dict(s, **{WEIGHT: -s[WEIGHT]}),
        rf"{WEIGHT} holds a negative value",
    ),
    "step float": (lambda s: dict(s, step=3.0), "step must be an int"),
    "step bool": (lambda s: dict(s, step=True), "step must be an int"),
    "step missing": (lambda s: {k: v for k, v in s.items() if k != "step"}, "missing step"),
}


@pytest.mark.parametrize("fault", FAULTS)
def test_a_load_that_does_not_fit_changes_nothing(fault):
    net = small_net()
    opt = mv.Adam(net, lr=0.01)
    for _ in range(3):
        step(net, opt)
    before = mv.optimizer_state(opt)
    fitting = {k: (v + 1.0 if k != "step" else 9) for k, v in before.items()}
    make_bad, message = FAULTS[fault]
    with pytest.raises((ValueError, TypeError), match=message):
        mv.load_optimizer_state(opt, make_bad(fitting))
    after = mv.optimizer_state(opt)
    assert after["step"] == before["step"]
    assert all(np.array_equal(after[k], before[k]) for k in before)


def test_the_native_load_checks_sizes_before_writing():
    # Below the package's checks: a short last array must still leave every buffer as it was.
    net = small_net()
    for opt in (mv.SGDOptimizer(0.1, net, momentum=0.9), mv.Adam(net)):
        step(net, opt)
        step_count, buffers = _native.optimizer_state(opt)
        arrays = [array + 1.0 for *_, array in buffers]
        arrays[-1] = arrays[-1][:, :-1].copy()
        with pytest.raises(ValueError, match=r"\.bias\.\w+ has \d+ values, not"):
            _native.load_optimizer_state(opt, step_count, arrays)
        with pytest.raises(ValueError, match="expected"):
            _native.load_optimizer_state(opt, step_count, arrays[:-1])
        assert all(np.array_equal(a, b) for (*_, a), (*_, b) in zip(
            buffers, _native.optimizer_state(opt)[1], strict=True))  # fmt: skip


# Below the package's checks, the native loads refuse what no run of steps can leave.
NATIVE_FAULTS = {
    "adam step 2**63 - 1": (
        lambda net: mv.Adam(net),
        2**63 - 1,
        None,
        "step must be from 0 to 9007199254740992",
    ),
    "adam step beyond 2**53": (lambda net: mv.Adam(net), 2**53 + 1, None, "step must be from 0"),
    "adam nan": (lambda net: mv.Adam(net), 1, (0, np.nan), r"0\.weight\.exp_avg holds NaN"),
    "adam negative square": (
        lambda net: mv.Adam(net),
        1,
        (-1, -1.0),
        r"2\.bias\.exp_avg_sq holds a negative value",
    ),
    "rmsprop infinite square": (
        lambda net: mv.RMSprop(net, momentum=0.5),
        None,
        (0, np.inf),
        "square_avg holds NaN",
    ),
    "sgd nan velocity": (
        lambda net: mv.SGDOptimizer(0.1, net, momentum=0.9),
        None,
        (-1, np.nan),
        "holds NaN",
    ),
}


@pytest.mark.parametrize("fault", NATIVE_FAULTS)
def test_the_native_load_refuses_states_no_steps_leave(fault):
    make, step_count, poison, message = NATIVE_FAULTS[fault]
    net = small_net()
    opt = make(net)
    step(net, opt)
    steps_before, buffers = _native.optimizer_state(opt)
    arrays = [array + 1.0 for *_, array in buffers]
    if poison is not None:
        index, value = poison
        arrays[index][0, 0] = value
    with pytest.raises(ValueError, match=message):
        _native.load_optimizer_state(opt, step_count if step_count else steps_before, arrays)
    assert _native.optimizer_state(opt)[0] == steps_before
    assert all(np.array_equal(a, b) for (*_, a), (*_, b) in zip(
        buffers, _native.optimizer_state(opt)[1], strict=True))  # fmt: skip


@pytest.mark.parametrize("cls", [mv.Adam, mv.AdamW])
def test_adam_steps_up_to_its_largest_count_and_no_further(cls):
    net = small_net()
    opt = cls(net, lr=0.01)
    state = {k: (v + 0.5 if k != "step" else 2**53 - 1) for k, v in mv.optimizer_state(opt).items()}
    mv.load_optimizer_state(opt, state)
    step(net, opt)  # both bias corrections are exactly 1 this far on
    assert mv.optimizer_state(opt)["step"] == 2**53
    assert all(np.isfinite(v).all() for v in mv.state_dict(net).values())
    before, moments = mv.state_dict(net), mv.optimizer_state(opt)
    gradients(net)
    with pytest.raises(OverflowError, match="9007199254740992 steps"):
        opt.optimize()
    assert all(np.array_equal(v, mv.state_dict(net)[k]) for k, v in before.items())
    assert all(np.array_equal(v, mv.optimizer_state(opt)[k]) for k, v in moments.items())


def test_a_load_before_the_first_step_is_what_that_step_starts_from():
    # SGD made its velocities at the first step: a load before it must not be overwritten then.
    net, copy = small_net(), small_net()
    loaded = mv.SGDOptimizer(0.1, net, momentum=0.9)
    velocity = {k: np.full_like(v, 0.25) for k, v in mv.optimizer_state(loaded).items()}
    mv.load_optimizer_state(loaded, velocity)
    grads = step(net, loaded)
    for key, value in mv.state_dict(copy).items():
        want = value - 0.1 * (0.9 * 0.25 + grads[key])
        np.testing.assert_allclose(mv.state_dict(net)[key], want, rtol=1e-14)


@pytest.mark.parametrize(
    ("cls", "kwargs", "error", "message"),
    [
        (mv.Adam, {"lr": -0.1}, ValueError, r"lr must be a finite number of at least 0, not -0\.1"),
        (mv.Adam, {"lr": float("nan")}, ValueError, r"lr must be .*, not nan"),
        (mv.AdamW, {"lr": float("inf")}, ValueError, r"lr must be .*, not inf"),
        (mv.Adam, {"betas": (1.5, 0.9)}, ValueError, r"betas\[0\] must be in \[0, 1\), not 1\.5"),
        (mv.Adam, {"betas": (0.9, 1.0)}, ValueError, r"betas\[1\] must be in \[0, 1\), not 1\.0"),
        (mv.AdamW, {"betas": (-0.1, 0.9)}, ValueError, r"betas\[0\] must be in \[0, 1\)"),
        (mv.Adam, {"betas": (0.9, float("nan"))}, ValueError, r"betas\[1\] .*, not nan"),
        (mv.Adam, {"betas": (0.9,)}, TypeError, "incompatible"),
        (mv.Adam, {"eps": 0.0}, ValueError, r"eps must be a finite .* greater than 0, not 0\.0"),
        (mv.RMSprop, {"eps": -1e-8}, ValueError, r"eps must be .*, not -1e-08"),
        (mv.Adam, {"weight_decay": -0.01}, ValueError, r"weight_decay must be .*, not -0\.01"),
        (mv.AdamW, {"weight_decay": -1.0}, ValueError, r"weight_decay must be .*, not -1\.0"),
        (mv.RMSprop, {"alpha": 1.0}, ValueError, r"alpha must be in \[0, 1\), not 1\.0"),
        (mv.RMSprop, {"alpha": -0.5}, ValueError, r"alpha must be in \[0, 1\), not -0\.5"),
        (mv.RMSprop, {"momentum": -0.9}, ValueError, r"momentum must be .*, not -0\.9"),
        (mv.RMSprop, {"lr": -1.0}, ValueError, r"lr must be .*, not -1\.0"),
    ],
)  # fmt: skip
def test_bad_arguments_name_the_argument(cls, kwargs, error, message):
    with pytest.raises(error, match=message):
        cls(small_net(), **kwargs)


@pytest.mark.parametrize("kind", ["adam", "adamw", "rmsprop"])
def test_fit_trains_with_the_adaptive_optimizers(kind):
    net = small_net()
    opt = OPTIMIZERS[kind](net)
    assert isinstance(opt, mv.Optimizer) and mv.learning_rate(opt) == 0.01
    history = mv.fit(
        net, opt, X, Y, mv.MSELoss, epochs=40, batch_size=4, seed=0,
        lr_schedule=lambda epoch: 0.01 if epoch < 20 else 0.005,
    )  # fmt: skip
    assert history["loss"][-1] < 0.5 * history["loss"][0]
    assert mv.learning_rate(opt) == 0.005
    with pytest.raises(ValueError, match="another network"):
        mv.fit(small_net(), opt, X, Y, mv.MSELoss)


@pytest.mark.parametrize("cls", [mv.Adam, mv.AdamW, mv.RMSprop])
def test_optimizer_keeps_its_network_alive_and_cycles_are_collected(cls):
    layer = mv.Linear(2, 1)
    net = mv.NeuralNetwork([layer])
    ref = weakref.ref(net)
    opt = cls(net, lr=0.1)
    del net
    gc.collect()
    assert ref() is not None
    layer.W[0, 0].grad = 1.0
    before = layer.W[0, 0].val
    opt.optimize()
    assert layer.W[0, 0].val != before
    del opt
    gc.collect()
    assert ref() is None

    class Owner(mv.NeuralNetwork):
        def __init__(self):
            super().__init__([mv.Linear(2, 1)])
            self.opt = cls(self)

    owner = weakref.ref(Owner())
    gc.collect()
    assert owner() is None
