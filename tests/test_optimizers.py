"""Optimizers: update rules of gradient descent and SGD (momentum, weight decay), which layers a
step reaches, resetGrad, and the optimizer's hold on its network."""

import gc
import math
import weakref

import _morvane as mv
import pytest

NAN = math.nan


def elements(m):
    return [m[i, j] for i in range(m.rows) for j in range(m.cols)]


def params(layer):
    """(node, is_weight) for every parameter of a Linear layer: W row-major, then b."""
    return [(v, True) for v in elements(layer.W)] + [(v, False) for v in elements(layer.b)]


def values(layer):
    return [v.val for v, _ in params(layer)]


def set_grads(layer, scale=1.0):
    for k, (v, _) in enumerate(params(layer)):
        v.grad = scale * (0.25 * (k + 1)) * (-1) ** k


def make_linear(in_dim=2, out_dim=3):
    """A Linear layer with fixed, non-zero weights and biases."""
    layer = mv.Linear(in_dim, out_dim)
    for k, (v, _) in enumerate(params(layer)):
        v.val = 0.5 - 0.125 * k
    return layer


class SGDMirror:
    """The SGD step in Python, one velocity table per entry of the Linear-layer list."""

    def __init__(self, lr, momentum, weight_decay, entries):
        self.lr, self.momentum, self.weight_decay = lr, momentum, weight_decay
        self.entries = entries
        self.velocities = [[0.0] * len(params(layer)) for layer in entries]

    def step(self):
        for layer, velocity in zip(self.entries, self.velocities, strict=True):
            for k, (n, is_weight) in enumerate(params(layer)):
                g = n.grad
                if is_weight and self.weight_decay != 0.0:
                    g = g + self.weight_decay * n.val
                if self.momentum != 0.0:
                    velocity[k] = self.momentum * velocity[k] + g
                    g = velocity[k]
                n.val = n.val - g * self.lr


def test_gradient_descent_moves_every_parameter_against_its_gradient():
    first, second = make_linear(2, 3), make_linear(3, 1)
    opt = mv.GradientDescentOptimizer(0.1, mv.NeuralNetwork([first, mv.Tanh(), second]))
    set_grads(first)
    set_grads(second, -2.0)
    layers = (first, second)
    expected = [[v.val - 0.1 * v.grad for v, _ in params(layer)] for layer in layers]
    gradients = [[v.grad for v, _ in params(layer)] for layer in layers]
    opt.optimize()
    assert [values(layer) for layer in layers] == expected
    # The step leaves the gradients in place.
    assert [[v.grad for v, _ in params(layer)] for layer in layers] == gradients


@pytest.mark.parametrize(
    ("make", "update"),
    [
        (lambda net: mv.GradientDescentOptimizer(0.1, net), lambda w, g: w - 0.1 * g),
        (lambda net: mv.SGDOptimizer(0.1, net), lambda w, g: w - g * 0.1),
    ],
)
def test_optimize_twice_applies_the_same_gradients_twice(make, update):
    layer = make_linear()
    opt = make(mv.NeuralNetwork([layer]))
    set_grads(layer)
    expected = [update(update(v.val, v.grad), v.grad) for v, _ in params(layer)]
    opt.optimize()
    opt.optimize()
    assert values(layer) == expected


@pytest.mark.parametrize(
    "settings",
    [
        {},
        {"momentum": 0.9},
        {"weight_decay": 0.5},
        {"momentum": 0.9, "weight_decay": 0.01},
        {"momentum": -0.3, "weight_decay": 2.0},
    ],
)
def test_sgd_matches_its_update_rule_over_several_steps(settings):
    first, second = make_linear(2, 3), make_linear(3, 2)
    net = mv.NeuralNetwork([first, mv.ReLU(), second])
    opt = mv.SGDOptimizer(learning_rate=0.05, model=net, **settings)
    mirror_first, mirror_second = make_linear(2, 3), make_linear(3, 2)
    mirror = SGDMirror(
        0.05,
        settings.get("momentum", 0.0),
        settings.get("weight_decay", 0.0),
        [mirror_first, mirror_second],
    )
    for step, scale in enumerate((1.0, -0.5, 3.0)):
        for layer in (first, second, mirror_first, mirror_second):
            set_grads(layer, scale + step)
        opt.optimize()
        mirror.step()
        assert values(first) == values(mirror_first)
        assert values(second) == values(mirror_second)


