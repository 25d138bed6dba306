"""The groups that a summary drawing shows in place of a graph too big to draw node by node.

A network's graph (its parameters named "0.weight[2, 3]", ...) is grouped by layer: a node
belongs to the layer whose parameters it met last on its way up from the leaves, when that is
also the next layer whose parameters it meets (layer k's products and sums), and otherwise lies
between two layers: after layer k and before layer m, in the activations between them; before
the first, with the input; after the last, with the loss. Any other graph is grouped by
height, the longest path down to a leaf, in at most BANDS bands, each listing its operations,
and its leaves by role. Either way every arrow between groups points from a lower to a higher
one, so the summary is drawn left to right like the graph itself.
"""

from __future__ import annotations

import re
from collections import Counter
from dataclasses import dataclass, field

from _morvane import NeuralNetwork

from morvane.graph import Graph
from morvane.notebook import _layer_text

BANDS = 6  # height bands of a graph that is not a network's: as many as fit in one column
NONE = 1 << 30  # no layer ahead: past the network's last

PARAMETER = re.compile(r"(\d+)\.(?:weight|bias)\[")


@dataclass
class Group:
    key: str  # what mv.draw(..., expand=key) takes
    title: str
    role: str = ""
    members: list[int] = field(default_factory=list)
    order: float = 0.0  # left to right


def _topological(g: Graph) -> list[int]:
    """The nodes, every node after all its returned parents (Kahn's order)."""
    waiting = [0] * len(g.nodes)
    consumers: list[list[int]] = [[] for _ in g.nodes]
    for edge in g.edges:
        waiting[edge.child] += 1
        consumers[edge.parent].append(edge.child)
    ready = [i for i, n in enumerate(waiting) if n == 0]
    order = []
    while ready:
        i = ready.pop()
        order.append(i)
        for child in consumers[i]:
            waiting[child] -= 1
            if waiting[child] == 0:
                ready.append(child)
    return order


def _parents(g: Graph) -> list[list[int]]:
    out: list[list[int]] = [[] for _ in g.nodes]
    for edge in g.edges:
        out[edge.child].append(edge.parent)
    return out


def group_nodes(g: Graph, roles: list[str], network: NeuralNetwork | None) -> list[Group]:
    """The groups of nodes `g.starts:` (the starts are drawn apart), left to right, each
    non-empty. `roles[i]` is node i's role in the drawing ("input", "constant", ...)."""
    layer_of = {}
    for i in g.parameters:
        if (found := PARAMETER.match(g.names.get(i, ""))) is not None:
            layer_of[i] = int(found[1])
    groups = _by_layer(g, roles, layer_of, network) if layer_of else _by_height(g, roles)
    kept = [group for group in groups.values() if group.members]
    kept.sort(key=lambda group: group.order)
    return kept


def _by_layer(
    g: Graph, roles: list[str], layer_of: dict[int, int], network: NeuralNetwork | None
) -> dict[str, Group]:
    order = _topological(g)
    parents = _parents(g)
    last = [-1] * len(g.nodes)  # the layer whose parameters a node met last, going up
    for i in order:
        last[i] = max([layer_of.get(i, -1), *(last[p] for p in parents[i])])
    ahead = [NONE] * len(g.nodes)  # the next layer whose parameters it meets
    for i in reversed(order):
        consumed = [layer_of[p] for p in parents[i] if p in layer_of]
        if consumed:
            ahead[i] = min(ahead[i], *consumed)
        for p in parents[i]:
            ahead[p] = min(ahead[p], ahead[i])
    layers = network.layers if network is not None else []

    def described(position: int) -> str:
        return _layer_text(layers[position]) if position < len(layers) else "layer"

    groups: dict[str, Group] = {
        "input": Group("input", "input", "input", order=-1.0),
        "loss": Group("loss", "loss", "start", order=float(NONE)),
    }
    for k in sorted(set(layer_of.values())):
        groups[f"layer {k}"] = Group(
            f"layer {k}", f"layer {k}: {described(k)}", "parameter", order=k
        )
    first_consumer: dict[int, int] = {}
    for edge in g.edges:
        first_consumer.setdefault(edge.parent, edge.child)

    def between(after: int, before: int) -> Group:
        if before == NONE:
            between_layers = range(after + 1, len(layers))
            title = "loss"
            if between_layers:
                shown = ", ".join(f"{k}: {described(k)}" for k in between_layers)
                title = f"{shown}, then the loss"
            groups["loss"].title = title
            return groups["loss"]
        if after < 0:
            return groups["input"]
        first, end = after + 1, before - 1
        key = f"layer {first}" if first >= end else f"layers {first}-{end}"
        if key not in groups:
            shown = ", ".join(f"{k}: {described(k)}" for k in range(first, end + 1))
            groups[key] = Group(key, f"layer {shown}" if first >= end else shown, order=after + 0.5)
        return groups[key]

    where: dict[int, Group] = {}
    leaves = []
    for i in order:
        if i < g.starts:
            continue
        if i in layer_of:
            where[i] = groups[f"layer {layer_of[i]}"]
        elif g.nodes[i].op == "leaf":
            leaves.append(i)
            continue
        elif last[i] >= ahead[i]:  # inside a layer (or, reused, past where it meets it)
            where[i] = groups[f"layer {last[i]}"]
        else:
            where[i] = between(last[i], ahead[i])
        where[i].members.append(i)
    for i in leaves:
        # An input stands for itself; a constant goes with what consumes it (the zero that
        # starts a product's sum, a target of the loss).
        consumer = first_consumer.get(i)
        if roles[i] == "input" or consumer is None or consumer not in where:
            group = groups["input"] if ahead[i] != NONE or roles[i] == "input" else groups["loss"]
        else:
            group = where[consumer]
        group.members.append(i)
    return groups


def _by_height(g: Graph, roles: list[str]) -> dict[str, Group]:
    order = _topological(g)
    parents = _parents(g)
    height = [0] * len(g.nodes)
    for i in order:
        if parents[i]:
            height[i] = 1 + max(height[p] for p in parents[i])
    groups: dict[str, Group] = {}
    for role, words in (
        ("input", "inputs"),
        ("parameter", "parameters"),
        ("constant", "constants"),
    ):
        groups[role] = Group(words, words, role, order=0.0)
    top = max((height[i] for i in range(g.starts, len(g.nodes))), default=0)
    bands = min(BANDS, top)
    spans: dict[int, list[int]] = {}
    for h in range(1, top + 1):
        spans.setdefault((h - 1) * bands // top, []).append(h)
    band_of = {}
    for band, heights in spans.items():
        low, high = heights[0], heights[-1]
        key = f"height {low}" if low == high else f"heights {low}-{high}"
        band_of[band] = groups[key] = Group(key, key, order=1.0 + band)
    for i in range(g.starts, len(g.nodes)):
        if g.nodes[i].op == "leaf":
            groups[roles[i] or "constant"].members.append(i)
        else:
            band_of[(height[i] - 1) * bands // top].members.append(i)
    return groups


def op_counts(g: Graph, members: list[int], top: int = 6) -> list[str]:
    """The most frequent operations among `members`, "multiply 2,048", and how many more."""
    counts = Counter(g.nodes[i].op for i in members).most_common()
    lines = [f"{op} {n:,}" for op, n in counts[:top]]
    if len(counts) > top:
        rest = sum(n for _, n in counts[top:])
        lines.append(f"{len(counts) - top} more kinds: {rest:,}")
    return lines
