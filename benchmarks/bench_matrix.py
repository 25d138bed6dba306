"""Speed of the whole-matrix operations, in nanoseconds per created graph node.

First, against micrograd 0.1.0 (pure Python, one Value per node). The 32 x 64 by 64 x 32 product
is built with Value objects the same way as the engine builds it (running sums from Value(0), the
left factor first), and every result element is back-propagated by its own Python call, in both
engines alike, so the figures include that call. The product of 128 x 128 matrices would be 4.2
million Values (several GB and minutes), so micrograd runs the smaller product only. Its graphs
are reference cycles, so Python's cyclic collector runs during its build: it is shown paused and
on. This part runs first, while the engine's node pool is fresh.

Then the engine alone. Each case builds its result Y ("build"). The backward pass is driven
through one Python call per column: Y is reduced with a row of ones (ones(1 x rows) @ Y) and every
element of that row is back-propagated with gradient 1.0; the same reduction over a matrix of
leaves of Y's shape is timed too and subtracted, so "backward" is the pass through Y's own nodes
with no per-element Python overhead in it. "release" frees Y's graph. The first product is
measured again at the end: by then the pool has recycled millions of blocks and hands them out
in the order they were freed, which is no longer the order of their addresses.

numpy's matmul (one BLAS thread, no graph, no gradients) is timed for orientation.

Every figure is the best of several repetitions, with the garbage collector paused in the timed
sections unless stated otherwise.

Run:  PYTHONPATH=build/<dir> .venv/bin/python benchmarks/bench_matrix.py [--quick]
"""

import argparse
import gc
import os
import random

import _morvane as mv
import timing

try:
    from micrograd.engine import Value
except ImportError:  # pragma: no cover - the comparison is skipped without it
    Value = None


def random_rows(rows, cols, rng):
    return [[rng.uniform(-1.0, 1.0) for _ in range(cols)] for _ in range(rows)]


def to_matrix(rows):
    m = mv.Matrix(len(rows), len(rows[0]))
    for i, row in enumerate(rows):
        m[i] = row
    return m


def time_ns(fn, pause_gc=True):
    seconds, result = timing.timed(fn, collector=not pause_gc)
    return seconds * 1e9, result


def product_nodes(n, k, m):
    return n * m * (2 * k + 1)


# --- the engine alone ---------------------------------------------------------------------------


def column_sums(y):
    ones = mv.Matrix(1, y.rows)
    ones[0] = [1.0] * y.rows
    return ones @ y


def backward_each(m):
    for i in range(m.rows):
        for j in range(m.cols):
            v = m[i, j]
            v.grad = 1.0
            v.backward()


def measure_engine(build, repeats):
    """Best build, backward and release times (ns) of the graph that `build` makes."""
    builds, totals, bases, frees = [], [], [], []
    for _ in range(repeats):
        gc.collect()
        t_build, y = time_ns(build)
        sums = column_sums(y)
        t_total, _ = time_ns(lambda sums=sums: backward_each(sums))
        leaves = column_sums(mv.Matrix(y.rows, y.cols))
        t_base, _ = time_ns(lambda leaves=leaves: backward_each(leaves))
        del sums, leaves
        holder = [y]
        del y
        t_free, _ = time_ns(holder.clear)
        builds.append(t_build)
        totals.append(t_total)
        bases.append(t_base)
        frees.append(t_free)
    return min(builds), min(totals) - min(bases), min(frees)


# --- against micrograd --------------------------------------------------------------------------


def micrograd_product(a_rows, b_rows):
    a = [[Value(x) for x in row] for row in a_rows]
    b = [[Value(x) for x in row] for row in b_rows]

    def build():
        out = []
        for row in a:
            out_row = []
            for k in range(len(b[0])):
                acc = Value(0.0)
                for t, x in enumerate(row):
                    acc = acc + x * b[t][k]
                out_row.append(acc)
            out.append(out_row)
        return out

    return a, b, build


def micrograd_backward_each(out):
    for row in out:
        for v in row:
            v.backward()  # sets v.grad = 1 itself


def measure_engine_per_element(a, b, repeats):
    builds, backwards = [], []
    for _ in range(repeats):
        gc.collect()
        t_build, out = time_ns(lambda: a @ b)
        t_back, _ = time_ns(lambda out=out: backward_each(out))
        builds.append(t_build)
        backwards.append(t_back)
        del out
    return min(builds), min(backwards)


def measure_micrograd(a_rows, b_rows, repeats, pause_gc):
    builds, backwards = [], []
    for _ in range(repeats):
        gc.collect()
        a, b, build = micrograd_product(a_rows, b_rows)
        t_build, out = time_ns(build, pause_gc)
        t_back, _ = time_ns(lambda out=out: micrograd_backward_each(out), pause_gc)
        builds.append(t_build)
        backwards.append(t_back)
        del a, b, out
    gc.collect()
    return min(builds), min(backwards)


