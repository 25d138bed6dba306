"""Memory soak: many training steps in one process, printing the resident set every so often.

A training step builds and frees a graph of tens of thousands of nodes; anything a step fails to
release shows up as resident memory that keeps growing after the first steps have warmed the
allocator up. Each step rotates through the losses and both optimizers, and every tenth step
also saves and loads the weights, so that every path of a training loop is repeated.

    scripts/soak.sh                       # 10,000 steps, memory every 1,000
    scripts/soak.sh --steps 50000 --every 5000
"""

import argparse
import os
import random
import sys
import tempfile
import time

import _morvane as mv


def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def matrix(rows):
    m = mv.Matrix(len(rows), len(rows[0]))
    for i, row in enumerate(rows):
        m[i] = row
    return m


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=10_000)
    parser.add_argument("--every", type=int, default=1_000)
    parser.add_argument("--batch", type=int, default=8)
    args = parser.parse_args()

    rng = random.Random(0)
    net = mv.NeuralNetwork(
        [mv.Linear(16, 32), mv.Tanh(), mv.Linear(32, 16), mv.ReLU(), mv.Linear(16, 4)]
    )
    head = mv.NeuralNetwork(net.layers + [mv.Softmax()])
    optimizers = [
        mv.SGDOptimizer(0.01, net, momentum=0.9, weight_decay=1e-4),
        mv.GradientDescentOptimizer(0.01, net),
    ]
    path = os.path.join(tempfile.mkdtemp(), "soak.bin")

    print(f"{'step':>8} {'RSS MiB':>9} {'ms/step':>11}")
    start, first = time.perf_counter(), None
    for step in range(1, args.steps + 1):
        x = matrix([[rng.uniform(-1, 1) for _ in range(16)] for _ in range(args.batch)])
        classes = matrix([[float(rng.randrange(4))] for _ in range(args.batch)])
        targets = matrix([[rng.random() for _ in range(4)] for _ in range(args.batch)])
        kind = step % 4
        if kind == 0:
            loss = mv.CrossEntropyLossWithLogits(classes, net.forward(x))
        elif kind == 1:
            loss = mv.CrossEntropyLoss(classes, head.forward(x))
        elif kind == 2:
            loss = mv.MSELoss(targets, net.forward(x))
        else:
            loss = mv.BCELoss(targets, net.forward(x).sigmoid())
        loss.grad = 1.0
        loss.backward()
        opt = optimizers[step % 2]
        opt.optimize()
        opt.resetGrad()
        if step % 10 == 0:
            net.saveWeights(path)
            net.loadWeights(path)
        if step % args.every == 0:
            rss = resident_kib() / 1024
            first = first if first is not None else rss
            elapsed = time.perf_counter() - start
            print(f"{step:>8} {rss:>9.1f} {elapsed * 1000 / step:>11.2f}", flush=True)
    last = resident_kib() / 1024
    print(f"resident memory grew by {last - first:.1f} MiB after step {args.every}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
