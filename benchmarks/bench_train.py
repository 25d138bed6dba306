"""One full training step (forward, MSE loss, backward, optimize, reset, release of the graph) from
Python, against the floor: a bare C++ structure-of-arrays tape (tape/tape.cpp, built here) that
records the same nodes and does the same arithmetic without reference counts, pending counts or
anything to free. Optionally also against micrograd 0.1.0, the pure-Python engine.

    A: Linear(64, 32), Tanh, Linear(32, 10), MSE, batch 32
    B: Linear(784, 128), ReLU, Linear(128, 10), MSE, batch 16
    A1: A at batch 1

Both networks start from fixed weights (He-scaled normals drawn from a seeded generator, written
into the layers' own weight nodes) and fixed inputs and targets, so that runs of different builds
are comparable: the losses printed first must be identical, to the bit, from one build to the next.

Printed per network: wall time per step for the engine and the tape, alternating in one process
(the ratio is taken per round, so that load from other processes hits both alike), and
instructions per step for each, counted by valgrind's callgrind as the difference between runs of
different step counts (so that start-up cancels), also for the tape keeping the engine's pending
counts, and both its reference and pending counts (tape/tape.cpp): what those counts add to a
tape that frees nothing and sweeps in one order. Then a chain of 10,000,000 additions: backward
per node, engine against tape, again per round.

    python benchmarks/bench_train.py                 # everything (a few minutes)
    python benchmarks/bench_train.py --quick         # fewer rounds, no instruction count for B
    python benchmarks/bench_train.py --losses        # only the reference losses, for comparisons
    python benchmarks/bench_train.py --micrograd     # also time micrograd (minutes for B)
"""

import argparse
import gc
import hashlib
import math
import os
import random
import shutil
import statistics
import struct
import sys

import _morvane as mv
import timing
from floor_tape import TapeChain, TapeMlp

LEARNING_RATE = 0.01
CHAIN = 10_000_000

NETWORKS = {
    "A": dict(sizes=(64, 32, 10), relu=False, batch=32),
    "B": dict(sizes=(784, 128, 10), relu=True, batch=16),
    "A1": dict(sizes=(64, 32, 10), relu=False, batch=1),  # a small graph: the fixed cost per step
}
# Steps per round of wall time, and the extra steps whose instructions are counted.
STEPS = {"A": (20, 5), "B": (1, 1), "A1": (400, 50)}

# Targets, as ratios to the tape.
TARGET_INSTRUCTIONS = {"A": 1.2, "B": 1.2, "A1": 1.6}
TARGET_TIME = {"A": 1.3, "B": 1.3}
TARGET_CHAIN = 1.5


# --- the workload -------------------------------------------------------------------------------


def fixed_data(name, seed=0):
    """Weights [(W, b), (W, b)] (W as rows, n_in x n_out), inputs and one-hot targets."""
    spec = NETWORKS[name]
    n0, n1, n2 = spec["sizes"]
    rng = random.Random(f"{name}-{seed}")
    weights = []
    for fan_in, fan_out in ((n0, n1), (n1, n2)):
        sigma = math.sqrt(2.0 / fan_in)
        w = [[rng.gauss(0.0, sigma) for _ in range(fan_out)] for _ in range(fan_in)]
        b = [rng.uniform(-0.1, 0.1) for _ in range(fan_out)]
        weights.append((w, b))
    inputs = [[rng.random() for _ in range(n0)] for _ in range(spec["batch"])]
    targets = [[float(rng.randrange(n2) == j) for j in range(n2)] for _ in range(spec["batch"])]
    return weights, inputs, targets


def to_matrix(rows):
    m = mv.Matrix(len(rows), len(rows[0]))
    for i, row in enumerate(rows):
        m[i] = row
    return m


