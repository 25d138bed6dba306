"""The training step side by side, on bench_train.py's workloads (same fixed weights, inputs,
targets, MSE, plain gradient descent):

    A: Linear(64, 32), Tanh, Linear(32, 10), MSE, batch 32
    B: Linear(784, 128), ReLU, Linear(128, 10), MSE, batch 16

Printed per network: that the ordinary step, the re-run node by node and the dense re-run give the
same losses and weights to the bit over the first steps; wall time per step of the ordinary step,
both re-runs and the same step written plainly in numpy (float64: forward, MSE, backward, the
gradient step), each in turns over rounds (medians; the load average is printed, since other
processes share the machine); the dense re-run against numpy, the target being 3x at most; the
first (recording) step of a fit against ordinary steps, target 3 at most; with --count,
instructions per step counted by callgrind (the difference of runs of different step counts).
PyTorch and JAX are timed too where importable.

    python benchmarks/bench_dense.py            # wall times
    python benchmarks/bench_dense.py --count    # and callgrind instruction counts (minutes)

Every contender runs on one thread: numpy's BLAS is held to one before it is imported.
"""

import os

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import argparse  # noqa: E402
import shutil  # noqa: E402
import sys  # noqa: E402

import morvane as mv  # noqa: E402
import numpy as np  # noqa: E402
import timing  # noqa: E402
from bench_train import LEARNING_RATE, NETWORKS, EngineMlp, digest, fixed_data, make  # noqa: E402
from morvane.recorded_step import RecordedStep  # noqa: E402

TARGET_NUMPY = 3.0  # dense re-run / numpy step
TARGET_RECORDING = 3.0  # the recording step, in ordinary steps
KINDS = ("ordinary", "node", "dense", "numpy")


class ReplayMlp(EngineMlp):
    """bench_train's engine network stepped by a RecordedStep, dense or node by node."""

    def __init__(self, name, dense):
        weights, inputs, targets = fixed_data(name)
        super().__init__(name, weights, inputs, targets)
        self.inputs, self.targets = np.array(inputs), np.array(targets)
        self.recorded = RecordedStep(self.net, self.opt, mv.MSELoss, dense=dense)

    def step(self):
        return self.recorded.step(self.inputs, self.targets)


class NumpyMlp:
    """The same step in plain numpy, float64."""

    def __init__(self, name):
        weights, inputs, targets = fixed_data(name)
        self.relu = NETWORKS[name]["relu"]
        (w1, b1), (w2, b2) = weights
        self.w1, self.b1 = np.array(w1), np.array(b1)
        self.w2, self.b2 = np.array(w2), np.array(b2)
        self.x, self.y = np.array(inputs), np.array(targets)

    def step(self):
        h = self.x @ self.w1 + self.b1
        a = np.maximum(h, 0.0) if self.relu else np.tanh(h)
        out = a @ self.w2 + self.b2
        diff = out - self.y
        loss = float(np.mean(diff * diff))
        d_out = diff * (2.0 / diff.size)
        d_a = d_out @ self.w2.T
        d_h = d_a * (h > 0) if self.relu else d_a * (1.0 - a * a)
        self.w2 -= LEARNING_RATE * (a.T @ d_out)
        self.b2 -= LEARNING_RATE * d_out.sum(axis=0)
        self.w1 -= LEARNING_RATE * (self.x.T @ d_h)
        self.b1 -= LEARNING_RATE * d_h.sum(axis=0)
        return loss


def optional_frameworks():
    """Steps of the same network in PyTorch and JAX, where they are installed."""
    found = {}
    try:
        import torch
    except ImportError:
        torch = None
    if torch is not None:
        torch.set_num_threads(1)

        class TorchMlp:
            def __init__(self, name):
                weights, inputs, targets = fixed_data(name)
                self.relu = NETWORKS[name]["relu"]
                self.params = [
                    torch.tensor(v, dtype=torch.float64, requires_grad=True)
                    for w, b in weights
                    for v in (w, b)
                ]
                self.x = torch.tensor(inputs, dtype=torch.float64)
                self.y = torch.tensor(targets, dtype=torch.float64)

            def step(self):
                w1, b1, w2, b2 = self.params
                h = self.x @ w1 + b1
                a = torch.relu(h) if self.relu else torch.tanh(h)
                loss = torch.mean((a @ w2 + b2 - self.y) ** 2)
                loss.backward()
                with torch.no_grad():
                    for p in self.params:
                        p -= LEARNING_RATE * p.grad
                        p.grad = None
                return float(loss.detach())

        found["torch"] = TorchMlp
    try:
        import jax
        import jax.numpy as jnp
    except ImportError:
        jax = None
    if jax is not None:
        jax.config.update("jax_enable_x64", True)

        class JaxMlp:
            def __init__(self, name):
                weights, inputs, targets = fixed_data(name)
                relu = NETWORKS[name]["relu"]
                self.params = [jnp.array(v) for w, b in weights for v in (w, b)]
                self.x, self.y = jnp.array(inputs), jnp.array(targets)

                def loss(params, x, y):
                    w1, b1, w2, b2 = params
                    h = x @ w1 + b1
                    a = jax.nn.relu(h) if relu else jnp.tanh(h)
                    return jnp.mean((a @ w2 + b2 - y) ** 2)

                def update(params, x, y):
                    value, grads = jax.value_and_grad(loss)(params, x, y)
                    return [
                        p - LEARNING_RATE * g for p, g in zip(params, grads, strict=True)
                    ], value

                self.update = jax.jit(update)

            def step(self):
                self.params, value = self.update(self.params, self.x, self.y)
                return float(value)

        found["jax"] = JaxMlp
    return found


