"""The weights reader under a structure-aware mutation fuzzer: bit flips, truncations, extensions,
huge, negative and swapped counts and shapes, special values and repeated or missing blocks,
each loaded into networks of several architectures. Every input must load exactly when the
independent reader in weights_format.py accepts it, with the same values, and a rejected input
must leave every value as it was. CI runs a fixed budget; scripts/fuzz.sh runs for longer."""

import os
import tempfile

import pytest
import weights_format as wf

ITERATIONS = int(os.environ.get("MORVANE_FUZZ_ITERATIONS", "1000"))


@pytest.fixture
def scratch():
    with tempfile.TemporaryDirectory(dir=wf.scratch_dir()) as directory:
        yield os.path.join(directory, "w.bin")


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_loads_exactly_what_the_independent_reader_accepts(seed, scratch):
    outcomes = wf.fuzz(ITERATIONS, scratch, wf.new_rng(seed))
    # The mutations must reach every outcome, or the run proves little.
    assert set(outcomes) == {
        "loaded",
        "Weights file is truncated",
        "Weight shape mismatch",
        "Bias shape mismatch",
    }


def test_hand_made_edge_cases(scratch):
    """Inputs a mutator reaches only by luck: a block one byte short, and trailing data."""
    path = scratch
    net = wf.networks()["one weight"]
    good = wf.encode(99, [((1, 1, [0.5]), (1, 1, [-0.0]))])
    assert wf.check_load(net, good, path) == "loaded"
    assert wf.check_load(net, good + b"junk", path) == "loaded"
    assert wf.check_load(net, good[:-1], path) == "Weights file is truncated"
    bad_bias = wf.encode(1, [((1, 1, [0.5]), (2, 1, [1.0, 2.0]))])
    assert wf.check_load(net, bad_bias, path) == "Bias shape mismatch"
    huge = wf.encode(1, [((2**31 - 1, 1, []), (1, 1, [0.0]))])
    assert wf.check_load(net, huge, path) == "Weight shape mismatch"
