"""Shapes whose nodes cannot fit are refused before any node exists, and memory taken by a call
that ran out part-way is given back."""

import os
import subprocess
import sys
import textwrap

import _morvane as mv
import pytest
from helpers import from_rows
from limited_child import LIMITS_HOLD

BIG = 2**31 - 1


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize(
    "build",
    [
        lambda: mv.Matrix(2, BIG),
        lambda: mv.Matrix(BIG, 2),
        lambda: mv.Matrix(70000, 70000),
        lambda: mv.Linear(2, BIG),
        lambda: mv.Linear(BIG, 1),
        lambda: mv.Matrix(30000, 1) @ mv.Matrix(1, 30000),
    ],
    ids=["matrix-wide", "matrix-tall", "matrix-square", "linear-out", "linear-in", "outer-product"],
)
def test_absurd_shape_is_refused_at_once(build):
    before = resident_bytes()
    # the message says how much was asked for, which a bare MemoryError leaves to guessing
    with pytest.raises(MemoryError, match=r"^out of memory: \d+ graph nodes need \d+ MiB, more "):
        build()
    # Refused before the nodes were made: nothing near the size of the request was touched.
    assert resident_bytes() - before < 64 * 2**20


def test_refusal_leaves_ordinary_shapes_working():
    with pytest.raises(MemoryError):
        mv.Matrix(3, BIG)
    m = from_rows([[1.0, 2.0]])
    assert (m @ from_rows([[3.0], [4.0]]))[0, 0].val == 11.0


RUN_OUT_PART_WAY = textwrap.dedent(
    """
    import resource, sys
    sys.path.insert(0, sys.argv[1])
    import _morvane as mv

    def mapped():
        return int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()

    limit = mapped() + 600 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    # Two matrices that take a quarter of what the limit leaves, and a loss over them whose nodes
    # (about ten per element) do not fit in the rest: a loss's result is one scalar, so no
    # estimate refuses it up front, and it runs out part-way through.
    rows = int((limit - mapped()) / 512 / 1000)
    labels, preds = mv.Matrix(rows, 1000), mv.Matrix(rows, 1000)
    try:
        mv.BCELoss(labels, preds)
        print("built")
    except MemoryError:
        print("MemoryError")
    # What the failed call took must be back: ordinary allocations succeed again.
    block = bytearray(400 * 2**20)
    print(len(block) // 2**20)
    """
)


def test_memory_of_a_call_that_ran_out_part_way_is_given_back():
    module_dir = os.path.dirname(mv.__file__)
    result = subprocess.run(
        [sys.executable, "-c", RUN_OUT_PART_WAY, module_dir],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["MemoryError", "400"]


MAKE_UNTIL_FULL = textwrap.dedent(
    """
    import gc, resource, sys
    sys.path.insert(0, sys.argv[1])
    import _morvane as mv

    def mapped():
        return int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()

    make = eval(sys.argv[2], vars(mv))
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    base = mapped()
    # Memory runs out at a different step of making an object in each round.
    for round in range(6):
        limit = base + 48 * 2**20 + round * 13 * 7 * 4096
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
        kept = []
        try:
            while True:
                kept.append(make())
        except MemoryError:
            pass
        del kept
        gc.collect()
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        print("MemoryError")
    """
)


@pytest.mark.skipif(not LIMITS_HOLD, reason="no address-space limit holds under AddressSanitizer")
@pytest.mark.parametrize(
    "make",
    [
        "lambda: Var(1.0)",
        "lambda: Matrix(1, 1)",
        "ReLU",
        "lambda: LeakyReLU(0.1)",
        "Softmax",
        "lambda: Linear(1, 1)",
        "lambda: NeuralNetwork([])",
    ],
)
def test_running_out_while_making_objects_is_a_memory_error(make):
    # Each object is small, so memory runs out at every step of making one: the Python object,
    # pybind11's slots for its value, the native value, its holder, its registration. None of them
    # may end the process or corrupt the heap.
    module_dir = os.path.dirname(mv.__file__)
    result = subprocess.run(
        [sys.executable, "-c", MAKE_UNTIL_FULL, module_dir, make],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["MemoryError"] * 6
