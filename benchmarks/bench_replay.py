"""The recorded step re-run in place (morvane.recorded_step) against the ordinary step and the floor
tape, on bench_train.py's workloads A and B (same fixed weights, inputs, targets, MSE, plain
gradient descent):

    A: Linear(64, 32), Tanh, Linear(32, 10), MSE, batch 32
    B: Linear(784, 128), ReLU, Linear(128, 10), MSE, batch 16

Printed per network: that the re-run's losses and weights equal the ordinary step's to the bit
over the first steps; instructions per step of the re-run, the ordinary step and the tape, each
counted by callgrind as the difference between runs of different step counts (start-up and the
one recording cancel); wall time per step, re-run and tape alternating in rounds (medians), with
the load average.

    python benchmarks/bench_replay.py            # everything (several minutes)
    python benchmarks/bench_replay.py --quick    # fewer rounds, no instruction count for B
    python benchmarks/bench_replay.py --ordinary # also count B's ordinary step (minutes more)

Needs the morvane package (installed by scripts/setup.sh, or on PYTHONPATH) and valgrind for the
instruction counts.
"""

import argparse
import os
import shutil
import sys

import morvane as mv
import numpy as np
import timing
from bench_train import LEARNING_RATE, NETWORKS, EngineMlp, digest, fixed_data, make
from morvane.recorded_step import RecordedStep

TARGET_INSTRUCTIONS = 0.7  # of the tape's, per step
KINDS = ("replay", "engine", "tape")


class ReplayMlp(EngineMlp):
    """bench_train's engine network, stepped by a RecordedStep: recorded at the first step, then
    re-run in place."""

    def __init__(self, name, weights, inputs, targets):
        super().__init__(name, weights, inputs, targets)
        self.inputs, self.targets = np.array(inputs), np.array(targets)
        self.recorded = RecordedStep(self.net, self.opt, mv.MSELoss)

    def step(self):
        return self.recorded.step(self.inputs, self.targets)


def build(kind, name):
    if kind != "replay":
        return make(kind, name)
    weights, inputs, targets = fixed_data(name)
    return ReplayMlp(name, weights, inputs, targets)


def check_identical(name, steps=5):
    ordinary, replay = build("engine", name), build("replay", name)
    ours = [replay.step() for _ in range(steps)]
    theirs = [ordinary.step() for _ in range(steps)]
    if ours != theirs or digest(replay.parameters()) != digest(ordinary.parameters()):
        raise SystemExit(f"{name}: the re-run step is not the ordinary step to the bit")
    if replay.recorded.counts["replayed"] != steps - 1:
        raise SystemExit(f"{name}: the graph was not re-run: {replay.recorded.counts}")
    return digest(replay.parameters())


def instructions_per_step(kind, name, extra):
    """Instructions of a step of `kind`, start-up excluded; the re-run's recording is in both runs
    (their first step), so only re-runs are counted."""
    return timing.instructions_per_step(
        lambda steps: [sys.executable, os.path.abspath(__file__), "--run", kind, name, str(steps)],
        extra,
    )


def step_times(name, rounds, steps):
    """Seconds per step of the re-run and of the tape, in turns; per-round ratios."""
    replay, tape = build("replay", name), build("tape", name)
    replay.step(), replay.step(), tape.step()  # recorded, and warm

    def per_step(workload):
        return lambda: timing.timed(lambda: [workload.step() for _ in range(steps)])[0] / steps

    figures = timing.alternate({"replay": per_step(replay), "tape": per_step(tape)}, rounds)
    return figures["replay"], figures["tape"]


def main(args):
    print(timing.machine())
    counting = shutil.which("valgrind") is not None
    for name, spec in NETWORKS.items():
        n0, n1, n2 = spec["sizes"]
        print(
            f"\n{name}: {n0}-{n1}-{n2} {'ReLU' if spec['relu'] else 'Tanh'}, MSE, "
            f"batch {spec['batch']}, lr {LEARNING_RATE}"
        )
        print(f"  re-run = ordinary step to the bit over 5 steps; weights {check_identical(name)}")
        if not counting:
            print("  instructions: valgrind not found, not counted")
        elif args.quick and name == "B":
            print("  instructions: not counted with --quick")
        else:
            # Importing numpy and the companion varies a run's count by up to a few hundred
            # thousand instructions from one run to the next: enough steps to make that small.
            extra = {"A": 50, "B": 3, "A1": 400}[name]
            kinds = ("replay", "tape") if name == "B" and not args.ordinary else KINDS
            counts = {kind: instructions_per_step(kind, name, extra) for kind in kinds}
            ratio = counts["replay"] / counts["tape"]
            ordinary = counts.get("engine")
            print(
                f"  instructions per step (callgrind): re-run {counts['replay'] / 1e6:7.3f} M, "
                + (f"ordinary {ordinary / 1e6:7.3f} M, " if ordinary else "")
                + f"tape {counts['tape'] / 1e6:7.3f} M"
            )
            print(
                f"    re-run / tape {ratio:.2f}x ({timing.verdict(ratio, TARGET_INSTRUCTIONS)})"
                + (f"; re-run / ordinary {counts['replay'] / ordinary:.2f}x" if ordinary else "")
            )
        rounds = (5 if args.quick else 15) if name != "B" else (3 if args.quick else 7)
        steps = 2 if name == "B" else 20
        ours, floor = step_times(name, rounds, steps)
        print(
            f"  wall time per step: re-run {timing.median(ours) * 1e3:7.3f} ms, tape "
            f"{timing.median(floor) * 1e3:7.3f} ms (medians of {rounds} alternating rounds of "
            f"{steps} steps); ratio {timing.spread(timing.ratios(ours, floor))}"
        )
    print(f"\n{timing.machine()} at the end")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds; B not counted")
    parser.add_argument("--ordinary", action="store_true", help="also count B's ordinary step")
    parser.add_argument("--run", nargs=3, metavar=("KIND", "NET", "STEPS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run:
        kind, name, count = args.run
        timing.run_counted_steps(build(kind, name), int(count))
    elif shutil.which("setarch") and not os.environ.get("BENCH_REPLAY_FIXED_LAYOUT"):
        # Without address randomisation, inherited by the counted runs: the recording's walks
        # hash chunk addresses, and two runs laid out differently would not cancel.
        os.environ["BENCH_REPLAY_FIXED_LAYOUT"] = "1"
        os.execvp("setarch", ["setarch", "-R", sys.executable, *sys.argv])
    else:
        main(args)