class EngineMlp:
    """The network in Morvane, its weights written into the layers' own nodes."""

    def __init__(self, name, weights, inputs, targets):
        spec = NETWORKS[name]
        n0, n1, n2 = spec["sizes"]
        self.layers = [mv.Linear(n0, n1), mv.Linear(n1, n2)]
        for layer, (w, b) in zip(self.layers, weights, strict=True):
            for i, row in enumerate(w):
                for j, v in enumerate(row):
                    layer.W[i, j].val = v
            for j, v in enumerate(b):
                layer.b[0, j].val = v
        activation = mv.ReLU() if spec["relu"] else mv.Tanh()
        self.net = mv.NeuralNetwork([self.layers[0], activation, self.layers[1]])
        self.opt = mv.GradientDescentOptimizer(LEARNING_RATE, self.net)
        self.x, self.y = to_matrix(inputs), to_matrix(targets)

    def step(self):
        loss = mv.MSELoss(self.y, self.net.forward(self.x))
        loss.grad = 1.0
        loss.backward()
        self.opt.optimize()
        self.opt.resetGrad()
        return loss.val

    def parameters(self):
        values = []
        for layer in self.layers:
            values += [layer.W[i, j].val for i in range(layer.W.rows) for j in range(layer.W.cols)]
            values += [layer.b[0, j].val for j in range(layer.b.cols)]
        return values


def make(kind, name):
    weights, inputs, targets = fixed_data(name)
    if kind == "engine":
        return EngineMlp(name, weights, inputs, targets)
    counts = {"tape": "none", "pending-tape": "pending", "counted-tape": "both"}[kind]
    return TapeMlp(weights, NETWORKS[name]["relu"], inputs, targets, LEARNING_RATE, counts)


def nodes_per_step(name):
    """Nodes one step records: a product of n x k by k x m makes n*m*(2k + 1), the bias and the
    activation one per element, MSE three per element plus three."""
    spec = NETWORKS[name]
    n0, n1, n2 = spec["sizes"]
    batch = spec["batch"]
    first = batch * n1 * (2 * n0 + 1) + 2 * batch * n1
    second = batch * n2 * (2 * n1 + 1) + batch * n2
    return first + second + 3 * batch * n2 + 3


def digest(values):
    return hashlib.sha256(struct.pack(f"<{len(values)}d", *values)).hexdigest()[:16]


# --- reference losses ---------------------------------------------------------------------------


def reference_losses(steps=3):
    """The engine's losses over the first steps and a digest of the weights after them. A build
    that keeps every value and gradient bit for bit prints exactly these lines."""
    lines = []
    for name in NETWORKS:
        engine = make("engine", name)
        losses = [engine.step() for _ in range(steps)]
        lines.append(
            f"{name}: losses {', '.join(repr(v) for v in losses)}; "
            f"weights {digest(engine.parameters())}"
        )
    return lines


def check_against_tape(name):
    """The tape records the same forward values, so its first loss is the engine's, bit for bit."""
    engine, tape = make("engine", name), make("tape", name)
    ours, floor = engine.step(), tape.step()
    if ours != floor:
        raise SystemExit(f"{name}: the tape's first loss {floor!r} is not the engine's {ours!r}")
    largest = max(abs(a - b) for a, b in zip(engine.parameters(), tape.parameters(), strict=True))
    return largest


# --- wall time ----------------------------------------------------------------------------------


def step_times(name, rounds, steps):
    """Seconds per step of the engine and of the tape, `steps` of each per round, in turns."""
    engine, tape = make("engine", name), make("tape", name)
    engine.step(), tape.step()  # first steps take fresh memory; both are timed warm

    def per_step(workload):
        return lambda: timing.timed(lambda: [workload.step() for _ in range(steps)])[0] / steps

    figures = timing.alternate({"engine": per_step(engine), "tape": per_step(tape)}, rounds)
    return figures["engine"], figures["tape"]


# --- instructions -------------------------------------------------------------------------------


def instructions_per_step(kind, name, extra_steps):
    """Instructions of a step of `kind` on network `name`, start-up and building excluded."""
    return timing.instructions_per_step(
        lambda steps: [sys.executable, os.path.abspath(__file__), "--run", kind, name, str(steps)],
        extra_steps,
    )


# --- the chain ----------------------------------------------------------------------------------


