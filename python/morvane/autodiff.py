"""A backward pass that no side consumer can block, and a diagnostic for the engine's own pass.

`Var.backward()` expands a node only once every consumer ever recorded for it has propagated. A
value also used outside the graph being back-propagated (a softmax computed once for logging, a
discarded `x.sin()`) therefore keeps its node, and everything below it, at gradient 0.0, silently.
`backward(loss)` counts only the consumers inside the graph below `loss`, so it reaches every
node there; where nothing outside consumes the graph, its gradients are those of
`loss.grad = 1.0; loss.backward()` to the bit.
"""

from __future__ import annotations

from dataclasses import dataclass

from _morvane import Var

from morvane import _native


def backward(output: Var, grad: float = 1.0) -> None:
    """Set `output.grad` to `grad` and propagate it to every node below `output`.

    Each node is expanded once all its consumers inside the graph below `output` have propagated
    into it; consumers elsewhere are ignored, so every node below receives its full gradient.
    Gradients accumulate into what the nodes already hold, as with `Var.backward()`.

    Raises RuntimeError, before anything changes, when the graph has already been
    back-propagated: when `output` or a node with operands below it was expanded by an earlier
    pass (this function's or `Var.backward()`), however else its nodes are used; a second pass
    would only add partial sums. Leaves (weights, inputs) never count: every step reuses them.
    Compute the output anew (after the optimizer's `resetGrad()`, or `resetGradAndParents()` on
    the leaves) instead. Also raises RuntimeError when a node with operands below `output` feeds
    more than 2^23 operations, more than its pending count can track.
    """
    if not isinstance(output, Var):
        raise TypeError(f"backward() takes the Var to start from, not {type(output).__name__}")
    _native.backward(output, float(grad))


@dataclass(frozen=True)
class BlockedNodes:
    """What `output.backward()` would leave undone in the graph below `output`.

    `nodes` are the first nodes (nearest `output` first) that have a consumer outside that graph,
    out of `count`; such a node receives contributions but is never expanded, so `unexpanded`
    nodes below `output` (the blocking ones and everything reached only through them) keep the
    gradient they had. `consumed` counts nodes whose edges an earlier pass already traversed.
    """

    nodes: list[Var]
    count: int
    unexpanded: int
    consumed: int

    def __bool__(self) -> bool:
        return self.unexpanded > 0 or self.consumed > 0

    def __str__(self) -> str:
        if not self:
            return "output.backward() would reach every node below output"
        lines = []
        if self.count:
            shown = ", ".join(repr(v) for v in self.nodes)
            more = f" (the first {len(self.nodes)}: {shown})" if self.nodes else ""
            lines.append(
                f"{self.count} node(s) below output are also consumed outside its graph{more}; "
                f"output.backward() would leave {self.unexpanded} node(s) unexpanded"
            )
        if self.consumed:
            lines.append(f"{self.consumed} node(s) were already back-propagated through")
        lines.append("morvane.backward(output) reaches them all")
        return "\n".join(lines)


def blocked_nodes(output: Var, limit: int = 10) -> BlockedNodes:
    """Which nodes would block `output.backward()`, judged from the pending counts as they are.

    Call it before the pass (it changes nothing): after a pass, the counts it consumed show up
    as `consumed`. `limit` caps how many blocking nodes are returned as Vars.
    """
    if not isinstance(output, Var):
        raise TypeError(f"blocked_nodes() takes a Var, not {type(output).__name__}")
    if isinstance(limit, bool) or not isinstance(limit, int) or limit < 0:
        raise ValueError(f"limit must be an int of at least 0, not {limit!r}")
    nodes, count, unexpanded, consumed = _native.blocked(output, limit)
    return BlockedNodes(list(nodes), count, unexpanded, consumed)
