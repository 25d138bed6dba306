"""Graph nodes keep finding room whatever the process maps after the first graph: a data set
mapped from a file, or many large arrays that were never touched. Each case runs in a fresh
interpreter, so that the pool's first chunk is placed by the network built there."""

import subprocess
import sys
import textwrap

import pytest
from limited_child import LIMITS_HOLD

CHILD = textwrap.dedent(
    """
    import mmap, resource, sys
    import numpy as np
    import _morvane as mv
    import morvane

    def mapped():
        return int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()

    how, folder = sys.argv[1], sys.argv[2]
    if how.startswith("limited "):
        # an address-space limit far above what the maps below take
        limit = mapped() + 256 * 2**30
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    net = mv.NeuralNetwork([mv.Linear(64, 64), mv.ReLU(), mv.Linear(64, 1)])
    if morvane.pool_memory().mapped == 0:
        print("no pool")
    x = mv.Matrix(128, 64)
    for i in range(128):
        x[i] = [((i * 7 + j * 3) % 11 - 5) / 4 for j in range(64)]
    y = mv.Matrix(128, 1)

    def step():
        # about a million nodes, 25 chunks: more than the pool keeps from building the network
        for layer in net.layers[0], net.layers[2]:
            layer.W.resetGradAndParents()
            layer.b.resetGradAndParents()
        loss = mv.MSELoss(y, net.forward(x))
        loss.grad = 1.0
        loss.backward()
        return loss.val, morvane.to_numpy(net.layers[0].W, grad=True)

    # The kernel hands out regions from high addresses down, next to those already taken: a map
    # larger than the gap above the pool's window lands below the network's chunks, in the window.
    if how.endswith("data set"):
        path = folder + "/data.bin"
        with open(path, "wb") as file:
            file.truncate(40 * 2**30)  # sparse: no disk, and the map is never read
        maps = [np.memmap(path, dtype=np.uint8, mode="r")]
    else:
        maps = [mmap.mmap(-1, 4 * 2**30, flags=mmap.MAP_PRIVATE, prot=mmap.PROT_READ)
                for _ in range(20)]
    try:
        crowded = step()
    except MemoryError as error:
        print("MemoryError:", error)
        sys.exit()
    del maps
    alone = step()
    # the same graph again, now with nothing around it: the same loss and gradients, to the bit
    print("same" if crowded[0] == alone[0] and (alone[1] == crowded[1]).all() else "differ")

    if how == "limit after data set":
        # a limit set once the window's addresses are taken still bounds the nodes' memory
        limit = mapped() + 64 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            # 5 million nodes, 240 MiB; a loss is one scalar, so no estimate refuses it up front
            big = mv.MSELoss(mv.Matrix(1024, 1024), mv.Matrix(1024, 1024))
            print("built")
        except MemoryError as error:
            print("MemoryError:", error)
    """
)


def run_child(how, folder):
    result = subprocess.run(
        [sys.executable, "-c", CHILD, how, str(folder)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    return result.stdout.strip().split("\n")


@pytest.mark.parametrize("how", ["data set", "untouched arrays"])
def test_graphs_are_built_after_the_process_maps_a_lot(how, tmp_path):
    out = run_child(how, tmp_path)
    assert out[-1] == "same", out


@pytest.mark.skipif(not LIMITS_HOLD, reason="no address-space limit holds under AddressSanitizer")
def test_a_limit_set_later_still_bounds_the_nodes(tmp_path):
    out = run_child("limit after data set", tmp_path)
    if out[0] == "no pool":
        pytest.skip("this build gives every node its own heap block: no window to reserve")
    assert out[0] == "same" and out[1].startswith("MemoryError:"), out
    assert "address-space limit" in out[1] and "2 MiB chunk" in out[1], out


@pytest.mark.skipif(not LIMITS_HOLD, reason="no address-space limit holds under AddressSanitizer")
def test_a_full_window_says_so(tmp_path):
    # Under an address-space limit the window is not reserved (a reservation would take 32 GiB of
    # the limit), so a data set mapped later can still crowd it: the error names the window.
    out = run_child("limited data set", tmp_path)
    if out[0] == "no pool":
        pytest.skip("this build gives every node its own heap block: no window to fill")
    assert out[-1].startswith("MemoryError: the 32 GiB node window is full"), out