FRAMEWORKS = {}  # filled by main() with what is importable


def build(kind, name):
    if kind in FRAMEWORKS:
        return FRAMEWORKS[kind](name)
    if kind == "ordinary":
        return make("engine", name)
    if kind == "numpy":
        return NumpyMlp(name)
    return ReplayMlp(name, dense=kind == "dense")


def check_identical(name, steps=5):
    runs = {kind: build(kind, name) for kind in ("ordinary", "node", "dense")}
    results = {
        kind: ([w.step() for _ in range(steps)], digest(w.parameters())) for kind, w in runs.items()
    }
    if len({repr(r) for r in results.values()}) != 1:
        raise SystemExit(f"{name}: the re-runs are not the ordinary step to the bit: {results}")
    for kind in ("node", "dense"):
        recorded = runs[kind].recorded
        graphs = list(recorded._graphs.values())
        if recorded.counts["replayed"] != steps - 1 or graphs[0].dense != (kind == "dense"):
            raise SystemExit(f"{name}: the {kind} re-run did not run: {recorded.counts}")
    return results["dense"][1]


def step_times(name, kinds, rounds, steps):
    workloads = {kind: build(kind, name) for kind in kinds}
    for workload in workloads.values():
        workload.step(), workload.step()  # recorded (or compiled), and warm

    def per_step(workload):
        return lambda: timing.timed(lambda: [workload.step() for _ in range(steps)])[0] / steps

    return timing.alternate({k: per_step(w) for k, w in workloads.items()}, rounds)


def recording_cost(name, rounds):
    """The first step of a fresh RecordedStep (recording, capture, dense build) in ordinary
    steps, per round."""
    ratios = []
    for _ in range(rounds):
        ordinary = build("ordinary", name)
        ordinary.step()
        ordinary_time = timing.timed(ordinary.step)[0]
        first = build("dense", name)
        ratios.append(timing.timed(first.step)[0] / ordinary_time)
    return ratios


def instructions_per_step(kind, name, extra):
    return timing.instructions_per_step(
        lambda steps: [sys.executable, os.path.abspath(__file__), "--run", kind, name, str(steps)],
        extra,
    )


def main(args):
    print(timing.machine())
    FRAMEWORKS.update(optional_frameworks())
    print(f"also timed: {', '.join(FRAMEWORKS) or 'nothing (neither PyTorch nor JAX importable)'}")

    for name in ("A", "B"):
        spec = NETWORKS[name]
        n0, n1, n2 = spec["sizes"]
        print(
            f"\n{name}: {n0}-{n1}-{n2} {'ReLU' if spec['relu'] else 'Tanh'}, MSE, "
            f"batch {spec['batch']}, lr {LEARNING_RATE}"
        )
        same = check_identical(name)
        print(f"  ordinary = node re-run = dense re-run to the bit; weights {same}")
        kinds = KINDS + tuple(FRAMEWORKS)
        rounds, steps = (9, 20) if name == "A" else (7, 3)
        figures = step_times(name, kinds, rounds, steps)
        line = ", ".join(f"{k} {timing.median(figures[k]) * 1e3:.3f} ms" for k in kinds)
        print(f"  wall time per step (medians of {rounds} alternating rounds of {steps}): {line}")
        ratio = timing.ratios(figures["dense"], figures["numpy"])
        print(
            f"    dense / numpy {timing.spread(ratio)} "
            f"({timing.verdict(timing.median(ratio), TARGET_NUMPY)}); dense / node "
            f"{timing.spread(timing.ratios(figures['dense'], figures['node']))}; dense / ordinary "
            f"{timing.spread(timing.ratios(figures['dense'], figures['ordinary']))}"
        )
        first = recording_cost(name, 5)
        print(
            f"  first (recording) step: {timing.spread(first)} ordinary steps "
            f"({timing.verdict(timing.median(first), TARGET_RECORDING)})"
        )
        if args.count:
            if not shutil.which("valgrind"):
                print("  instructions: valgrind not found, not counted")
                continue
            extra = {"A": 50, "B": 5}[name]
            counted = ("dense", "node", "numpy") + (("ordinary",) if name == "A" else ())
            counts = {k: instructions_per_step(k, name, extra) for k in counted}
            print(
                "  instructions per step (callgrind): "
                + ", ".join(f"{k} {counts[k] / 1e6:.3f} M" for k in counted)
            )
    print(f"\n{timing.machine()} at the end")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", action="store_true", help="also count instructions")
    parser.add_argument("--run", nargs=3, metavar=("KIND", "NET", "STEPS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run:
        kind, name, count = args.run
        timing.run_counted_steps(build(kind, name), int(count))
    else:
        main(args)
