"""One full training step (forward, MSE loss, backward, optimize, reset) in Morvane and in
micrograd 0.1.0, side by side on the same network with the same weights.

Two networks: Linear(64, 32), Tanh, Linear(32, 10) on a batch of 32, and Linear(784, 128), ReLU,
Linear(128, 10) on a batch of 16. The micrograd model is written the way micrograd users write
one: lists of Value weights, a forward pass over Value objects, loss.backward(), then a plain
update `p.data -= lr * p.grad` and `p.grad = 0`. It builds the same graph as Morvane: each output
a running sum from 0 of weight-times-input products, then the bias, then the activation; MSE as
the mean of squared differences. micrograd 0.1.0 has no tanh, so tanh is added in micrograd's own
style (one Value with its local derivative). Both must report the same loss to 1e-9.
micrograd runs with Python's cyclic garbage collector on, as its users run it; one extra step
with the collector off is timed as well, for reference.

Node counts are those that Morvane's documented rules give for one step (the batch and labels are
built once, outside the step): a product of an n x k by a k x m matrix makes n*m*(2k + 1) nodes,
the bias addition and each activation one node per element, and MSE 3 per element plus 3.

    python benchmarks/bench_train.py             # both networks
    python benchmarks/bench_train.py --quick     # fewer repetitions
"""

import argparse
import gc
import math
import random
import statistics
import sys
import time

import _morvane as mv
from micrograd.engine import Value

LEARNING_RATE = 0.01


# --- Morvane ------------------------------------------------------------------------------------


def morvane_network(sizes, activation):
    first, second = mv.Linear(sizes[0], sizes[1]), mv.Linear(sizes[1], sizes[2])
    return mv.NeuralNetwork([first, activation(), second]), (first, second)


def to_matrix(rows):
    m = mv.Matrix(len(rows), len(rows[0]))
    for i, row in enumerate(rows):
        m[i] = row
    return m


def morvane_step(net, opt, x, y):
    loss = mv.MSELoss(y, net.forward(x))
    loss.grad = 1.0
    loss.backward()
    opt.optimize()
    opt.resetGrad()
    return loss.val


def node_count(batch, sizes):
    n0, n1, n2 = sizes
    first = batch * n1 * (2 * n0 + 1) + batch * n1  # product, bias
    activation = batch * n1
    second = batch * n2 * (2 * n1 + 1) + batch * n2
    loss = 3 * batch * n2 + 3
    return first + activation + second + loss


# --- micrograd ----------------------------------------------------------------------------------


def value_tanh(v):
    t = math.tanh(v.data)
    out = Value(t, (v,), "tanh")

    def _backward():
        v.grad += (1 - t * t) * out.grad

    out._backward = _backward
    return out


def value_relu(v):
    return v.relu()


class MicrogradMLP:
    """Two dense layers of Value weights, copied from Morvane's layers through their views."""

    def __init__(self, layers, activation):
        self.layers = [
            (
                [
                    [Value(layer.W[i, j].val) for j in range(layer.W.cols)]
                    for i in range(layer.W.rows)
                ],
                [Value(layer.b[0, j].val) for j in range(layer.b.cols)],
            )
            for layer in layers
        ]
        self.activation = activation

    def parameters(self):
        return [p for W, b in self.layers for row in W for p in row] + [
            p for _, b in self.layers for p in b
        ]

    @staticmethod
    def dense(W, b, x):
        out = []
        for k in range(len(b)):
            acc = Value(0.0)
            for i, xi in enumerate(x):
                acc = acc + xi * W[i][k]
            out.append(acc + b[k])
        return out

    def __call__(self, x):
        (W1, b1), (W2, b2) = self.layers
        hidden = [self.activation(h) for h in self.dense(W1, b1, x)]
        return self.dense(W2, b2, hidden)


def micrograd_step(model, xs, ys):
    loss = Value(0.0)
    count = 0
    for x, y in zip(xs, ys, strict=True):
        for p, t in zip(model(x), y, strict=True):
            loss = loss + (t - p) ** 2
            count += 1
    loss = loss / count
    loss.backward()
    for p in model.parameters():
        p.data -= LEARNING_RATE * p.grad
        p.grad = 0
    return loss.data


# --- the comparison -----------------------------------------------------------------------------


def timed(fn, *args):
    start = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - start, result