def engine_chain_backward(length):
    one = mv.Var(1.0)
    x = mv.Var(0.5)
    for _ in range(length):
        x = x + one
    gc.collect()
    x.grad = 1.0
    took, _ = timing.timed(x.backward)
    return took, one.grad


def chain(rounds):
    """Backward over x = x + one, `CHAIN` times, per node: per round the engine (a fresh chain),
    then the tape. Returns the per-node seconds of each, round by round."""
    tape = TapeChain(CHAIN)

    def checked(backward, who):
        def per_node():
            took, grad = backward()
            if grad != CHAIN:
                raise SystemExit(f"{who} chain: d(out)/d(one) is {grad!r}, not {CHAIN}")
            return took / CHAIN

        return per_node

    figures = timing.alternate(
        {
            "engine": checked(lambda: engine_chain_backward(CHAIN), "engine"),
            "tape": checked(tape.backward, "tape"),
        },
        rounds,
    )
    return figures["engine"], figures["tape"]


# --- micrograd ----------------------------------------------------------------------------------


def micrograd_step_time(name, steps):
    """micrograd as its users write it: lists of Value weights, loss.backward(), then
    `p.data -= lr * p.grad` and `p.grad = 0`; the same graph as the engine's, tanh added in
    micrograd's own style. Returns (mean seconds per step, first loss)."""
    from micrograd.engine import Value

    def value_tanh(v):
        t = math.tanh(v.data)
        out = Value(t, (v,), "tanh")

        def _backward():
            v.grad += (1 - t * t) * out.grad

        out._backward = _backward
        return out

    spec = NETWORKS[name]
    weights, inputs, targets = fixed_data(name)
    layers = [([[Value(v) for v in row] for row in w], [Value(v) for v in b]) for w, b in weights]
    params = [p for w, b in layers for row in w for p in row] + [p for _, b in layers for p in b]
    activation = (lambda v: v.relu()) if spec["relu"] else value_tanh
    xs = [[Value(v) for v in row] for row in inputs]
    ys = [[Value(v) for v in row] for row in targets]

    def dense(w, b, x):
        out = []
        for k in range(len(b)):
            acc = Value(0.0)
            for i, xi in enumerate(x):
                acc = acc + xi * w[i][k]
            out.append(acc + b[k])
        return out

    def step():
        loss = Value(0.0)
        count = 0
        for x, y in zip(xs, ys, strict=True):
            (w1, b1), (w2, b2) = layers
            hidden = [activation(h) for h in dense(w1, b1, x)]
            for p, t in zip(dense(w2, b2, hidden), y, strict=True):
                loss = loss + (t - p) ** 2
                count += 1
        loss = loss / count
        loss.backward()
        for p in params:
            p.data -= LEARNING_RATE * p.grad
            p.grad = 0
        return loss.data

    sys.setrecursionlimit(100_000)  # micrograd sorts its graph recursively, as deep as a sum
    runs = [timing.timed(step) for _ in range(steps)]
    return statistics.mean(took for took, _ in runs), runs[0][1]


# --- report -------------------------------------------------------------------------------------


