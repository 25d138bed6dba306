"""Whole training loops: forward, loss, backward, optimize, resetGrad."""

import hashlib
import math
import struct

import _morvane as mv
import pytest


def matrix(rows):
    m = mv.Matrix(len(rows), len(rows[0]))
    for i, row in enumerate(rows):
        m[i] = row
    return m


def train_step(net, opt, loss_fn, x, y):
    loss = loss_fn(y, net.forward(x))
    loss.grad = 1.0
    loss.backward()
    opt.optimize()
    opt.resetGrad()
    return loss.val


def test_gradient_descent_loop_matches_a_hand_computed_regression():
    # pred_i = (0.0 + w * x_i) + b and MSE over two samples; every float step is mirrored below.
    layer = mv.Linear(1, 1)
    layer.W[0, 0] = 0.75
    layer.b[0, 0] = -0.5
    net = mv.NeuralNetwork([layer])
    opt = mv.GradientDescentOptimizer(0.1, net)
    xs, ys = [1.5, -2.0], [2.0, -1.0]
    x, y = matrix([[v] for v in xs]), matrix([[v] for v in ys])
    w, b = 0.75, -0.5
    for _ in range(3):
        preds = [(0.0 + w * xi) + b for xi in xs]
        expected_loss = 0.0
        gw = gb = 0.0
        g = (1.0 / 2.0) * 1.0
        for xi, yi, p in zip(xs, ys, preds, strict=True):
            d = yi - p
            expected_loss = expected_loss + math.pow(d, 2.0)
            gp = -1.0 * ((math.pow(d, 1.0) * 2.0) * g)
            gw, gb = gw + xi * gp, gb + gp
        assert train_step(net, opt, mv.MSELoss, x, y) == expected_loss / 2.0
        w, b = w - 0.1 * gw, b - 0.1 * gb
        assert (layer.W[0, 0].val, layer.b[0, 0].val) == (w, b)
        assert (layer.W[0, 0].grad, layer.b[0, 0].grad) == (0.0, 0.0)


XOR_INPUTS = [[0.0, 0.0], [0.0, 1.0], [1.0, 0.0], [1.0, 1.0]]
XOR_LABELS = [0, 1, 1, 0]
HIDDEN_W = [[1.2, -0.9, 0.4, 1.0], [-1.1, 1.0, 0.5, 0.9]]
OUTPUT_W = [1.0, 1.1, -0.3, -0.9]


def xor_network(outputs):
    """Linear(2, 4), Tanh, Linear(4, outputs) with fixed starting weights (biases 0)."""
    hidden, head = mv.Linear(2, 4), mv.Linear(4, outputs)
    for i, row in enumerate(HIDDEN_W):
        for j, v in enumerate(row):
            hidden.W[i, j] = v
    for i, v in enumerate(OUTPUT_W):
        # Two logits (-v/2, v/2) give the same class-1 probability as one sigmoid of v.
        head.W[i] = [v] if outputs == 1 else [-v / 2, v / 2]
    return mv.NeuralNetwork([hidden, mv.Tanh(), head])


@pytest.mark.parametrize("head", ["sigmoid-bce", "logits-ce"])
def test_network_learns_xor(head):
    if head == "sigmoid-bce":
        net = xor_network(1)
        net.addLayer(mv.Sigmoid())
        loss_fn = mv.BCELoss
    else:
        net = xor_network(2)
        loss_fn = mv.CrossEntropyLossWithLogits
    x, y = matrix(XOR_INPUTS), matrix([[k] for k in XOR_LABELS])
    opt = mv.SGDOptimizer(0.5, net, momentum=0.9)
    losses = [train_step(net, opt, loss_fn, x, y) for _ in range(100)]
    assert losses[0] > 0.5
    assert losses[-1] < 0.01
    out = net.forward(x)
    if head == "sigmoid-bce":
        predicted = [int(out[i, 0].val > 0.5) for i in range(4)]
    else:
        predicted = [int(out[i, 1].val > out[i, 0].val) for i in range(4)]
    assert predicted == XOR_LABELS


# Losses and final weights of four SGD steps of a 6-5-3 ReLU network on a batch of 4, recorded
# from an earlier build of the engine. Each weight's gradient is summed from several consumers in
# the order of the backward pass, so a change in that order, or in any recorded value or local
# derivative, changes their last bits. Only +, -, *, / and integer powers are involved.
RECORDED_LOSSES = [0.5999806722005206, 0.5417877027305861, 0.44983877598454775, 0.3523939872015247]
RECORDED_WEIGHTS_DIGEST = "bfb6e36efeab6249b1dee8ce3fcabfa748c5eaa107c60557562689558169cb05"


def test_training_run_is_bit_for_bit_what_it_was():
    layers = [mv.Linear(6, 5), mv.Linear(5, 3)]
    for n, layer in enumerate(layers):
        for i in range(layer.W.rows):
            layer.W[i] = [((i * 7 + j * 3 + n) % 11 - 5) / 8.0 for j in range(layer.W.cols)]
        layer.b[0] = [((j * 5 + n) % 7 - 3) / 16.0 for j in range(layer.b.cols)]
    net = mv.NeuralNetwork([layers[0], mv.ReLU(), layers[1]])
    opt = mv.SGDOptimizer(0.05, net, momentum=0.9)
    x = matrix([[((r * 13 + c * 5) % 9 - 4) / 3.0 for c in range(6)] for r in range(4)])
    y = matrix([[float((r + c) % 3 == 0) for c in range(3)] for r in range(4)])
    losses = [train_step(net, opt, mv.MSELoss, x, y) for _ in range(4)]
    weights = [
        m[i, j].val
        for layer in layers
        for m in (layer.W, layer.b)
        for i in range(m.rows)
        for j in range(m.cols)
    ]
    digest = hashlib.sha256(struct.pack(f"<{len(weights)}d", *weights)).hexdigest()
    assert losses == RECORDED_LOSSES
    assert digest == RECORDED_WEIGHTS_DIGEST
