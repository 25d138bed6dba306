"""The graph below a Var (or below every element of a Matrix) as plain data.

Every node records the operation that made it, so the whole computation can be read back:

    g = mv.graph(loss, max_nodes=100)
    for i, node in enumerate(g.nodes):
        print(i, node.op, node.value, node.grad, [(e.parent, e.local_grad) for e in g.parents(i)])

Nodes are numbered in the order found: the starts first, then breadth first, each node's parents
in the order they were recorded (for `a - b`, `a` before `b`). `max_nodes` bounds what is
returned, not what is counted: `node_count` always tells how many nodes there are.

Nodes can be named: `names` maps names to Vars (also Matrices, whose elements are named
"name[i, j]", and networks, whose parameters are named as below); anything else in it is
ignored, so `names=locals()` names every Var in scope. `network=net` names the network's
parameters as `state_dict` keys them, element by element: "0.weight[2, 3]" is row 2, column 3 of
the (out, in) weight of layer 0 (`net.layers[0].W[3, 2]`), "2.bias[0]" the first bias of layer 2.
A name given in `names` wins over a parameter's.
"""

from __future__ import annotations

import sys
from bisect import bisect_left, bisect_right
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import NamedTuple

from _morvane import Matrix, NeuralNetwork, Var

from morvane import _native
from morvane._layers import parameters
from morvane.functions import function_name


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
    names: dict[int, str] = field(default_factory=dict)
    """Node index -> the name given to it (`names`, `network`); unnamed nodes are absent."""
    parameters: frozenset[int] = frozenset()
    """The named nodes that are a network's parameters (`network`, or a network in `names`)."""
    functions: dict[int, str] = field(default_factory=dict)
    """Node index -> the Python function that recorded it, for each "custom" node."""
    constants: frozenset[int] = frozenset()
    """Leaves that nothing holds but their consumers in this graph: constant operands (the -1
    of `-x`, a `Var(2.0)` written inline). Nobody can read their gradient or change them."""
    addresses: list[int] = field(default_factory=list, repr=False, compare=False)
    """Per node, what tells it apart from the other living nodes (`_native.node_address`)."""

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


def graph(
    start: Var | Matrix,
    max_nodes: int = 10_000,
    names: Mapping[str, object] | None = None,
    network: NeuralNetwork | None = None,
) -> Graph:
    """The graph below `start` (a Var, or a Matrix: below all its elements, row by row).

    Returns at most `max_nodes` nodes, nearest the start first. The walk is iterative (graphs of
    any depth) and only counts the nodes it does not return.

    `names` (name -> Var, Matrix or NeuralNetwork; other values are ignored, so `locals()` will
    do) and `network` name nodes: `Graph.names` maps node indices to them; `network`'s
    parameters are named like state_dict's keys, "0.weight[2, 3]" and "2.bias[0]".
    """
    if not isinstance(start, (Var, Matrix)):
        raise TypeError(f"graph() takes a Var or a Matrix, not {type(start).__name__}")
    if isinstance(max_nodes, bool) or not isinstance(max_nodes, int) or max_nodes < 0:
        raise ValueError(f"max_nodes must be an int of at least 0, not {max_nodes!r}")
    # No graph has more nodes than memory holds: a larger bound is the same as the largest size.
    if network is not None and not isinstance(network, NeuralNetwork):
        raise TypeError(f"network must be a NeuralNetwork, not {type(network).__name__}")
    if names is not None and not isinstance(names, Mapping):
        raise TypeError(f"names must map names to Vars, not {type(names).__name__}")
    found = _native.graph(start, min(max_nodes, sys.maxsize))
    raw_nodes, raw_edges, starts, node_count, addresses, owners = found
    nodes = list(map(GraphNode._make, raw_nodes))
    edges = list(map(GraphEdge._make, raw_edges))
    named: dict[int, str] = {}
    parameters: frozenset[int] = frozenset()
    if names or network is not None:
        index = {address: i for i, address in enumerate(addresses)}
        by_address, parameter_addresses = node_names(names or {}, network)
        named = {index[a]: name for a, name in by_address.items() if a in index}
        parameters = frozenset(index[a] for a in parameter_addresses if a in index)
    functions = {
        i: name
        for i, node in enumerate(nodes)
        if node.op == "custom" and (name := function_name(addresses[i])) is not None
    }
    # A leaf is a constant when its consumers' parent slots are all that keep it: no handle
    # anywhere, and no consumer outside the returned nodes.
    consumers = [0] * len(nodes)
    for edge in edges:
        consumers[edge.parent] += 1
    constants = frozenset(
        i
        for i, node in enumerate(nodes)
        if node.op == "leaf" and i >= starts and owners[i] == consumers[i]
    )
    return Graph(
        nodes, edges, starts, node_count, named, parameters, functions, constants, addresses
    )


def _elements(matrix: Matrix, label: str) -> dict[int, str]:
    """Node address -> label.format(i=row, j=column) of each element of `matrix`."""
    cols = max(matrix.cols, 1)
    return {
        a: label.format(i=k // cols, j=k % cols)
        for k, a in enumerate(_native.node_addresses(matrix))
    }


def _parameter_names(network: NeuralNetwork) -> dict[int, str]:
    """Node address -> state_dict name of each parameter element; a layer listed twice is named
    at its first position, as the state dict and the optimizer state key it."""
    out: dict[int, str] = {}
    for p in parameters(network, every_position=True):
        # The state dict's weight is (out, in), the transpose of W; its bias is 1-D; a
        # CustomLayer's parameters keep their own (rows, cols).
        if not p.linear:
            label = f"{p.position}.{p.name}[{{i}}, {{j}}]"
        elif p.name == "weight":
            label = f"{p.position}.weight[{{j}}, {{i}}]"
        else:
            label = f"{p.position}.bias[{{j}}]"
        for address, name in _elements(p.matrix, label).items():
            out.setdefault(address, name)
    return out


def node_names(
    names: Mapping[str, object], network: NeuralNetwork | None
) -> tuple[dict[int, str], set[int]]:
    """Node address -> name, from `names` (Vars, Matrices, networks; the rest ignored) and from
    `network`'s parameters, and the addresses of the parameters. A node with several names in
    `names` takes the first that does not start with "_" (a notebook's locals hold `_`, `_1`,
    ... for earlier results)."""
    out = _parameter_names(network) if network is not None else {}
    parameters = set(out)
    given: dict[int, str] = {}
    for name, value in names.items():
        if not isinstance(name, str):
            continue
        if isinstance(value, Var):
            found = {_native.node_address(value): name}
        elif isinstance(value, Matrix):
            escaped = name.replace("{", "{{").replace("}", "}}")
            found = _elements(value, escaped + "[{i}, {j}]")
        elif isinstance(value, NeuralNetwork):
            found = _parameter_names(value)
            parameters.update(found)
        else:
            continue
        for address, text in found.items():
            if address not in given or (
                given[address].startswith("_") and not name.startswith("_")
            ):
                given[address] = text
    out.update(given)
    return out, parameters