def test_momentum_with_a_constant_gradient():
    layer = make_linear(1, 1)
    opt = mv.SGDOptimizer(0.1, mv.NeuralNetwork([layer]), momentum=0.9)
    w = layer.W[0, 0]
    w.val, w.grad = 1.0, 2.0
    opt.optimize()
    assert w.val == 1.0 - 2.0 * 0.1
    opt.optimize()
    assert w.val == (1.0 - 2.0 * 0.1) - (0.9 * 2.0 + 2.0) * 0.1


def test_weight_decay_shrinks_weights_but_never_biases():
    layer = make_linear()
    assert all(v.val != 0.0 for v, is_weight in params(layer) if not is_weight)
    opt = mv.SGDOptimizer(0.1, mv.NeuralNetwork([layer]), weight_decay=0.5)
    before = values(layer)
    opt.optimize()
    expected = [
        w - (0.0 + 0.5 * w) * 0.1 if is_weight else w
        for w, (_, is_weight) in zip(before, params(layer), strict=True)
    ]
    assert values(layer) == expected


@pytest.mark.parametrize(
    ("settings", "nan_weights", "nan_biases"),
    [({"momentum": NAN}, True, True), ({"weight_decay": NAN}, True, False)],
)
def test_nan_settings_count_as_non_zero(settings, nan_weights, nan_biases):
    layer = make_linear()
    opt = mv.SGDOptimizer(0.1, mv.NeuralNetwork([layer]), **settings)
    set_grads(layer)
    plain = [v.val - v.grad * 0.1 for v, _ in params(layer)]
    opt.optimize()
    for (v, is_weight), finite in zip(params(layer), plain, strict=True):
        if nan_weights if is_weight else nan_biases:
            assert math.isnan(v.val)
        else:
            assert v.val == finite


def test_sgd_includes_layers_added_before_its_first_step():
    net = mv.NeuralNetwork([mv.ReLU()])
    opt = mv.SGDOptimizer(0.1, net, momentum=0.9)
    layer = make_linear()
    net.addLayer(layer)
    set_grads(layer)
    expected = [v.val - v.grad * 0.1 for v, _ in params(layer)]
    opt.optimize()
    assert values(layer) == expected


@pytest.mark.parametrize("first_layers", ["linear", "activations only"])
def test_layers_added_after_the_first_step(first_layers):
    early, late = make_linear(), make_linear()
    sgd_net = mv.NeuralNetwork([early] if first_layers == "linear" else [mv.ReLU()])
    gd_net = mv.NeuralNetwork([mv.ReLU()])
    sgd = mv.SGDOptimizer(0.1, sgd_net)
    gd = mv.GradientDescentOptimizer(0.1, gd_net)
    sgd.optimize()
    gd.optimize()
    sgd_net.addLayer(late)
    gd_net.addLayer(late)
    set_grads(early)
    set_grads(late)
    late_before, early_before = values(late), values(early)
    early_stepped = [v.val - v.grad * 0.1 for v, _ in params(early)]
    sgd.optimize()
    # SGD fixed its layer list at the first step, even an empty one; resetGrad reads the current
    # list.
    assert values(early) == (early_stepped if first_layers == "linear" else early_before)
    assert values(late) == late_before
    sgd.resetGrad()
    assert [v.grad for v, _ in params(late)] == [0.0] * len(late_before)
    # Gradient descent sees the current layer list at every step.
    set_grads(late)
    expected = [v.val - 0.1 * v.grad for v, _ in params(late)]
    gd.optimize()
    assert values(late) == expected


@pytest.mark.parametrize(
    ("make", "momentum", "weight_decay"),
    [
        (lambda net: mv.GradientDescentOptimizer(0.1, net), 0.0, 0.0),
        (lambda net: mv.SGDOptimizer(0.1, net), 0.0, 0.0),
        (lambda net: mv.SGDOptimizer(0.1, net, momentum=0.9), 0.9, 0.0),
        (lambda net: mv.SGDOptimizer(0.1, net, momentum=0.9, weight_decay=0.5), 0.9, 0.5),
    ],
    ids=["gradient descent", "sgd", "sgd momentum", "sgd momentum and weight decay"],
)
def test_a_layer_listed_again_is_stepped_once_with_one_velocity(make, momentum, weight_decay):
    # Its gradient already sums every use, so one step per optimize(), as for any parameter.
    layer, mirror_layer = make_linear(), make_linear()
    opt = make(mv.NeuralNetwork([layer, mv.ReLU(), layer, layer]))
    mirror = SGDMirror(0.1, momentum, weight_decay, [mirror_layer])
    for scale in (1.0, 2.0):
        set_grads(layer, scale)
        set_grads(mirror_layer, scale)
        opt.optimize()
        mirror.step()
        assert values(layer) == values(mirror_layer)


