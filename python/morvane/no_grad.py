"""Evaluation without a graph: values only, nothing kept for a backward pass.

    with mv.no_grad():
        y = net.forward(x)        # plain numbers through the network, returned as fresh leaves
        z = (a * b).sin()         # a leaf holding the value: no edge to a or b

Inside the block every operation on `Var` and `Matrix` (and every layer, loss and network)
computes the value it always computes, to the bit, but records no edge to its operands: its result
is a leaf, so each temporary is freed as soon as its last handle is, and nothing below it is kept
alive. A network's forward pass and `predict` run on plain numbers then, without one node per
scalar step.

A value computed inside the block is a constant to any later graph: a backward pass through it
stops there, and its inputs receive no gradient from it. Do not train inside the block: `fit`
refuses to.

The switch is process-wide, like the node pool it lives with, not per thread: another thread that
builds a graph meanwhile records nothing either. It is restored on leaving the block, also by an
exception, and blocks nest. `no_grad()` also works as a decorator.
"""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager

from morvane import _native


@contextmanager
def no_grad() -> Iterator[None]:
    """Within the block, operations compute values but record no edges (see the module)."""
    previous = _native.set_recording(False)
    try:
        yield
    finally:
        _native.set_recording(previous)


def recording() -> bool:
    """False inside `no_grad()`: whether operations record edges to their operands."""
    return _native.recording()
