"""The graph below a Var (or below every element of a Matrix) as plain data.

Every node records the operation that made it, so the whole computation can be read back:

    g = mv.graph(loss, max_nodes=100)
    for i, node in enumerate(g.nodes):
        print(i, node.op, node.value, node.grad, [(e.parent, e.local_grad) for e in g.parents(i)])

Nodes are numbered in the order found: the starts first, then breadth first, each node's parents
in the order they were recorded (for `a - b`, `a` before `b`). `max_nodes` bounds what is
returned, not what is counted: `node_count` always tells how many nodes there are.
"""

from __future__ import annotations

import sys
from bisect import bisect_left, bisect_right
from dataclasses import dataclass
from typing import NamedTuple

from _morvane import Matrix, Var

from morvane import _native


class GraphNode(NamedTuple):
    """One node: its value and gradient, and how it was made.

    `op` is the name of the Var method that recorded it ("add", "multiply", "tanh", ...), or
    "leaf" for a value made directly (a weight, an input, a constant operand such as the -1 of
    `-x`). `constant` is the number the operation took besides its Vars (`x + 2.0`, `x ** 3`,
    `leakyRelu(0.1)`), or None. `pending` counts recorded consumers that no backward pass has
    gone through yet; `parents` counts the node's recorded edges, also to nodes not returned.
    """

    value: float
    grad: float
    op: str
    constant: float | None
    pending: int
    parents: int


class GraphEdge(NamedTuple):
    """An edge from `child` to one of its operands, `parent`, with d(child)/d(parent)."""

    child: int
    parent: int
    local_grad: float


@dataclass(frozen=True)
class Graph:
    """The first nodes of the graph below some starts, and the edges among them.

    `nodes[:starts]` are the starts. `edges` lists, node by node, each node's edges in recorded
    order; an edge to a node beyond `max_nodes` is left out (the node's `parents` still counts
    it). `node_count` is the number of nodes in the whole graph.
    """

    nodes: list[GraphNode]
    edges: list[GraphEdge]
    starts: int
    node_count: int

    @property
    def complete(self) -> bool:
        """Whether every node of the graph was returned."""
        return len(self.nodes) == self.node_count

    def parents(self, node: int) -> list[GraphEdge]:
        """The edges of `node` to its returned parents, in recorded order."""
        # Edges are grouped by child, in node order.
        first = bisect_left(self.edges, node, key=lambda edge: edge.child)
        last = bisect_right(self.edges, node, lo=first, key=lambda edge: edge.child)
        return self.edges[first:last]

    def _repr_svg_(self) -> str:
        # A notebook shows the graph as its picture (a summary once it is big).
        from morvane.draw import draw

        return draw(self).svg()

    def __str__(self) -> str:
        shown = "" if self.complete else f", the first {len(self.nodes)} shown"
        return f"Graph of {self.node_count:,} node(s){shown}"


def graph(start: Var | Matrix, max_nodes: int = 10_000) -> Graph:
    """The graph below `start` (a Var, or a Matrix: below all its elements, row by row).

    Returns at most `max_nodes` nodes, nearest the start first. The walk is iterative (graphs of
    any depth) and only counts the nodes it does not return.
    """
    if not isinstance(start, (Var, Matrix)):
        raise TypeError(f"graph() takes a Var or a Matrix, not {type(start).__name__}")
    if isinstance(max_nodes, bool) or not isinstance(max_nodes, int) or max_nodes < 0:
        raise ValueError(f"max_nodes must be an int of at least 0, not {max_nodes!r}")
    # No graph has more nodes than memory holds: a larger bound is the same as the largest size.
    nodes, edges, starts, node_count = _native.graph(start, min(max_nodes, sys.maxsize))
    return Graph(
        nodes=list(map(GraphNode._make, nodes)),
        edges=list(map(GraphEdge._make, edges)),
        starts=starts,
        node_count=node_count,
    )
