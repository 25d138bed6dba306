"""Memory the engine keeps for later graphs, and how to get it back.

Graph nodes live in the node pool's 2 MiB chunks. When a graph is released, the pool keeps as many
empty chunks as recent graphs needed, so that a training loop takes no new memory after its second
step. Those it gives back to the system by itself, without being asked:

- at once, for a graph built once (its peak is not repeated);
- once nothing has drawn on them for 2 seconds, which the pool notices at the next release of a
  graph (or of a single node), so a program that trained and moved on does not hold the training's
  memory, while a training loop, each step drawing on what the step before left, keeps it;
- when `fit` returns.

`release_memory()` gives back every empty chunk at once, for a
program about to sleep or to hand memory to something else. Nothing is lost: the next graph maps
what it needs again.
"""

from __future__ import annotations

from typing import NamedTuple

from morvane import _native


class PoolMemory(NamedTuple):
    """Bytes the node pool has mapped, and of them, bytes kept empty for later graphs."""

    mapped: int
    kept_empty: int


def release_memory() -> int:
    """Give every empty chunk of the node pool back to the system now; returns the bytes."""
    return _native.release_memory()


def pool_memory() -> PoolMemory:
    """What the node pool holds now (0 and 0 in a build that gives every node its own block)."""
    mapped, kept_empty = _native.pool_memory()
    return PoolMemory(mapped, kept_empty)