def check_against_micrograd(a_rows, b_rows):
    """Both engines build the same sums in the same order: equal values, close gradients."""
    a, _, build = micrograd_product(a_rows, b_rows)
    ref = build()
    micrograd_backward_each(ref)
    am, bm = to_matrix(a_rows), to_matrix(b_rows)
    out = am @ bm
    backward_each(out)
    assert all(out[i, k].val == ref[i][k].data for i in range(out.rows) for k in range(out.cols)), (
        "product values differ from micrograd"
    )
    worst = max(abs(am[i, t].grad - a[i][t].grad) for i in range(am.rows) for t in range(am.cols))
    assert worst < 1e-9, f"gradients differ from micrograd by {worst}"


def numpy_matmul_ns(n, k, m, rng):
    import numpy as np

    a = np.array(random_rows(n, k, rng))
    b = np.array(random_rows(k, m, rng))
    calls = max(10, 20_000_000 // (n * k * m))

    def products():
        for _ in range(calls):
            a @ b

    return timing.best(products, 5, collector=True) * 1e9 / calls


def line(cells, widths):
    return " ".join(
        f"{c:<{w}}" if i == 0 else f"{c:>{w}}"
        for i, (c, w) in enumerate(zip(cells, widths, strict=True))
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    args = parser.parse_args()
    repeats = 3 if args.quick else 9
    rng = random.Random(20240611)
    widths = [44, 10, 9, 9, 9, 11]

    print("Product 32x64 @ 64x32, ns per created node, one Python backward() call per result")
    print(line(["engine", "nodes", "build", "backward", "build+back"], widths[:5]))
    a32, b32 = random_rows(32, 64, rng), random_rows(64, 32, rng)
    nodes = product_nodes(32, 64, 32)

    def compare(label, build, back):
        cells = [f"{x / nodes:.1f}" for x in (build, back, build + back)]
        print(line([label, f"{nodes:,}", *cells], widths[:5]))

    ours = measure_engine_per_element(to_matrix(a32), to_matrix(b32), repeats)
    compare("morvane", *ours)
    ratios = {}
    if Value is not None:
        for pause_gc, label in [(True, "GC paused"), (False, "GC on")]:
            theirs = measure_micrograd(a32, b32, 2 if args.quick else 4, pause_gc)
            compare(f"micrograd 0.1.0, {label}", *theirs)
            ratios[label] = sum(theirs) / sum(ours)
        check_against_micrograd(a32, b32)
    else:
        print("micrograd is not installed: pip install micrograd==0.1.0")
    # The target is against micrograd as its users run it, with the collector on; the paused
    # figure shows how much of micrograd's time goes to collecting its cyclic graphs.
    if ratios:
        ratio = ratios["GC on"]
        verdict = "meets" if ratio >= 100 else "MISSES"
        print(f"  morvane {ratio:.0f}x faster than micrograd as its users run it, GC on")
        print(
            f"  ({verdict} the 100x target; {ratios['GC paused']:.0f}x with micrograd's GC paused)"
        )

    print()
    print("Engine alone, ns per created node")
    print(line(["case", "nodes", "build", "backward", "release", "build+back"], widths))

    def report(label, nodes, build, back, free):
        cells = [f"{x / nodes:.1f}" for x in (build, back, free, build + back)]
        print(line([label, f"{nodes:,}", *cells], widths))

    a, b = to_matrix(a32), to_matrix(b32)
    report("product 32x64 @ 64x32", nodes, *measure_engine(lambda: a @ b, repeats))
    a128, b128 = to_matrix(random_rows(128, 128, rng)), to_matrix(random_rows(128, 128, rng))
    times = measure_engine(lambda: a128 @ b128, max(3, repeats // 2))
    report("product 128x128 @ 128x128", product_nodes(128, 128, 128), *times)
    left = to_matrix(random_rows(256, 256, rng))
    right = to_matrix(random_rows(1, 256, rng))
    times = measure_engine(lambda: left + right, repeats)
    report("add 256x256 + 1x256 (row broadcast)", 256 * 256, *times)
    soft = to_matrix(random_rows(128, 128, rng))
    report("softmax 128x128", 128 * (4 * 128 + 1), *measure_engine(soft.softmax, repeats))
    report("product 32x64 @ 64x32, recycled pool", nodes, *measure_engine(lambda: a @ b, repeats))
    again = measure_engine_per_element(a, b, repeats)
    print(
        f"  recycled pool, one call per result as in the comparison: build+backward "
        f"{sum(again) / nodes:.1f} ns per node, {sum(ours) / sum(again):.2f}x the fresh-pool speed"
    )

    # numpy on one BLAS thread, like the engine: set before numpy is first imported.
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(name, "1")
    try:
        import numpy  # noqa: F401
    except ImportError:
        print("numpy is not installed: no orientation figure")
        return
    print()
    for n, k, m in [(32, 64, 32), (128, 128, 128)]:
        t = numpy_matmul_ns(n, k, m, rng)
        print(
            f"numpy matmul {n}x{k} @ {k}x{m}: {t / 1000:.2f} us per product "
            f"({t / product_nodes(n, k, m):.3f} ns per equivalent node; no graph)"
        )


if __name__ == "__main__":
    main()
