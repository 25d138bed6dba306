"""What the safe pass (morvane.backward) costs over the module's own backward().

The safe pass first walks the graph below its start once to count the consumers inside it, then
runs the module's pass. Printed: the whole training step of workloads A and B (forward, loss,
backward, optimize, reset, release) with either pass, and the pass alone over a chain of additions,
each the median of alternating rounds.

    python benchmarks/bench_backward.py
    python benchmarks/bench_backward.py --quick
"""

import argparse

import morvane as mv
import numpy as np
import timing

NETWORKS = {
    "A": dict(sizes=(64, 32, 10), batch=32, act=mv.Tanh),
    "B": dict(sizes=(784, 128, 10), batch=16, act=mv.ReLU),
}


def engine_pass(loss):
    loss.grad = 1.0
    loss.backward()


def step_seconds(name, backward, steps):
    spec = NETWORKS[name]
    n_in, hidden, n_out = spec["sizes"]
    net = mv.NeuralNetwork([mv.Linear(n_in, hidden), spec["act"](), mv.Linear(hidden, n_out)])
    mv.seed_weights(net, seed=0)
    opt = mv.SGDOptimizer(0.01, net)
    rng = np.random.default_rng(0)
    x = mv.to_matrix(rng.normal(size=(spec["batch"], n_in)))
    y = mv.to_matrix(np.eye(n_out)[rng.integers(0, n_out, spec["batch"])])

    def train():
        for _ in range(steps):
            loss = mv.MSELoss(y, net.forward(x))
            backward(loss)
            opt.optimize()
            opt.resetGrad()
            del loss

    return timing.timed(train)[0] / steps


def chain_seconds(length, backward):
    x = mv.Var(1.0)
    total = x
    for _ in range(length):
        total = total + x
    return timing.timed(lambda: backward(total))[0]


def alternate(measure, rounds):
    figures = timing.alternate(
        {"engine": lambda: measure(engine_pass), "safe": lambda: measure(mv.backward)}, rounds
    )
    return timing.median(figures["engine"]), timing.median(figures["safe"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    args = parser.parse_args()
    rounds = 3 if args.quick else 9
    for name, steps in [("A", 50), ("B", 3)]:
        engine, safe = alternate(lambda b, n=name, s=steps: step_seconds(n, b, s), rounds)
        print(
            f"step {name}: backward() {engine * 1e3:8.2f} ms, morvane.backward {safe * 1e3:8.2f} "
            f"ms per step ({safe / engine:.2f}x)"
        )
    length = 1_000_000
    engine, safe = alternate(lambda b: chain_seconds(length, b), rounds)
    print(
        f"chain of {length:,}: backward() {engine / length * 1e9:6.2f} ns/node, "
        f"morvane.backward {safe / length * 1e9:6.2f} ns/node ({safe / engine:.2f}x)"
    )


if __name__ == "__main__":
    main()
