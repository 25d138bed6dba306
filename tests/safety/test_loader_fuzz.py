"""The loaders under a mutation fuzzer (loader_inputs.py): safetensors files and descriptions of
a few kilobytes, changed to declare huge shapes, huge positions, junk fields and broken bytes,
each loaded in a child process under an address-space limit of 1 GiB and a timeout. Every input
must build a network or raise ValueError or TypeError: no other exception (MemoryError from
building what the input only declared), no crash, no abort, no hang. CI runs a small fixed
budget; MORVANE_LOADER_FUZZ_CASES=N runs N cases per seed."""

import os

import loader_inputs as li
import pytest
from limited_child import LIMITS_HOLD

CASES = int(os.environ.get("MORVANE_LOADER_FUZZ_CASES", "300"))


@pytest.mark.skipif(not LIMITS_HOLD, reason="no address-space limit holds under ASan")
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_loaders_stay_within_memory_and_fail_cleanly(seed):
    batch = li.cases(CASES, li.new_rng(seed))
    outcomes = li.run_batch(batch)
    bad = {i: o for i, o in outcomes.items() if o.startswith("BAD")}
    assert not bad, {i: (o, batch[i] if i < len(batch) else None) for i, o in bad.items()}
    assert len(outcomes) == len(batch)
    # The mutations must reach both a built network and a refusal of each kind, or the run
    # proves little.
    assert {"built", "ValueError", "TypeError"} <= set(outcomes.values())
