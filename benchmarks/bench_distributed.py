"""Data-parallel throughput on Ray: workload B (784-128-10, ReLU, MSE) at a global batch of 64.

Printed, each the median of alternating rounds: examples per second (over the epochs after the
first, so that a fresh worker's start and first steps do not count) of morvane.fit, and of
morvane.distributed.fit with 1 and 2 workers, the speed-up over fit, and the share of a step the
driver spends waiting on anything but the slowest worker's computation (sending the step and
the gradients through the object store, summing them): 1 - slowest worker's compute seconds /
step seconds. Then what the same measurements predict for N machines (see the README).

Ray may listen on any address, so the benchmark runs itself in a private network with only
loopback (scripts/private_network.sh). Its workers each take one of this machine's cores; the
driver runs beside them.

    .venv/bin/python benchmarks/bench_distributed.py
    .venv/bin/python benchmarks/bench_distributed.py --quick
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import morvane as mv
import numpy as np
import timing

ROOT = Path(__file__).resolve().parent.parent
BATCH = 64
SIZES = (784, 128, 10)


def workload(rows):
    net = mv.NeuralNetwork([mv.Linear(SIZES[0], SIZES[1]), mv.ReLU(), mv.Linear(*SIZES[1:])])
    mv.seed_weights(net, seed=0)
    rng = np.random.default_rng(0)
    x = rng.normal(size=(rows, SIZES[0]))
    y = np.eye(SIZES[2])[rng.integers(0, SIZES[2], rows)]
    return net, mv.SGDOptimizer(0.01, net, momentum=0.9), x, y


def steady_rate(train, rows, epochs):
    """Examples per second over the epochs after the first: a fresh worker's first steps also
    grow its node pool from the system, which a long run pays once."""
    ends = []
    train(lambda epoch, logs: ends.append(time.perf_counter()), epochs)
    return rows * (epochs - 1) / (ends[-1] - ends[0])


def plain_run(rows, epochs):
    net, opt, x, y = workload(rows)

    def train(on_epoch_end, epochs):
        mv.fit(
            net,
            opt,
            x,
            y,
            mv.MSELoss,
            batch_size=BATCH,
            seed=0,
            verbose=0,
            epochs=epochs,
            on_epoch_end=on_epoch_end,
        )  # the recorded graph re-run, as the workers re-run theirs: the same work, split or not

    return steady_rate(train, rows, epochs), None


def distributed_run(rows, epochs, workers):
    from morvane import distributed

    net, opt, x, y = workload(rows)
    stats = {}

    def train(on_epoch_end, epochs):
        distributed.fit(
            net,
            opt,
            x,
            y,
            mv.MSELoss,
            workers=workers,
            batch_size=BATCH,
            seed=0,
            verbose=0,
            epochs=epochs,
            on_epoch_end=on_epoch_end,
            stats=stats,
        )

    rate = steady_rate(train, rows, epochs)
    waiting = 1 - max(stats["worker_compute_seconds"]) / stats["step_seconds"]
    return rate, waiting


def predicted(step_seconds, gradient_bytes, machines, bandwidth):
    """Examples per second of `machines` one-worker machines at the global batch: each computes
    BATCH / machines rows, and every step the driver's link carries one gradient in and the summed
    gradient out per machine (a star: its cost grows with the machine count)."""
    transfer = 2 * machines * gradient_bytes / bandwidth
    return BATCH / (step_seconds / machines + transfer)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds and steps")
    args = parser.parse_args()
    if os.environ.get("MORVANE_PRIVATE_NETWORK") != "1":
        script = ROOT / "scripts" / "private_network.sh"
        sys.exit(subprocess.call([str(script), sys.executable, *sys.argv]))

    import ray

    rounds, steps, epochs = (1, 10, 2) if args.quick else (3, 20, 4)
    rows = steps * BATCH
    ray.init(
        num_cpus=2,
        include_dashboard=False,
        log_to_driver=False,
        _temp_dir=tempfile.mkdtemp(prefix="mvray-", dir="/tmp"),
    )
    runs = {"fit": plain_run, "1 worker": lambda r, e: distributed_run(r, e, 1)}
    runs["2 workers"] = lambda r, e: distributed_run(r, e, 2)
    figures = timing.alternate(
        {name: lambda run=run: run(rows, epochs) for name, run in runs.items()}, rounds
    )
    ray.shutdown()

    base = timing.median([rate for rate, _ in figures["fit"]])
    print(
        f"workload B, global batch {BATCH}: examples/s over epochs 2 to {epochs} of {steps} "
        f"steps, median of {rounds} alternating rounds"
    )
    for name, results in figures.items():
        rate = timing.median([r for r, _ in results])
        line = f"{name:>10}: {rate:8.1f} examples/s ({rate / base:.2f}x fit)"
        if results[0][1] is not None:
            share = timing.median([w for _, w in results])
            line += f", driver waiting beyond the slowest worker {share:6.1%} of a step"
        print(line)

    parameters = SIZES[0] * SIZES[1] + SIZES[1] + SIZES[1] * SIZES[2] + SIZES[2]
    gradient_bytes = 8 * parameters
    step_seconds = BATCH / base
    print(f"\none step of fit: {step_seconds * 1e3:.1f} ms; gradient {gradient_bytes:,} bytes")
    print("predicted examples/s for N machines, one worker each:")
    for label, bandwidth in [("1 Gbit/s", 125e6), ("10 Gbit/s", 1.25e9)]:
        cells = [
            f"N={n}: {predicted(step_seconds, gradient_bytes, n, bandwidth):7.0f}"
            for n in (1, 2, 4, 8, 16)
        ]
        print(f"{label:>10}: " + "  ".join(cells))


if __name__ == "__main__":
    main()