def bench(name, sizes, activation, batch, morvane_steps, micrograd_steps, rng):
    print(f"\n{name}: {sizes[0]}-{sizes[1]}-{sizes[2]}, batch {batch}")
    net, layers = morvane_network(sizes, activation[0])
    opt = mv.GradientDescentOptimizer(LEARNING_RATE, net)
    model = MicrogradMLP(layers, activation[1])

    inputs = [[rng.random() for _ in range(sizes[0])] for _ in range(batch)]
    targets = [[float(rng.randrange(sizes[2]) == j) for j in range(sizes[2])] for _ in range(batch)]
    x, y = to_matrix(inputs), to_matrix(targets)
    xs = [[Value(v) for v in row] for row in inputs]
    ys = [[Value(v) for v in row] for row in targets]

    # First step on identical weights: the losses must agree, and so must the updated weights.
    mv_first, mv_loss = timed(morvane_step, net, opt, x, y)
    mg_first, mg_loss = timed(micrograd_step, model, xs, ys)
    diff = abs(mv_loss - mg_loss)
    updated = [
        layer.W[i, j].val
        for layer in layers
        for i in range(layer.W.rows)
        for j in range(layer.W.cols)
    ]
    mg_updated = [p.data for W, _ in model.layers for row in W for p in row]
    weight_diff = max(abs(a - b) for a, b in zip(updated, mg_updated, strict=True))
    print(f"  loss of the first step: Morvane {mv_loss!r}, micrograd {mg_loss!r}")
    print(f"  |difference| {diff:.3e}; largest weight difference after the step {weight_diff:.3e}")
    if not diff <= 1e-9:
        raise SystemExit("the two losses differ by more than 1e-9")

    mv_times = [timed(morvane_step, net, opt, x, y)[0] for _ in range(morvane_steps)]
    mg_times = [mg_first]
    mg_times += [timed(micrograd_step, model, xs, ys)[0] for _ in range(micrograd_steps - 1)]
    # micrograd's graphs are reference cycles (each node's _backward closure refers to the node),
    # so with the collector on, as its users run it, collections over millions of live objects
    # are part of its cost. One more step with the collector off shows how much.
    gc.collect()
    gc.disable()
    try:
        mg_nogc = timed(micrograd_step, model, xs, ys)[0]
    finally:
        gc.enable()
    gc.collect()

    nodes = node_count(batch, sizes)
    mv_ms = statistics.median(mv_times) * 1e3
    mg_ms = statistics.mean(mg_times) * 1e3
    nogc_ms = mg_nogc * 1e3
    steps = f"{len(mg_times)} step{'s' if len(mg_times) > 1 else ''}"
    print(f"  graph nodes per step: {nodes:,}")
    print(
        f"  Morvane:   {mv_ms:10.2f} ms/step  ({mv_ms * 1e6 / nodes:7.1f} ns/node; "
        f"median of {len(mv_times)} steps, first step {mv_first * 1e3:.2f} ms)"
    )
    print(
        f"  micrograd: {mg_ms:10.2f} ms/step  ({mg_ms * 1e6 / nodes:7.1f} ns/node; mean of {steps})"
    )
    print(f"  speed-up:  {mg_ms / mv_ms:10.1f}x")
    print(
        f"  micrograd with the cyclic collector off: {nogc_ms:.2f} ms/step "
        f"({nogc_ms * 1e6 / nodes:.1f} ns/node), {nogc_ms / mv_ms:.1f}x Morvane's time"
    )
    return mg_ms / mv_ms, nogc_ms / mv_ms


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    parser.add_argument("--seed", type=int, default=0, help="seed of the inputs and targets")
    args = parser.parse_args(argv)
    # micrograd sorts its graph with a recursive walk as deep as the longest running sum.
    sys.setrecursionlimit(100_000)
    rng = random.Random(args.seed)
    small = bench(
        "small",
        (64, 32, 10),
        (mv.Tanh, value_tanh),
        32,
        10 if args.quick else 50,
        2 if args.quick else 5,
        rng,
    )
    print(
        "\n(micrograd needs about a minute and a few GB for one step of the next network, so it"
        " is timed over a single step there.)"
    )
    large = bench(
        "large", (784, 128, 10), (mv.ReLU, value_relu), 16, 3 if args.quick else 10, 1, rng
    )
    print(
        f"\nspeed-up over micrograd as its users run it: {small[0]:.0f}x (small), "
        f"{large[0]:.0f}x (large), target 100x; with its collector off: {small[1]:.0f}x, "
        f"{large[1]:.0f}x"
    )


if __name__ == "__main__":
    main()
