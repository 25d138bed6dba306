"""Second passes over random graphs: morvane.backward, the module's own Var.backward(), resets and
dropped handles, in random order over scalar graphs whose nodes have consumers outside whatever
graph a pass starts from. The model (engine_model.py) only remembers which nodes a pass expanded
and predicts from that alone whether morvane.backward refuses; a refused call must leave every
gradient (to the bit) and every pending count as it was.

The engine decides without walking the graph when it can prove that no expanded node is below the
start; dropped handles and resets are what let it go back to that, so they are among the rules.
"""

import math

import _morvane as mv
import engine_model as model
import morvane
import pytest
from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

values = st.sampled_from([0.5, -1.25, 2.0, 0.0, 3.0, -0.75])
pick = st.integers(0, 2**16)
BINARY = {"add": model.add, "subtract": model.sub, "multiply": model.mul}
UNARY = ["sin", "exp", "tanh", "sigmoid"]


def pending(v):
    return morvane.graph(v, 1).nodes[0].pending


def bits(x):
    return math.copysign(1.0, x), x if not math.isnan(x) else "nan"


class SecondPassMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.vars = []  # (module Var, model Node); a node may appear under several handles
        self.refused = 0

    def _take(self, k):
        return self.vars[k % len(self.vars)]

    def _seen(self):
        return [(bits(real.grad), pending(real)) for real, _ in self.vars]

    @rule(value=values)
    def leaf(self, value):
        self.vars.append((mv.Var(value), model.Node(value)))

    @precondition(lambda self: self.vars)
    @rule(a=pick, b=pick, op=st.sampled_from(sorted(BINARY)))
    def binary(self, a, b, op):
        (ra, ma), (rb, mb) = self._take(a), self._take(b)
        self.vars.append((getattr(ra, op)(rb), BINARY[op](ma, mb)))

    @precondition(lambda self: self.vars)
    @rule(a=pick, op=st.sampled_from(UNARY))
    def unary(self, a, op):
        ra, ma = self._take(a)
        self.vars.append((getattr(ra, op)(), model.UNARY[op](ma)))

    @precondition(lambda self: self.vars)
    @rule(a=pick)
    def drop(self, a):
        """The handle goes; the node stays while a consumer or another handle holds it."""
        del self.vars[a % len(self.vars)]

    @precondition(lambda self: self.vars)
    @rule(a=pick)
    def reset(self, a):
        ra, ma = self._take(a)
        ra.resetGradAndParents()
        model.reset(ma)

    @precondition(lambda self: self.vars)
    @rule(a=pick)
    def engine_backward(self, a):
        ra, ma = self._take(a)
        ra.grad = 1.0
        ma.grad = 1.0
        ra.backward()
        model.backward(ma)

    @precondition(lambda self: self.vars)
    @rule(a=pick, seed=values)
    def safe_backward(self, a, seed):
        ra, ma = self._take(a)
        try:
            model.safe_backward(ma, seed)
        except model.AlreadyPropagated:
            before = self._seen()
            with pytest.raises(RuntimeError, match="already back-propagated"):
                morvane.backward(ra, seed)
            assert self._seen() == before
            self.refused += 1
            return
        morvane.backward(ra, seed)

    @invariant()
    def gradients_and_counts_agree(self):
        for real, node in self.vars:
            assert bits(real.grad) == bits(node.grad), (real, node.grad)
            assert pending(real) == node.count, (real, node.count)


TestSecondPass = SecondPassMachine.TestCase
TestSecondPass.settings = settings(
    settings.default,
    max_examples=3 * settings.default.max_examples,
    stateful_step_count=50,
)
