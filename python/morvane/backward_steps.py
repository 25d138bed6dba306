"""A backward pass followed step by step, leaving the graph as it is.

    steps = mv.backward_steps(o)                 # as mv.backward(o) would run it
    for step in steps:
        print(step)          # step 1: expand o (tanh, grad 1): n += 0.5 * 1 = 0.5, ...
    steps.grads              # every node's gradient after the last step, to the bit
    mv.backward_steps(loss, mode="Var.backward").never_expanded   # what a side consumer blocks

The pass is followed on a copy: values, gradients, pending counts and each edge's local derivative
are read from the graph (`mv.graph`), and the engine's own order of expansion and its arithmetic
(`parent.grad = local * grad + parent.grad`, one rounding after each operation) are replayed on
that copy. The graph is not touched, so the real pass can run afterwards, and leaves exactly the
gradients of the last step.
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from typing import Literal, NamedTuple

from _morvane import NeuralNetwork, Var

from morvane import _native
from morvane.graph import Graph, graph
from morvane.notebook import _number

Mode = Literal["mv.backward", "Var.backward"]
MODES = ("mv.backward", "Var.backward")


class Contribution(NamedTuple):
    """What one edge of an expanded node adds into its parent."""

    parent: int  # the parent's index in the graph's nodes
    local_grad: float  # d(node)/d(parent), as recorded
    added: float  # local_grad * the node's gradient
    grad: float  # the parent's gradient after the addition
    pending: int  # the parent's consumers still to propagate, as the pass counts them


class BackwardStep(NamedTuple):
    """One node expanded: its gradient passed on along each of its edges, in recorded order."""

    number: int  # 1 for the first step
    node: int  # the index of the node expanded in the graph's nodes
    grad: float  # its gradient, final when it is expanded
    contributions: tuple[Contribution, ...]


@dataclass(frozen=True)
class BackwardSteps:
    """The steps of one pass below `graph.nodes[0]`; iterating yields them in order.

    `pending` counts, per node, its consumers still to propagate as `mode` counts them: for
    "Var.backward" every consumer ever recorded, also those outside the graph, which a node never
    expanded still waits for; for "mv.backward" the consumers inside the graph only.
    """

    graph: Graph
    mode: Mode
    steps: tuple[BackwardStep, ...]
    start_grads: tuple[float, ...]  # before the first step, with the start's gradient seeded
    start_pending: tuple[int, ...]
    never_expanded: tuple[int, ...]  # nodes with operands that the pass leaves unexpanded

    def __iter__(self) -> Iterator[BackwardStep]:
        return iter(self.steps)

    def __len__(self) -> int:
        return len(self.steps)

    def __getitem__(self, k: int) -> BackwardStep:
        return self.steps[k]

    def grads_after(self, k: int) -> list[float]:
        """Every node's gradient after the first `k` steps (0: before any)."""
        grads = list(self.start_grads)
        for step in self.steps[:k]:
            for c in step.contributions:
                grads[c.parent] = c.grad
        return grads

    def pending_after(self, k: int) -> list[int]:
        """Every node's pending count after the first `k` steps."""
        pending = list(self.start_pending)
        for step in self.steps[:k]:
            for c in step.contributions:
                pending[c.parent] = c.pending
        return pending

    @property
    def grads(self) -> list[float]:
        """Every node's gradient after the whole pass."""
        return self.grads_after(len(self.steps))

    def label(self, i: int) -> str:
        """Node i as the steps name it: its given name, else its number and operation."""
        return self.graph.names.get(i) or f"node {i} ({self.graph.nodes[i].op})"

    def describe(self, step: BackwardStep) -> str:
        added = ", ".join(
            f"{self.label(c.parent)} += {_number(c.local_grad)} * {_number(step.grad)}"
            f" -> {_number(c.grad)}"
            for c in step.contributions
        )
        return f"step {step.number}: expand {self.label(step.node)}: {added}"

    def __str__(self) -> str:
        lines = [self.describe(step) for step in self.steps]
        if self.never_expanded:
            stuck = ", ".join(self.label(i) for i in self.never_expanded)
            lines.append(f"never expanded (each still waits for a consumer): {stuck}")
        return "\n".join(lines)