def main(args):
    print(timing.machine())
    print(
        "\nReference losses (first three steps from the fixed weights; identical across builds "
        "that keep every value and gradient):"
    )
    for line in reference_losses():
        print(f"  {line}")
    if args.losses:
        return

    counting = shutil.which("valgrind") is not None
    for name, spec in NETWORKS.items():
        n0, n1, n2 = spec["sizes"]
        activation = "ReLU" if spec["relu"] else "Tanh"
        nodes = nodes_per_step(name)
        print(
            f"\n{name}: {n0}-{n1}-{n2} {activation}, MSE, batch {spec['batch']}: "
            f"{nodes:,} nodes per step"
        )
        drift = check_against_tape(name)
        print(
            f"  same work as the tape: equal first loss; largest weight difference after one "
            f"step {drift:.1e} (the tape may sum a gradient in another order)"
        )
        rounds = (3 if args.quick else 7) if name == "B" else (5 if args.quick else 15)
        steps, extra = STEPS[name]
        engine_times, tape_times = step_times(name, rounds, steps)
        engine_step, floor = timing.median(engine_times), timing.median(tape_times)
        ratios = timing.ratios(engine_times, tape_times)
        ratio = timing.median(ratios)
        print(
            f"  wall time per step: engine {engine_step * 1e3:8.2f} ms, tape {floor * 1e3:8.2f} ms "
            f"(medians of {rounds} rounds of {steps} step{'s' if steps > 1 else ''} each)"
        )
        print(
            f"    ratio {timing.spread(ratios)}"
            + (f"; {timing.verdict(ratio, TARGET_TIME[name])}" if name in TARGET_TIME else "")
        )
        print(
            f"    engine {engine_step * 1e9 / nodes:.1f} ns/node, "
            f"tape {floor * 1e9 / nodes:.1f} ns/node"
        )
        if not counting:
            print("  instructions: valgrind not found, not counted")
        elif args.quick and name == "B":
            print("  instructions: not counted with --quick")
        else:
            ours = instructions_per_step("engine", name, extra)
            floor = instructions_per_step("tape", name, extra)
            pending = instructions_per_step("pending-tape", name, extra)
            counted = instructions_per_step("counted-tape", name, extra)
            ratio = ours / floor
            print(
                f"  instructions per step: engine {ours / 1e6:8.2f} M, tape {floor / 1e6:8.2f} M "
                f"(callgrind)"
            )
            print(
                f"    ratio {ratio:.2f}x; engine {ours / nodes:.1f}, tape {floor / nodes:.1f} "
                f"per node"
                + (
                    f"; {timing.verdict(ratio, TARGET_INSTRUCTIONS[name])}"
                    if name in TARGET_INSTRUCTIONS
                    else ""
                )
            )
            print(
                f"    the tape keeping the engine's pending counts: {pending / 1e6:.2f} M, "
                f"{pending / floor:.2f}x the tape, {pending / nodes:.1f} per node"
            )
            print(
                f"    the tape keeping the engine's reference and pending counts: "
                f"{counted / 1e6:.2f} M, {counted / floor:.2f}x the tape, {counted / nodes:.1f} "
                f"per node (in one sweep, nothing freed)"
            )
        if args.micrograd:
            steps = 1 if name == "B" else 2
            mg, loss = micrograd_step_time(name, steps)
            ours = make("engine", name).step()
            if abs(loss - ours) > 1e-9:
                raise SystemExit(f"{name}: micrograd's first loss {loss!r} is not {ours!r}")
            print(
                f"  micrograd 0.1.0 (collector on, as its users run it): {mg * 1e3:,.0f} ms per "
                f"step, mean of {steps}; {mg / engine_step:,.0f}x the engine's time; first loss "
                f"{'identical' if loss == ours else f'within {abs(loss - ours):.1e}'}"
            )

    rounds = 3 if args.quick else 7
    print(
        f"\nChain of {CHAIN:,} additions (x = x + one), backward, ns per node in {rounds} rounds "
        f"of engine then tape:"
    )
    ours, floor = chain(rounds)
    for name, values in (("engine", ours), ("tape", floor)):
        best, median = min(values) * 1e9, timing.median(values) * 1e9
        print(f"  {name:6s} best {best:5.2f}, median {median:5.2f}")
    ratios = timing.ratios(ours, floor)
    print(
        f"  ratio, median of rounds {timing.spread(ratios)}; "
        f"{timing.verdict(timing.median(ratios), TARGET_CHAIN)}"
    )
    print(f"\nload average at the end {', '.join(f'{v:.2f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds; B not counted")
    parser.add_argument("--losses", action="store_true", help="print the reference losses only")
    parser.add_argument("--micrograd", action="store_true", help="also time micrograd 0.1.0")
    parser.add_argument("--run", nargs=3, metavar=("KIND", "NET", "STEPS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run:
        kind, name, count = args.run
        timing.run_counted_steps(make(kind, name), int(count))
    else:
        main(args)
