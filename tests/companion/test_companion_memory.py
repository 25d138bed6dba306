"""Memory the node pool keeps for later graphs goes back to the system: by itself once unused, at
the end of fit, and on demand. Each case runs in a fresh interpreter (the pool is process-wide)
and measures its resident set, not only the pool's own account."""

import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent(
    """
    import os, time
    import numpy as np
    import morvane as mv

    def resident_mib():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

    def report(stage):
        print(stage, round(resident_mib()), mv.pool_memory().kept_empty >> 20, flush=True)

    a = mv.to_matrix(np.full((100, 100), 0.5))
    one = mv.Var(1.0)

    def repeated_large_graph():
        # 2,010,000 nodes, about 110 MiB, twice: the pool keeps what a repeated peak needs
        for _ in range(2):
            product = mv.matmul(a, a)
            del product

    def small_release():
        x = one + one
        del x
    """
)

SCENARIOS = {
    "used again soon": """
        repeated_large_graph(); report("kept")
        for _ in range(20_000): small_release()
        report("after")
    """,
    "idle for 2 s": """
        repeated_large_graph(); report("kept")
        time.sleep(2.2)
        small_release(); report("after")
    """,
    "release_memory()": """
        repeated_large_graph(); report("kept")
        freed = mv.release_memory(); report("after")
        print("freed", freed >> 20, 0)
    """,
    "fit returns": """
        net = mv.NeuralNetwork([mv.Linear(100, 100), mv.ReLU(), mv.Linear(100, 1)])
        x, y = np.full((192, 100), 0.25), np.zeros((192, 1))
        # ordinary steps: a dense re-run releases its graph once recorded, leaving little kept
        mv.fit(net, mv.SGDOptimizer(0.01, net), x, y, mv.MSELoss, batch_size=64,
               callbacks=[], on_epoch_end=lambda epoch, logs: report("kept"), verbose=0,
               reuse_graph=False)
        report("after")
    """,
}


def stages(scenario):
    program = PRELUDE + textwrap.dedent(SCENARIOS[scenario])
    run = subprocess.run(
        [sys.executable, "-c", program], capture_output=True, text=True, check=True, timeout=120
    )
    return {
        stage: (int(rss), int(kept))
        for stage, rss, kept in map(str.split, run.stdout.split("\n")[:-1])
    }


@pytest.mark.parametrize(
    ("scenario", "given_back"),
    [
        ("used again soon", False),
        ("idle for 2 s", True),
        ("release_memory()", True),
        ("fit returns", True),
    ],
)
def test_kept_memory_goes_back_only_when_unused(scenario, given_back):
    seen = stages(scenario)
    (kept_rss, kept), (after_rss, after) = seen["kept"], seen["after"]
    if kept == 0:
        pytest.skip("this build gives every node its own heap block: no pool keeps chunks")
    # the large graph's chunks stayed for the next graph (fit's, the smallest here, takes about
    # 58 MiB at 48 bytes a node)
    assert kept >= 40, seen
    if given_back:
        assert after <= 8 and kept_rss - after_rss >= kept - 16, seen
    else:
        assert after == kept and after_rss >= kept_rss - 8, seen
    if "freed" in seen:
        assert seen["freed"][0] >= kept, seen
