"""A tour of every class and method of _morvane and a short training run, for valgrind
(scripts/memcheck.sh). It checks nothing itself: valgrind judges every read, write and free."""

import copy
import gc
import os
import tempfile

import _morvane as mv
from _morvane import operations as ops


def attempt(call):
    try:
        return call()
    except Exception:
        return None


# The functions Var and Matrix both have under the same name.
ELEMENTWISE = [
    "sin",
    "cos",
    "tan",
    "sec",
    "csc",
    "cot",
    "log",
    "exp",
    "abs",
    "relu",
    "tanh",
    "sigmoid",
    "silu",
]


def tour_var():
    x, y = mv.Var(2.0), mv.Var(-3.0)
    x.setVal(1.5)
    x.val = x.getVal() + 0.5
    y.setGrad(0.0)
    y.grad = y.getGrad()
    f = (x * y).sin() + x.exp() / y - x**3 + 2.0 - x + 1.0 / y - (-y) * 0.5
    for name in ELEMENTWISE:
        f = f + getattr(x, name)()
    f = f + x.leakyRelu(0.2) + x.elu(alpha=0.5) + x.add(y) + x.add(1.0) + x.subtract(y)
    f = f + x.subtract(1.0) + x.multiply(y) + x.multiply(2.0) + x.divide(y) + x.divide(2.0)
    f = f + x.pow(2) + ops.sin(x) + ops.cos(x) + ops.tan(x) + ops.sec(x) + ops.csc(x)
    f = f + ops.cot(x) + ops.log(x) + ops.exp(x) + ops.abs(x)
    f.grad = 1.0
    f.backward()
    f.backward()
    repr(f)
    x.resetGradAndParents()
    f.resetGradAndParents()
    for bad in [lambda: x + "a", lambda: x**2.0, lambda: x.add(None), lambda: mv.Var(None)]:
        attempt(bad)


def tour_matrix():
    m = mv.Matrix(3, 4)
    m.randomInit()
    m[0] = [1, 2.5, mv.Var(3.0), m[1, 1]]
    m[1, 2] = 4.0
    m[2, 3] = m[0, 0]
    m[2, 3] = m[2, 3]
    v = m[1, 1]
    m[1, 1] = v
    row = m[-1]
    row[0, 0] = 7.0
    r, c = m.rows, m.cols
    assert (r, c) == (3, 4)
    b = mv.Matrix(1, 4)
    col = mv.Matrix(3, 1)
    out = m + b + col + mv.Matrix(1, 1) - b - m + 1.0 + (2.0 + m) - 1.0
    out = out * 0.5 + 0.5 * out + out / 3.0 + out**2
    for name in [*ELEMENTWISE, "softmax"]:
        out = out + getattr(m, name)()
    out = out + m.leakyRelu() + m.elu(0.5) + m.add(b) + m.add(1.0) + m.subtract(b)
    out = out + m.subtract(1.0) + m.multiply(2.0) + m.divide(2.0) + m.pow(3)
    out = out + ops.sin(m) + ops.abs(m) + ops.log(m)
    prod = mv.matmul(m, mv.Matrix(4, 2)) + m.matmul(mv.Matrix(4, 2)) + m @ mv.Matrix(4, 2)
    total = mv.Var(0.0)
    for i in range(prod.rows):
        for j in range(prod.cols):
            total = total + prod[i, j] + out[i, j]
    total.grad = 1.0
    total.backward()
    m.getValsMatrix()
    m.getGradsMatrix()
    repr(m)
    m.resetGradAndParents()
    for bad in [
        lambda: m[5],
        lambda: m[0, 9],
        lambda: m[0, 0, 0],
        lambda: m["x"],
        lambda: m.__setitem__(0, [1, 2]),
        lambda: m.__setitem__(0, [1, "x", 3, 4]),
        lambda: m + mv.Matrix(2, 2),
        lambda: mv.Matrix(-1, 1),
        lambda: m @ m,
        lambda: mv.Matrix(0, 3).softmax(),
        lambda: mv.Matrix(2, 0).softmax(),
    ]:
        attempt(bad)


def tour_network(path):
    layers = [
        mv.Linear(4, 6),
        mv.ReLU(),
        mv.Linear(6, 5, "xavier"),
        mv.LeakyReLU(0.1),
        mv.Linear(5, 5, "glorot"),
        mv.Sigmoid(),
        mv.Tanh(),
        mv.SiLU(),
        mv.ELU(1.0),
        mv.Linear(5, 3),
    ]
    net = mv.NeuralNetwork(layers)
    net.addLayer(mv.Softmax())
    for layer in net.getLayers() + net.layers:
        assert isinstance(layer.name, str) and isinstance(layer.trainable, bool)
    net.getNetworkArchitecture()
    repr(net)
    x = mv.Matrix(2, 4)
    x.randomInit()
    labels = mv.Matrix(2, 1)
    labels[1, 0] = 2.0
    targets = mv.Matrix(2, 3)
    gd = mv.GradientDescentOptimizer(0.1, net)
    sgd = mv.SGDOptimizer(0.05, net, momentum=0.9, weight_decay=0.01)
    for step in range(20):
        out = net.forward(x)
        loss = [
            mv.CrossEntropyLoss(labels, out),
            mv.MSELoss(targets, out),
            mv.MAELoss(targets, out),
            mv.BCELoss(targets, out),
            mv.CrossEntropyLossWithLogits(labels, out, eps=0.1),
        ][step % 5]
        loss.grad = 1.0
        loss.backward()
        opt = sgd if step % 2 else gd
        opt.optimize()
        opt.resetGrad()
    lin = layers[0]
    lin.forward(x)
    lin.optimizeWeights(0.1)
    lin.resetGrad()
    lin.W[0, 0] = 1.0
    lin.b[0, 0].val = 2.0
    for layer in layers:
        if not isinstance(layer, mv.Linear):
            layer.forward(mv.Matrix(2, 5))
    net.saveWeights(path)
    net.loadWeights(path)
    with open(path, "r+b") as f:
        f.truncate(30)
    for bad in [
        lambda: net.loadWeights(path),
        lambda: net.loadWeights(path + ".missing"),
        lambda: net.saveWeights("/nonexistent/dir/w.bin"),
        lambda: mv.NeuralNetwork([mv.Linear(1, 1)]).loadWeights(path),
        lambda: mv.CrossEntropyLoss(labels, mv.Matrix(3, 3)),
        lambda: mv.MSELoss(labels, out),
        lambda: mv.Layer(),
        lambda: mv.Optimizer(),
        lambda: mv.NeuralNetwork([None]),
        lambda: copy.copy(net),
    ]:
        attempt(bad)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tour_var()
        tour_matrix()
        tour_network(os.path.join(tmp, "w.bin"))
    gc.collect()
    print("tour done")


if __name__ == "__main__":
    main()
