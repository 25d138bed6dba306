"""The scalar engine against micrograd 0.1.0 (pure Python) doing the same work.

Measures, for both: the cost of one `a + b` and one `a * 2.0` issued from Python, the cost per node
of back-propagating a chain of additions, and the resident memory that each node of a long chain
holds. Prints the figures side by side, their ratios, and the targets.

    PYTHONPATH=build/<dir> .venv/bin/python benchmarks/bench_scalar.py

Needs `pip install micrograd==0.1.0`. Runs in well under a minute.
"""

import argparse
import gc
import subprocess
import sys
import timeit

import timing

OPS_PER_RUN = 200_000
CHAIN = 1_000_000
MEMORY_CHAIN = 1_000_000

TARGET_BUILD = 10.0  # build from Python at least this many times faster
TARGET_BACKWARD = 50.0  # backward at least this many times faster per node
TARGET_MEMORY = 1 / 8  # bytes per node at most this fraction of micrograd's


def engines():
    import _morvane
    from micrograd.engine import Value

    return {"morvane": _morvane.Var, "micrograd": Value}


def ns_per_op(make, statement):
    """Best of five runs of `statement` on two fresh leaves, in nanoseconds per execution.

    Both engines run with the interpreter's default settings, as their users run them: timeit's
    habit of switching the garbage collector off is undone. micrograd's nodes are reference cycles
    (each holds a closure that refers back to it), so only the collector reclaims them.
    """
    timer = timeit.Timer(
        statement, setup="gc.enable()", globals={"a": make(1.5), "b": make(2.5), "gc": gc}
    )
    best = float("inf")
    for _ in range(5):
        best = min(best, timer.timeit(OPS_PER_RUN))
        gc.collect()
    return best / OPS_PER_RUN * 1e9


def build_chain(make, length):
    one = make(1.0)
    x = make(0.5)
    for _ in range(length):
        x = x + one
    return x


def backward_ns_per_node(name, make, length):
    """Time of backward() over a chain of `length` additions, per node, collector on."""
    best = float("inf")
    runs = 5 if name == "morvane" else 1
    for _ in range(runs):
        out = build_chain(make, length)
        gc.collect()

        def backward(out=out):
            out.grad = 1.0  # micrograd's backward sets this itself
            out.backward()

        best = min(best, timing.timed(backward)[0])
        del out, backward
        gc.collect()
    return best / length * 1e9


def measure_memory(name, length):
    """Runs in a fresh interpreter: resident growth while a chain of `length` nodes is held."""
    make = engines()[name]
    gc.disable()
    warm = build_chain(make, 1000)  # first allocations of the engine and the loop, not per node
    del warm
    before = timing.resident_bytes()
    out = build_chain(make, length)
    after = timing.resident_bytes()
    del out
    print((after - before) / length)


def memory_per_node(name, length):
    result = subprocess.run(
        [sys.executable, __file__, "--memory", name, str(length)],
        capture_output=True,
        text=True,
        check=True,
    )
    return float(result.stdout)


def verdict(met):
    return "met" if met else "MISSED"


def main():
    make = engines()
    print(f"Python {sys.version.split()[0]}; one node per operation in both engines.\n")

    print(f"Build from Python, ns per operation (best of 5 x {OPS_PER_RUN:,}, collector on):")
    build_ratios = []
    for statement in ["a + b", "a * 2.0"]:
        ours = ns_per_op(make["morvane"], statement)
        theirs = ns_per_op(make["micrograd"], statement)
        ratio = theirs / ours
        build_ratios.append(ratio)
        print(
            f"  {statement:8s} morvane {ours:8.1f}   micrograd {theirs:8.1f}   "
            f"ratio {ratio:5.1f}x  (target >= {TARGET_BUILD:.0f}x: "
            f"{verdict(ratio >= TARGET_BUILD)})"
        )

    print("\nbackward over a chain of additions (x = x + one), ns per node:")
    ours = backward_ns_per_node("morvane", make["morvane"], CHAIN)
    # micrograd sorts the graph with a recursive function, one Python frame per node of the
    # chain: the recursion limit is raised above the chain length so it can take the same chain.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(CHAIN + 1000)
    try:
        theirs = backward_ns_per_node("micrograd", make["micrograd"], CHAIN)
    finally:
        sys.setrecursionlimit(limit)
    backward_ratio = theirs / ours
    print(f"  morvane   chain of {CHAIN:,}: {ours:8.1f} (best of 5)")
    print(
        f"  micrograd chain of {CHAIN:,}: {theirs:8.1f} (recursion limit raised to "
        f"{CHAIN + 1000:,} for its recursive topological sort; includes that sort)"
    )
    print(
        f"  ratio {backward_ratio:.1f}x  (target >= {TARGET_BACKWARD:.0f}x: "
        f"{verdict(backward_ratio >= TARGET_BACKWARD)})"
    )

    print(f"\nMemory, resident growth per node of a {MEMORY_CHAIN:,}-node chain (fresh process):")
    ours = memory_per_node("morvane", MEMORY_CHAIN)
    theirs = memory_per_node("micrograd", MEMORY_CHAIN)
    share = ours / theirs
    print(f"  morvane {ours:7.1f} B   micrograd {theirs:7.1f} B")
    print(
        f"  ratio 1/{theirs / ours:.1f}  (target <= 1/{1 / TARGET_MEMORY:.0f}: "
        f"{verdict(share <= TARGET_MEMORY)})"
    )


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--memory", nargs=2, metavar=("ENGINE", "NODES"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory:
        measure_memory(args.memory[0], int(args.memory[1]))
    else:
        main()
