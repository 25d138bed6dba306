"""What the companion package saves a user: data in and out of a Matrix, and prediction memory.

Data: a 1797 x 64 float64 array (the shape of scikit-learn's digits) into a Matrix and back, with
morvane.to_matrix / morvane.to_numpy against what a user of _morvane alone writes: row writes
(m[i] = row) in, and element reads (m[i, j].val) or the 6-decimal text of getValsMatrix() out.
Each figure is the best of several repetitions, garbage collector paused.

Prediction: time per row of morvane.predict, which evaluates plain numbers, against the recorded
forward pass it replaced (256 rows at a time, each chunk's graph freed before the next), on the
digits network (64-32-10, ReLU or Tanh) and on the training benchmark's B (784-128-10, ReLU); both
results are checked equal to the bit first.

Inference memory: 10,000 and 200,000 rows through a 2-16-16-1 network, as one forward pass over
all rows (10,000 only), as the chunked recorded forward pass and with morvane.predict. Each runs in
a fresh interpreter, whose peak resident memory above what it held before the pass is reported.

Graph reading: morvane.graph over a 10,000,000-node product (100 x 1000 @ 1000 x 50), only
counting (max_nodes=0) and returning the first 100,000 nodes as data, per node.

Run:  scripts/setup.sh && .venv/bin/python benchmarks/bench_companion.py
"""

import subprocess
import sys
from functools import partial

import _morvane
import morvane as mv
import numpy as np
import timing

ROWS, COLS = 1797, 64
REPEATS = 20


def best_ms(fn, repeats=REPEATS):
    return timing.best(fn, repeats) * 1e3


def rows_in(array):
    m = _morvane.Matrix(len(array), array.shape[1])
    for i, row in enumerate(array.tolist()):
        m[i] = row
    return m


def elements_out(m):
    return [[m[i, j].val for j in range(m.cols)] for i in range(m.rows)]


def text_out(m):
    return np.array(m.getValsMatrix().split(), dtype=float).reshape(m.rows, m.cols)


def data_figures():
    array = np.random.default_rng(0).random((ROWS, COLS)) * 16.0
    m = mv.to_matrix(array)
    assert np.array_equal(mv.to_numpy(m), array)
    print(f"{ROWS} x {COLS} float64, best of {REPEATS} (target: at most 5 ms each way)")
    print(f"  in   morvane.to_matrix             {best_ms(lambda: mv.to_matrix(array)):8.2f} ms")
    print(f"       row writes m[i] = row         {best_ms(lambda: rows_in(array), 5):8.2f} ms")
    print(f"  out  morvane.to_numpy              {best_ms(lambda: mv.to_numpy(m)):8.2f} ms")
    grads = best_ms(lambda: mv.to_numpy(m, grad=True))
    print(f"       morvane.to_numpy(grad=True)   {grads:8.2f} ms")
    print(f"       element reads m[i, j].val     {best_ms(lambda: elements_out(m), 5):8.2f} ms")
    text = best_ms(lambda: text_out(m), 5)
    print(f"       getValsMatrix() parsed        {text:8.2f} ms (6 decimals only)")


def resident_bytes(key="VmRSS"):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))


def chunked_recorded_forward(net, x, batch_size=256):
    """What predict did before it evaluated plain numbers: a recorded forward pass per chunk."""
    return np.concatenate(
        [
            mv.to_numpy(net.forward(mv.to_matrix(x[start : start + batch_size])))
            for start in range(0, len(x), batch_size)
        ]
    )


INFERENCE_MODES = {
    "whole": lambda net, x: mv.to_numpy(net.forward(mv.to_matrix(x))),
    "recorded": chunked_recorded_forward,
    "predict": lambda net, x: mv.predict(net, x, batch_size=256),
}