def backward_steps(
    output: Var,
    grad: float = 1.0,
    mode: Mode = "mv.backward",
    names: Mapping[str, object] | None = None,
    network: NeuralNetwork | None = None,
    max_nodes: int = 10_000,
) -> BackwardSteps:
    """The steps a backward pass from `output`, seeded with `grad`, would take; changes nothing.

    `mode="mv.backward"` follows `mv.backward(output, grad)`, and raises the RuntimeError it
    would raise (a graph already back-propagated); `mode="Var.backward"` follows
    `output.grad = grad; output.backward()`, where a node also consumed outside the graph waits
    for that consumer and is never expanded, nor is anything reached only through it.

    `names` and `network` name nodes as in `mv.graph`. ValueError where the graph has more than
    `max_nodes` nodes.
    """
    if not isinstance(output, Var):
        kind = type(output).__name__
        raise TypeError(f"backward_steps() takes the Var to start from, not {kind}")
    if mode not in MODES:
        raise ValueError(f"mode must be 'mv.backward' or 'Var.backward', not {mode!r}")
    seed = float(grad)
    g = graph(output, max_nodes=max_nodes, names=names, network=network)
    if not g.complete:
        raise ValueError(
            f"the graph below output has {g.node_count:,} nodes, more than max_nodes="
            f"{max_nodes:,} to follow step by step"
        )
    if mode == "mv.backward":
        _native.check_backward(output)
    return _Replay(g, seed, mode).run()


class _Replay:
    """The engine's passes (src/autodiff: Var::backward, backwardThroughAll) on copied numbers."""

    def __init__(self, g: Graph, seed: float, mode: Mode):
        self.g, self.mode = g, mode
        self.edges: list[list[tuple[int, float]]] = [[] for _ in g.nodes]
        inside = [0] * len(g.nodes)
        for edge in g.edges:
            self.edges[edge.child].append((edge.parent, edge.local_grad))
            inside[edge.parent] += 1
        self.grads = [node.grad for node in g.nodes]
        self.grads[0] = seed
        self.start_grads = tuple(self.grads)
        # What the engine decides by, and what the steps show.
        self.counts = [node.pending for node in g.nodes]
        self.shown = inside if mode == "mv.backward" else list(self.counts)
        self.shown[0] = 0 if mode == "mv.backward" else self.shown[0]
        self.start_pending = tuple(self.shown)
        self.steps: list[BackwardStep] = []
        self.expanded: set[int] = set()

    def run(self) -> BackwardSteps:
        waiting: list[int] = []
        self.engine_pass(0, waiting)
        if self.mode == "mv.backward":
            self.finish_blocked(waiting)
        never = tuple(
            i for i, node in enumerate(self.g.nodes) if node.op != "leaf" and i not in self.expanded
        )
        return BackwardSteps(
            self.g,
            self.mode,
            tuple(self.steps),
            self.start_grads,
            self.start_pending,
            never,
        )

    def engine_pass(self, n: int, waiting: list[int]) -> None:
        """Var::backward from n: a node is expanded when its last pending consumer has
        propagated; of the parents one node makes ready, the last is expanded next and the
        others wait on a stack. `waiting` collects the parents left waiting, each once."""
        stack: list[int] = []
        listed = set(waiting)
        while True:
            self.expand(n)
            ready = None
            for parent, _ in self.edges[n]:
                before = self.counts[parent]
                self.counts[parent] = before - 1
                if before != 1:
                    if parent not in listed:
                        listed.add(parent)
                        waiting.append(parent)
                    continue
                if ready is not None:
                    stack.append(ready)
                ready = parent
            if ready is None:
                if not stack:
                    return
                ready = stack.pop()
            n = ready

    def expand(self, n: int) -> None:
        if not self.edges[n]:
            return  # a leaf: nothing to pass on, and no step to show
        self.expanded.add(n)
        g = self.grads[n]
        added = []
        for parent, local in self.edges[n]:
            contribution = local * g
            self.grads[parent] = contribution + self.grads[parent]
            self.shown[parent] -= 1
            added.append(
                Contribution(parent, local, contribution, self.grads[parent], self.shown[parent])
            )
        self.steps.append(BackwardStep(len(self.steps) + 1, n, g, tuple(added)))

    def finish_blocked(self, waiting: list[int]) -> None:
        """backwardThroughAll's second part: the graph below the nodes the first pass left
        blocked, each node's count cut to its consumers there, then a pass from each of those
        nodes that nothing there consumes."""
        roots = [n for n in waiting if self.counts[n] != 0 and self.edges[n]]
        if not roots:
            return
        order = list(dict.fromkeys(roots))
        inside = dict.fromkeys(order, 0)
        for n in order:  # grows as it goes: breadth first
            for parent, _ in self.edges[n]:
                if parent not in inside:
                    inside[parent] = 0
                    order.append(parent)
                inside[parent] += 1
        for n in order:
            self.counts[n] = inside[n]
        for root in dict.fromkeys(roots):
            if inside[root] == 0:
                self.engine_pass(root, [])