def test_gradient_descent_on_activation_layers_only_changes_nothing():
    net = mv.NeuralNetwork([mv.ReLU(), mv.Tanh(), mv.Softmax()])
    x = mv.Matrix(2, 3)
    x[0] = [1.0, -2.0, 0.5]
    x[1] = [0.0, 3.0, -1.0]
    before = net.forward(x).getValsMatrix()
    opt = mv.GradientDescentOptimizer(0.1, net)
    opt.optimize()
    opt.resetGrad()
    assert net.forward(x).getValsMatrix() == before
    assert net.getNetworkArchitecture() == "ReLU()\nTanh()\nSoftmax()\n"


@pytest.mark.parametrize(
    "make",
    [
        lambda net: mv.GradientDescentOptimizer(0.1, net),
        lambda net: mv.SGDOptimizer(0.1, net, momentum=0.9, weight_decay=0.1),
    ],
)
def test_reset_grad_clears_gradients_and_parent_links(make):
    first, second = make_linear(2, 3), make_linear(3, 1)
    net = mv.NeuralNetwork([first, mv.Sigmoid(), second])
    opt = make(net)
    # Parameters computed from x, so that a parent link left in place would show as a gradient on x.
    x = mv.Var(0.25)
    first.W[0, 1] = x * 2.0
    second.b[0, 0] = x * 3.0
    inputs = mv.Matrix(2, 2)
    inputs[0] = [1.0, -1.0]
    inputs[1] = [0.5, 2.0]
    labels = mv.Matrix(2, 1)
    labels[0] = [1.0]

    def step():
        loss = mv.MSELoss(labels, net.forward(inputs))
        loss.grad = 1.0
        loss.backward()

    step()
    assert x.grad != 0.0
    opt.optimize()
    after_step = [values(first), values(second)]
    opt.resetGrad()
    assert [values(first), values(second)] == after_step
    for layer in (first, second):
        assert all(v.grad == 0.0 for v, _ in params(layer))
    x.grad = 0.0
    step()
    assert x.grad == 0.0
    assert first.W[0, 1].grad != 0.0 and second.b[0, 0].grad != 0.0


@pytest.mark.parametrize("cls", [mv.GradientDescentOptimizer, mv.SGDOptimizer])
def test_optimizer_keeps_its_network_alive(cls):
    opt = cls(0.1, mv.NeuralNetwork([mv.Linear(2, 1)]))
    gc.collect()
    opt.optimize()
    opt.resetGrad()

    layer = make_linear(2, 1)
    net = mv.NeuralNetwork([layer])
    ref = weakref.ref(net)
    opt = cls(0.1, net)
    del net
    gc.collect()
    assert ref() is not None
    layer.W[0, 0].grad = 1.0
    before = layer.W[0, 0].val
    opt.optimize()
    assert layer.W[0, 0].val == before - 0.1
    del opt
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("cls", [mv.GradientDescentOptimizer, mv.SGDOptimizer])
def test_constructor_rejects_a_missing_network(cls):
    with pytest.raises(TypeError):
        cls(0.1, None)
    with pytest.raises(TypeError):
        cls(learning_rate=0.1, model=None)
    with pytest.raises(TypeError):
        cls(0.1, [mv.Linear(2, 1)])


def test_optimizer_base_class():
    with pytest.raises(TypeError):
        mv.Optimizer()
    assert issubclass(mv.GradientDescentOptimizer, mv.Optimizer)
    assert issubclass(mv.SGDOptimizer, mv.Optimizer)
    # The base method runs the concrete step: with zero gradients only weight decay moves W.
    layer = make_linear(1, 1)
    opt = mv.SGDOptimizer(0.1, mv.NeuralNetwork([layer]), weight_decay=0.5)
    mv.Optimizer.optimize(opt)
    assert layer.W[0, 0].val == 0.5 - (0.0 + 0.5 * 0.5) * 0.1
    layer.W[0, 0].grad = 1.0
    mv.Optimizer.resetGrad(opt)
    assert layer.W[0, 0].grad == 0.0


@pytest.mark.parametrize(
    ("member", "doc"),
    [
        (mv.Optimizer, "\nBase class for all optimizers for a Neural Network.\n"),
        (
            mv.GradientDescentOptimizer,
            "\nGradient descent optimizer for a Neural Network to update weight matrices and "
            "bias vectors.\n",
        ),
        (
            mv.SGDOptimizer,
            "\nStochastic gradient descent (SGD) optimizer with momentum/weight decay.\n",
        ),
    ],
)
def test_class_docstrings(member, doc):
    assert member.__doc__ == doc
