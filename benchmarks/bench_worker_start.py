"""How long morvane.distributed.fit takes to get its workers ready, first and again.

In one Ray session: a first call starts its worker processes; later calls on the same network
shape take the idle workers over, and one on another shape (other layers and loss) rebuilds the
replica inside them. Printed per call: "start_seconds" (from asking for the workers to every
worker holding the run's state), the whole call's wall time, and how many workers were taken over.
Then release_workers() and one more call, which starts afresh.

Ray may listen on any address, so the benchmark runs itself in a private network with only
loopback (scripts/private_network.sh).

    .venv/bin/python benchmarks/bench_worker_start.py [--workers 2]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import morvane as mv
import numpy as np
import timing

ROOT = Path(__file__).resolve().parent.parent


def call(workers, width, loss):
    from morvane import distributed

    rng = np.random.default_rng(0)
    x = rng.normal(size=(256, 16))
    y = (x[:, :1] > 0).astype(float)
    layers = [mv.Linear(16, width), mv.ReLU(), mv.Linear(width, 1)]
    if loss is mv.BCELoss:
        layers.append(mv.Sigmoid())
    net = mv.NeuralNetwork(layers)
    mv.seed_weights(net, seed=0)
    stats = {}
    started = time.perf_counter()
    distributed.fit(
        net, mv.SGDOptimizer(0.05, net), x, y, loss, workers=workers, epochs=1, batch_size=64,
        seed=0, verbose=0, stats=stats,
    )  # fmt: skip
    return stats["start_seconds"], time.perf_counter() - started, stats["reused_workers"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()
    if os.environ.get("MORVANE_PRIVATE_NETWORK") != "1":
        script = ROOT / "scripts" / "private_network.sh"
        sys.exit(subprocess.call([str(script), sys.executable, *sys.argv]))

    import ray
    from morvane import distributed

    temp = tempfile.mkdtemp(prefix="mvray-", dir="/tmp")
    ray.init(num_cpus=args.workers, include_dashboard=False, log_to_driver=False, _temp_dir=temp)
    print(timing.machine())
    print(f"{args.workers} workers, one epoch of 4 steps per call")
    calls = [
        ("first call", 32, mv.MSELoss),
        ("second, same shape", 32, mv.MSELoss),
        ("third, same shape", 32, mv.MSELoss),
        ("other shape and loss", 48, mv.BCELoss),
    ]
    try:
        for name, width, loss in calls:
            start, whole, reused = call(args.workers, width, loss)
            print(f"{name:>22}: start {start:6.3f} s, call {whole:6.3f} s, {reused} taken over")
        distributed.release_workers()
        start, whole, reused = call(args.workers, 32, mv.MSELoss)
        print(f"{'after release_workers':>22}: start {start:6.3f} s, call {whole:6.3f} s, "
              f"{reused} taken over")  # fmt: skip
    finally:
        ray.shutdown()
        shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    main()
