"""Memory the engine holds: per node of a long graph, after a graph is dropped, and across training
steps. Every figure comes from a fresh interpreter, reading its resident set (/proc/self/statm)
and its minor page faults (getrusage).

    bytes per node        resident growth while a chain of 2,000,000 additions is held
    held after a drop     a batch of 10,000 x 2 through 2-16-16-1 (ReLU) forward, then dropped
    (a) repeated steps    20 steps of B (784-128-10 ReLU, batch 16): resident memory and page
                          faults per step; what is reused should stay, without new faults
    (b) a one-off graph   200 steps of A (64-32-10 Tanh, batch 32) alone, against the same after a
                          chain of 10,000,000 nodes was built and dropped; what is not reused
                          should come back
    (c) memory kept, then 5 steps of B, then: 2.5 s without graphs and one release; or
        unused                `morvane.release_memory()` at once: resident memory after each

    python benchmarks/bench_memory.py
"""

import argparse
import gc
import json
import os
import subprocess
import sys

import _morvane as mv
import timing

TARGET_BYTES_PER_NODE = 64
TARGET_ONE_OFF_MIB = 64

MIB = 2**20


resident_bytes, minor_faults = timing.resident_bytes, timing.minor_faults


def chain(length):
    one = mv.Var(1.0)
    x = mv.Var(0.5)
    for _ in range(length):
        x = x + one
    return x


# --- the scenarios, each run in its own interpreter ---------------------------------------------


def bytes_per_node():
    length = 2_000_000
    gc.disable()
    warm = chain(1000)  # the loop's and the pool's first allocations, not per node
    del warm
    before = resident_bytes()
    out = chain(length)
    after = resident_bytes()
    del out
    return {"bytes_per_node": (after - before) / length}


def held_after_drop():
    layers = [mv.Linear(2, 16), mv.ReLU(), mv.Linear(16, 16), mv.ReLU(), mv.Linear(16, 1)]
    net = mv.NeuralNetwork(layers)
    rows = 10_000
    x = mv.Matrix(rows, 2)
    for i in range(rows):
        x[i] = [i / rows, 1.0 - i / rows]
    gc.collect()
    before = resident_bytes()
    out = net.forward(x)
    peak = resident_bytes()
    del out
    gc.collect()
    after = resident_bytes()
    return {"graph": peak - before, "held": after - before}


def repeated_steps():
    from bench_train import make

    engine = make("engine", "B")
    resident, faults = [], []
    for _ in range(20):
        start = minor_faults()
        engine.step()
        faults.append(minor_faults() - start)
        resident.append(resident_bytes())
    return {"resident": resident, "faults": faults}


def steps_of_a(after_chain):
    from bench_train import make

    if after_chain:
        out = chain(10_000_000)
        peak = resident_bytes()
        del out
    else:
        peak = None
    engine = make("engine", "A")
    for _ in range(200):
        engine.step()
    return {"resident": resident_bytes(), "chain_peak": peak}


def kept_then_unused(on_demand):
    import time

    import morvane
    from bench_train import make

    engine = make("engine", "B")
    for _ in range(5):
        engine.step()
    kept = resident_bytes()
    if on_demand:
        seconds, _ = timing.timed(morvane.release_memory)
    else:
        time.sleep(2.5)
        seconds, _ = timing.timed(lambda: mv.Var(1.0) + mv.Var(1.0))  # its release notices idling
    return {"kept": kept, "after": resident_bytes(), "seconds": seconds}


SCENARIOS = {
    "bytes_per_node": bytes_per_node,
    "held_after_drop": held_after_drop,
    "repeated_steps": repeated_steps,
    "a_alone": lambda: steps_of_a(False),
    "a_after_chain": lambda: steps_of_a(True),
    "idle": lambda: kept_then_unused(False),
    "on_demand": lambda: kept_then_unused(True),
}


def run(name):
    result = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--scenario", name],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(result.stdout)


# --- report -------------------------------------------------------------------------------------


def verdict(met):
    return "met" if met else "MISSED"


def main():
    print(f"Python {sys.version.split()[0]}; each figure from a fresh interpreter.")

    per_node = run("bytes_per_node")["bytes_per_node"]
    print(
        f"\nbytes per node of a 2,000,000-node chain: {per_node:.1f} "
        f"(target <= {TARGET_BYTES_PER_NODE}: {verdict(per_node <= TARGET_BYTES_PER_NODE)})"
    )

    drop = run("held_after_drop")
    print(
        f"\n10,000 x 2 through 2-16-16-1 (ReLU): the graph took {drop['graph'] / MIB:.0f} MiB; "
        f"held after it was dropped: {drop['held'] / MIB:.1f} MiB"
    )

    steps = run("repeated_steps")
    resident = [r / MIB for r in steps["resident"]]
    print("\n(a) 20 steps of B: resident MiB after each step, and minor page faults in it")
    print("  resident: " + " ".join(f"{r:.0f}" for r in resident))
    print("  faults:   " + " ".join(str(f) for f in steps["faults"]))
    later = resident[1:]
    growth = max(later) - min(later)
    faults_after = max(steps["faults"][2:])
    print(
        f"  after the second step: resident within {growth:.1f} MiB, at most {faults_after} "
        f"faults per step"
    )

    alone = run("a_alone")
    after = run("a_after_chain")
    extra = (after["resident"] - alone["resident"]) / MIB
    print("\n(b) 200 steps of A, alone and after a 10,000,000-node chain was built and dropped")
    print(
        f"  resident at the end: alone {alone['resident'] / MIB:.0f} MiB, after the chain "
        f"{after['resident'] / MIB:.0f} MiB (the chain held {after['chain_peak'] / MIB:.0f} MiB)"
    )
    print(
        f"  difference {extra:.1f} MiB (target <= {TARGET_ONE_OFF_MIB}: "
        f"{verdict(extra <= TARGET_ONE_OFF_MIB)})"
    )

    print("\n(c) 5 steps of B, then memory not used again: resident MiB before and after")
    for name, how in (("idle", "2.5 s idle, one release"), ("on_demand", "release_memory()")):
        freed = run(name)
        print(
            f"  {how:<24} {freed['kept'] / MIB:5.0f} -> {freed['after'] / MIB:4.0f} MiB "
            f"(the call or release took {freed['seconds'] * 1e3:.1f} ms)"
        )


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scenario", choices=sorted(SCENARIOS), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.scenario:
        print(json.dumps(SCENARIOS[args.scenario]()))
    else:
        main()