def inference_child(mode, rows):
    net = mv.NeuralNetwork([mv.Linear(2, 16), mv.ReLU(), mv.Linear(16, 16), mv.ReLU()])
    net.addLayer(mv.Linear(16, 1))
    mv.seed_weights(net, 0)
    x = np.random.default_rng(0).normal(size=(rows, 2))
    INFERENCE_MODES[mode](net, x[:300])  # load everything once before the baseline
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak (VmHWM) starts again from the present size
    before = resident_bytes()
    seconds, out = timing.timed(lambda: INFERENCE_MODES[mode](net, x))
    peak = resident_bytes("VmHWM")
    print(f"{(peak - before) / 2**20:.1f} {seconds * 1e3:.1f} {out.shape[0]} {out.nbytes / 2**20}")


def inference_figures():
    print("Rows through 2-16-16-1, peak memory above the baseline, each in a fresh process")
    labels = {
        "whole": "one forward pass over all rows",
        "recorded": "recorded forward, 256 a time",
        "predict": "morvane.predict, 256 a time",
    }
    for rows in (10_000, 200_000):
        for mode, label in labels.items():
            if mode == "whole" and rows > 10_000:
                continue  # about 38 kB of graph per row
            result = subprocess.run(
                [sys.executable, __file__, "--inference-child", mode, str(rows)],
                capture_output=True,
                text=True,
                check=True,
            )
            peak, ms, rows_done, output = result.stdout.split()
            print(
                f"  {label:31s} {float(peak):7.1f} MB {float(ms):9.1f} ms ({rows_done} rows, "
                f"output {float(output):.2f} MB)"
            )


# The digits network of examples/train_digits.py (either activation) and the training benchmark's
# step B network.
PREDICTION_NETWORKS = {
    "digits 64-32-10 ReLU": ((64, 32, 10), mv.ReLU, 1797),
    "digits 64-32-10 Tanh": ((64, 32, 10), mv.Tanh, 1797),
    "B 784-128-10 ReLU": ((784, 128, 10), mv.ReLU, 512),
}


def prediction_figures():
    print("Time per row: the recorded forward pass (chunks of 256, as predict did) and predict")
    for name, ((n_in, hidden, n_out), activation, rows) in PREDICTION_NETWORKS.items():
        net = mv.NeuralNetwork([mv.Linear(n_in, hidden), activation(), mv.Linear(hidden, n_out)])
        mv.seed_weights(net, 0)
        x = np.random.default_rng(0).random((rows, n_in))
        expected = chunked_recorded_forward(net, x)
        assert np.array_equal(mv.predict(net, x).view(np.uint64), expected.view(np.uint64))
        before = best_ms(partial(chunked_recorded_forward, net, x), 3) * 1e3 / rows
        after = best_ms(partial(mv.predict, net, x), 10) * 1e3 / rows
        print(
            f"  {name:21s} recorded {before:8.2f} us/row   predict {after:7.3f} us/row   "
            f"{before / after:6.1f}x  ({rows} rows, best of 3 and 10)"
        )


def graph_figures():
    rng = np.random.default_rng(0)
    left, right = (
        mv.to_matrix(rng.normal(size=(100, 1000))),
        mv.to_matrix(rng.normal(size=(1000, 50))),
    )
    out = mv.matmul(left, right)
    count = mv.graph(out, max_nodes=0).node_count
    print(f"morvane.graph over {count:,} nodes, best of 3")
    counting = best_ms(lambda: mv.graph(out, max_nodes=0), 3)
    per_node = counting * 1e6 / count
    print(f"  counting only (max_nodes=0)        {counting:8.1f} ms {per_node:6.1f} ns/node")
    shown = 100_000
    returning = best_ms(lambda: mv.graph(out, max_nodes=shown), 3) - counting
    per_node = returning * 1e6 / shown
    print(f"  + the first {shown:,} as data      {returning:8.1f} ms {per_node:6.1f} ns/node")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--inference-child"]:
        inference_child(sys.argv[2], int(sys.argv[3]))
    else:
        data_figures()
        print()
        prediction_figures()
        print()
        inference_figures()
        print()
        graph_figures()
