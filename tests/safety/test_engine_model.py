"""The module and the pure-Python model in engine_model.py, driven by the same random sequences of
operations: scalar arithmetic on shared operands, matrix reads and writes (a view written back
into its own slot among them), row writes, matrix operations, layers, networks, losses, optimizer
steps, weights files, resets and repeated backward passes. After every step every value and
gradient that Python can see must be equal in both, bit for bit (NaN equals NaN, and the sign of
a zero counts). Values include kinks, poles, NaN, infinities and -0.0.

CI runs a bounded number of sequences; scripts/stress.sh runs the same machine for longer.
"""

import math
import os
import tempfile
import threading

import _morvane as mv
import engine_model as model
import morvane
import pytest
import weights_format
from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

# --- values -------------------------------------------------------------------------------------

KINKS_AND_POLES = [
    0.0,
    -0.0,
    5e-324,
    -5e-324,
    1e-300,
    1.0,
    -1.0,
    0.5,
    2.0,
    3.0,
    math.pi / 2,
    -math.pi / 2,
    math.pi,
    1e-8,
    709.8,
    -745.2,
    1e300,
    -1e300,
    math.inf,
    -math.inf,
    math.nan,
]
values = st.one_of(
    st.sampled_from(KINKS_AND_POLES),
    st.floats(-4, 4, allow_subnormal=False),
    st.floats(allow_nan=True, allow_infinity=True),
)
# Labels of the cross-entropy losses are class indices read from values.
label_values = st.one_of(st.sampled_from([0.0, 1.0, 2.0, 1.9, -0.5, -1.0, 3.0, math.nan]), values)
rates = st.sampled_from([0.0, 0.1, 0.5, -0.25, 1.0])
dims = st.integers(0, 3)
pick = st.integers(0, 2**16)

UNARY = sorted(model.UNARY)
LAYER_KINDS = ["ReLU", "LeakyReLU", "Sigmoid", "Tanh", "SiLU", "ELU", "Softmax"]
LOSSES = {
    "MSELoss": (mv.MSELoss, model.mse_loss),
    "MAELoss": (mv.MAELoss, model.mae_loss),
    "BCELoss": (mv.BCELoss, model.bce_loss),
    "CrossEntropyLoss": (mv.CrossEntropyLoss, model.cross_entropy_loss),
    "CrossEntropyLossWithLogits": (mv.CrossEntropyLossWithLogits, model.cross_entropy_with_logits),
}


def same(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


class View:
    """What M[i, j] returns: it shows whatever node the slot holds now."""

    def __init__(self, matrix, i, j):
        self.matrix, self.i, self.j = matrix, i, j

    def node(self):
        return self.matrix.data[self.i][self.j]


def node_of(ref):
    return ref.node() if isinstance(ref, View) else ref


def normalised(k, n):
    k = k + n if k < 0 else k
    return k if 0 <= k < n else None


class EngineMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.vars = []  # (module Var, Node or View)
        self.mats = []  # (module Matrix, model Matrix)
        self.layers = []  # (module layer, model layer)
        self.nets = []  # (module network, model network)
        self.opts = []  # (module optimizer, model optimizer)
        self.tmp = tempfile.TemporaryDirectory(dir=weights_format.scratch_dir())
        self.blocks = []  # no_grad blocks open in this thread, innermost last
        self.other = None  # (thread, event that ends it) holding a block open elsewhere
        model.recording = True

    def teardown(self):
        while self.blocks:
            self.blocks.pop().__exit__(None, None, None)
        if self.other:
            self.toggle_block_in_another_thread()
        model.recording = True
        self.tmp.cleanup()

    # --- helpers --------------------------------------------------------------------------------

    @staticmethod
    def _take(items, k):
        return items[k % len(items)]

    def _both(self, call, simulate):
        """Runs the model, then the module; both fail alike or both succeed."""
        try:
            expected = simulate()
        except model.ShapeError as error:
            try:
                call()
            except RuntimeError as raised:
                if error.args and error.args[0] is not None:
                    assert str(raised) == error.args[0]
                return None, None
            raise AssertionError(f"the module accepted what should fail: {error}") from None
        return call(), expected

    def _add_var(self, real, ref):
        assert isinstance(real, mv.Var)
        self.vars.append((real, ref))

    def _add_matrix(self, real, expected):
        assert (real.rows, real.cols) == (expected.rows, expected.cols)
        self.mats.append((real, expected))

    # --- scalars --------------------------------------------------------------------------------

    @rule(value=values)
    def new_var(self, value):
        self._add_var(mv.Var(value), model.Node(value))

    @precondition(lambda self: self.vars)
    @rule(a=pick, b=pick, op=st.sampled_from(sorted(model.WITH_VAR)), operator=st.booleans())
    def var_with_var(self, a, b, op, operator):
        (ra, ma), (rb, mb) = self._take(self.vars, a), self._take(self.vars, b)
        if operator:
            symbol = {"add": "+", "subtract": "-", "multiply": "*", "divide": "/"}[op]
            real = eval(f"ra {symbol} rb")  # the number slots, not the named method
        else:
            real = getattr(ra, op)(rb)
        self._add_var(real, model.WITH_VAR[op](node_of(ma), node_of(mb)))

    @precondition(lambda self: self.vars)
    @rule(a=pick, d=values, op=st.sampled_from(sorted(model.WITH_DOUBLE)), form=st.integers(0, 2))
    def var_with_double(self, a, d, op, form):
        ra, ma = self._take(self.vars, a)
        x = node_of(ma)
        if form == 0:
            real, expected = getattr(ra, op)(d), model.WITH_DOUBLE[op](x, d)
        elif form == 1:
            symbol = {"add": "+", "subtract": "-", "multiply": "*", "divide": "/"}[op]
            real, expected = eval(f"ra {symbol} d"), model.WITH_DOUBLE[op](x, d)
        else:  # the reflected forms: d + v and d * v are v + d and v * d; d - v and d / v are not
            reflected = {
                "add": (lambda: d + ra, lambda: model.add_d(x, d)),
                "subtract": (lambda: d - ra, lambda: model.rsub_d(d, x)),
                "multiply": (lambda: d * ra, lambda: model.mul_d(x, d)),
                "divide": (lambda: d / ra, lambda: model.rdiv_d(d, x)),
            }[op]
            real, expected = reflected[0](), reflected[1]()
        self._add_var(real, expected)

    @precondition(lambda self: self.vars)
    @rule(a=pick)
    def negate(self, a):
        ra, ma = self._take(self.vars, a)
        self._add_var(-ra, model.neg(node_of(ma)))

    @precondition(lambda self: self.vars)
    @rule(a=pick, n=st.integers(-3, 4))
    def power(self, a, n):
        ra, ma = self._take(self.vars, a)
        self._add_var(ra**n, model.pow_n(node_of(ma), n))

    @precondition(lambda self: self.vars)
    @rule(a=pick, op=st.sampled_from(UNARY))
    def unary(self, a, op):
        ra, ma = self._take(self.vars, a)
        self._add_var(getattr(ra, op)(), model.UNARY[op](node_of(ma)))

    @precondition(lambda self: self.vars)
    @rule(a=pick, op=st.sampled_from(sorted(model.WITH_ALPHA)), alpha=values)
    def unary_with_alpha(self, a, op, alpha):
        ra, ma = self._take(self.vars, a)
        self._add_var(getattr(ra, op)(alpha), model.WITH_ALPHA[op](node_of(ma), alpha))

    @precondition(lambda self: self.vars)
    @rule(a=pick, value=values, which=st.sampled_from(["val", "grad"]))
    def write_field(self, a, value, which):
        ra, ma = self._take(self.vars, a)
        setattr(ra, which, value)
        setattr(node_of(ma), which, float(value))

    @precondition(lambda self: self.vars)
    @rule(a=pick, seed=st.booleans())
    def backward(self, a, seed):
        ra, ma = self._take(self.vars, a)
        if seed:
            ra.grad = 1.0
            node_of(ma).grad = 1.0
        ra.backward()
        model.backward(node_of(ma))

    @precondition(lambda self: self.vars)
    @rule(a=pick, seed=values)
    def safe_backward(self, a, seed):
        ra, ma = self._take(self.vars, a)
        try:
            model.safe_backward(node_of(ma), float(seed))
        except model.AlreadyPropagated:
            # Refused before anything changes: the invariant compares the gradients, and here
            # the pending counts, which the refusal must not have taken either.
            before = [morvane.graph(real, 1).nodes[0].pending for real, _ in self.vars]
            with pytest.raises(RuntimeError, match="already back-propagated"):
                morvane.backward(ra, seed)
            assert [morvane.graph(real, 1).nodes[0].pending for real, _ in self.vars] == before
            return
        morvane.backward(ra, seed)

    @precondition(lambda self: self.vars)
    @rule(a=pick)
    def blocked_nodes(self, a):
        ra, ma = self._take(self.vars, a)
        report = morvane.blocked_nodes(ra, limit=3)
        assert (report.count, report.unexpanded, report.consumed) == model.blocked(node_of(ma))
        assert len(report.nodes) == min(3, report.count)

    def _same_graph(self, real, expected):
        nodes, edges, starts, count = expected
        assert (real.starts, real.node_count) == (starts, count)
        assert len(real.nodes) == len(nodes) and len(real.edges) == len(edges)
        for got, want in zip(real.nodes, nodes, strict=True):
            assert same(got.value, want[0]) and same(got.grad, want[1]), (got, want)
            assert (got.op, got.pending, got.parents) == (want[2], want[4], want[5]), (got, want)
            assert (got.constant is None) == (want[3] is None), (got, want)
            assert got.constant is None or same(got.constant, want[3]), (got, want)
        for got, want in zip(real.edges, edges, strict=True):
            assert (got.child, got.parent) == want[:2] and same(got.local_grad, want[2]), (
                got,
                want,
            )

    @precondition(lambda self: self.vars)
    @rule(a=pick, max_nodes=st.sampled_from([0, 1, 3, 10_000]))
    def graph_of_var(self, a, max_nodes):
        ra, ma = self._take(self.vars, a)
        self._same_graph(morvane.graph(ra, max_nodes), model.graph([node_of(ma)], max_nodes))

    @precondition(lambda self: self.mats)
    @rule(m=pick, max_nodes=st.sampled_from([0, 2, 10_000]))
    def graph_of_matrix(self, m, max_nodes):
        rm, mm = self._take(self.mats, m)
        self._same_graph(morvane.graph(rm, max_nodes), model.graph(mm.nodes(), max_nodes))

    @precondition(lambda self: self.vars)
    @rule(a=pick)
    def reset_var(self, a):
        ra, ma = self._take(self.vars, a)
        ra.resetGradAndParents()
        model.reset(node_of(ma))

    # --- matrices -------------------------------------------------------------------------------

    @rule(rows=dims, cols=dims, data=st.data())
    def new_matrix(self, rows, cols, data):
        real, expected = mv.Matrix(rows, cols), model.Matrix(rows, cols)
        for i in range(rows):
            row = data.draw(st.lists(label_values, min_size=cols, max_size=cols))
            real[i] = row
            expected.data[i] = [model.Node(v) for v in row]
        self._add_matrix(real, expected)

    @precondition(lambda self: self.mats)
    @rule(m=pick, i=st.integers(-4, 3), j=st.integers(-4, 3))
    def read_element(self, m, i, j):
        real, expected = self._take(self.mats, m)
        ni, nj = normalised(i, expected.rows), normalised(j, expected.cols)
        if ni is None or nj is None:
            try:
                real[i, j]
            except IndexError as error:
                assert str(error) == f"Matrix indices {i} and {j} out of range"
                return
            raise AssertionError("an element read out of range succeeded")
        self._add_var(real[i, j], View(expected, ni, nj))

    @precondition(lambda self: self.mats)
    @rule(m=pick, i=st.integers(-3, 2), j=st.integers(-3, 2), value=values)
    def write_element_number(self, m, i, j, value):
        real, expected = self._take(self.mats, m)
        ni, nj = normalised(i, expected.rows), normalised(j, expected.cols)
        if ni is None or nj is None:
            try:
                real[i, j] = value
            except IndexError:
                return
            raise AssertionError("an element write out of range succeeded")
        real[i, j] = value
        expected.data[ni][nj] = model.Node(value)

    @precondition(lambda self: self.mats and self.vars)
    @rule(m=pick, i=st.integers(-3, 2), j=st.integers(-3, 2), a=pick)
    def write_element_var(self, m, i, j, a):
        real, expected = self._take(self.mats, m)
        ra, ma = self._take(self.vars, a)
        ni, nj = normalised(i, expected.rows), normalised(j, expected.cols)
        if ni is None or nj is None:
            return
        node = node_of(ma)
        real[i, j] = ra
        expected.data[ni][nj] = node

    @precondition(lambda self: any(e.rows and e.cols for _, e in self.mats))
    @rule(m=pick, i=pick, j=pick, through_name=st.booleans())
    def write_view_into_own_slot(self, m, i, j, through_name):
        """v = M[i, j]; M[i, j] = v, and the direct M[i, j] = M[i, j]: the slot keeps its node."""
        real, expected = self._take([p for p in self.mats if p[1].rows and p[1].cols], m)
        i, j = i % expected.rows, j % expected.cols
        if through_name:
            v = real[i, j]
            real[i, j] = v
            self._add_var(v, View(expected, i, j))
        else:
            real[i, j] = real[i, j]

    @precondition(lambda self: self.mats)
    @rule(m=pick, i=st.integers(-3, 2), data=st.data())
    def write_row(self, m, i, data):
        real, expected = self._take(self.mats, m)
        if normalised(i, expected.rows) is None:
            return
        items, nodes = [], []
        for _ in range(expected.cols):
            if self.vars and data.draw(st.booleans()):
                ra, ma = self._take(self.vars, data.draw(pick))
                items.append(ra)
                nodes.append(node_of(ma))
            else:
                v = data.draw(values)
                items.append(v)
                nodes.append(model.Node(v))
        real[i] = items
        expected.data[normalised(i, expected.rows)] = nodes

    @precondition(lambda self: self.mats)
    @rule(m=pick, i=pick)
    def read_row(self, m, i):
        real, expected = self._take(self.mats, m)
        if expected.rows == 0:
            return
        i %= expected.rows
        self._add_matrix(real[i], expected.row_copy(i))

    @precondition(lambda self: self.mats)
    @rule(m=pick)
    def random_init(self, m):
        """Fresh leaves with values from [-0.01, 0.01); the model takes the values it is shown."""
        real, expected = self._take(self.mats, m)
        old = expected.nodes()
        real.randomInit()
        for i in range(expected.rows):
            for j in range(expected.cols):
                v = real[i, j].val
                assert -0.01 <= v < 0.01
                expected.data[i][j] = model.Node(v)
        assert all(a is not b for a, b in zip(old, expected.nodes(), strict=True))

    @precondition(lambda self: self.vars or self.mats)
    @rule(k=pick)
    def texts(self, k):
        """The texts write every finite number as printf's "%f" does."""
        if self.vars:
            real, ref = self._take(self.vars, k)
            node = node_of(ref)
            if math.isfinite(node.val) and math.isfinite(node.grad):
                assert repr(real) == f"Var(val={node.val:f}, grad={node.grad:f})"
        if self.mats:
            real, expected = self._take(self.mats, k)
            rows = [[n.val for n in row] for row in expected.data]
            if all(math.isfinite(v) for row in rows for v in row):
                text = "".join("".join(f"{v:f} " for v in row) + "\n" for row in rows)
                assert real.getValsMatrix() == text
                assert repr(real) == f"Matrix({expected.rows}, {expected.cols}) = \n{text}"

    @precondition(lambda self: self.mats)
    @rule(m=pick)
    def reset_matrix(self, m):
        real, expected = self._take(self.mats, m)
        real.resetGradAndParents()
        for n in expected.nodes():
            model.reset(n)

    @precondition(lambda self: self.mats)
    @rule(m=pick, op=st.sampled_from(UNARY + ["softmax"]))
    def matrix_unary(self, m, op):
        real, expected = self._take(self.mats, m)
        simulate = (
            (lambda: model.softmax(expected))
            if op == "softmax"
            else (lambda: expected.map(model.UNARY[op]))
        )
        self._add_matrix(getattr(real, op)(), simulate())

    @precondition(lambda self: self.mats)
    @rule(m=pick, op=st.sampled_from(sorted(model.WITH_DOUBLE)), d=values)
    def matrix_with_number(self, m, op, d):
        real, expected = self._take(self.mats, m)
        self._add_matrix(getattr(real, op)(d), expected.map(lambda x: model.WITH_DOUBLE[op](x, d)))

    @precondition(lambda self: self.mats)
    @rule(m=pick, n=st.integers(-2, 3))
    def matrix_power(self, m, n):
        real, expected = self._take(self.mats, m)
        self._add_matrix(real**n, expected.map(lambda x: model.pow_n(x, n)))

    @precondition(lambda self: self.mats)
    @rule(a=pick, b=pick, subtract=st.booleans())
    def matrix_with_matrix(self, a, b, subtract):
        (ra, ma), (rb, mb) = self._take(self.mats, a), self._take(self.mats, b)
        op = model.sub if subtract else model.add
        real, expected = self._both(
            lambda: ra - rb if subtract else ra + rb, lambda: model.broadcast(ma, mb, op)
        )
        if real is not None:
            self._add_matrix(real, expected)

    @precondition(lambda self: self.mats)
    @rule(a=pick, b=pick, form=st.integers(0, 2))
    def matrix_product(self, a, b, form):
        (ra, ma), (rb, mb) = self._take(self.mats, a), self._take(self.mats, b)
        if ma.cols != mb.rows:
            return  # the product of mismatched shapes is left open
        real = [lambda: ra @ rb, lambda: ra.matmul(rb), lambda: mv.matmul(ra, rb)][form]()
        self._add_matrix(real, model.matmul(ma, mb))

    @precondition(lambda self: self.mats)
    @rule(m=pick, i=pick, j=pick)
    def element_to_var(self, m, i, j):
        """A scalar expression over matrix elements (kept as a Var of its own)."""
        real, expected = self._take(self.mats, m)
        if not (expected.rows and expected.cols):
            return
        i, j = i % expected.rows, j % expected.cols
        total = real[i, j] * real[i, j] - real[i, j]
        node = expected.data[i][j]
        self._add_var(total, model.sub(model.mul(node, node), node))

    # --- layers, networks, losses, optimizers ---------------------------------------------------

    @rule(in_dim=st.integers(1, 3), out_dim=st.integers(1, 3), data=st.data())
    def new_linear(self, in_dim, out_dim, data):
        layer = mv.Linear(in_dim, out_dim)
        # The drawn weights are random; replacing their values in place keeps every run repeatable.
        weights = data.draw(
            st.lists(
                st.lists(values, min_size=out_dim, max_size=out_dim),
                min_size=in_dim,
                max_size=in_dim,
            )
        )
        for i, row in enumerate(weights):
            for j, w in enumerate(row):
                layer.W[i, j].val = w
        expected = model.Linear(weights)
        self.layers.append((layer, expected))
        self._add_matrix(layer.W, expected.W)
        self._add_matrix(layer.b, expected.b)

    @rule(kind=st.sampled_from(LAYER_KINDS), alpha=values)
    def new_activation(self, kind, alpha):
        real = getattr(mv, kind)(alpha) if kind in ("LeakyReLU", "ELU") else getattr(mv, kind)()
        self.layers.append((real, model.activation(kind, alpha)))

    @precondition(lambda self: self.layers and self.mats)
    @rule(k=pick, m=pick)
    def layer_forward(self, k, m):
        (layer, expected), (rx, mx) = self._take(self.layers, k), self._take(self.mats, m)
        if isinstance(expected, model.Linear) and mx.cols != expected.W.rows:
            return
        self._add_matrix(layer.forward(rx), expected.forward(mx))

    @precondition(lambda self: any(isinstance(e, model.Linear) for _, e in self.layers))
    @rule(k=pick, lr=rates, reset=st.booleans())
    def linear_step(self, k, lr, reset):
        layer, expected = self._take([p for p in self.layers if isinstance(p[1], model.Linear)], k)
        if reset:
            layer.resetGrad()
            expected.reset_grad()
        else:
            layer.optimizeWeights(lr)
            expected.optimize_weights(lr)

    @precondition(lambda self: self.layers)
    @rule(picks=st.lists(pick, max_size=4))
    def new_network(self, picks):
        chosen = [self._take(self.layers, k) for k in picks]
        real = mv.NeuralNetwork([r for r, _ in chosen])
        self.nets.append((real, model.Network([e for _, e in chosen])))

    @precondition(lambda self: self.nets and self.layers)
    @rule(n=pick, k=pick)
    def add_layer(self, n, k):
        (net, expected), (layer, layer_model) = self._take(self.nets, n), self._take(self.layers, k)
        net.addLayer(layer)
        expected.layers.append(layer_model)

    @precondition(lambda self: self.nets and self.mats)
    @rule(n=pick, m=pick)
    def network_forward(self, n, m):
        (net, expected), (rx, mx) = self._take(self.nets, n), self._take(self.mats, m)

        def simulate():
            current = mx.copy()
            for layer in expected.layers:
                if isinstance(layer, model.Linear) and current.cols != layer.W.rows:
                    raise model.ShapeError(None)  # the product of mismatched shapes fails
                current = layer.forward(current)
            return current

        real, out = self._both(lambda: net.forward(rx), simulate)
        if real is not None:
            self._add_matrix(real, out)

    @precondition(lambda self: self.mats)
    @rule(
        name=st.sampled_from(sorted(LOSSES)), a=pick, b=pick, eps=st.sampled_from([None, 0.0, 0.1])
    )
    def loss(self, name, a, b, eps):
        (ry, my), (rp, mp) = self._take(self.mats, a), self._take(self.mats, b)
        real_loss, model_loss = LOSSES[name]
        extra = () if eps is None or name in ("MSELoss", "MAELoss") else (eps,)
        real, expected = self._both(
            lambda: real_loss(ry, rp, *extra), lambda: model_loss(my, mp, *extra)
        )
        if real is not None:
            self._add_var(real, expected)

    @precondition(lambda self: self.nets)
    @rule(
        n=pick,
        lr=rates,
        sgd=st.booleans(),
        momentum=st.sampled_from([0.0, 0.9, math.nan]),
        decay=st.sampled_from([0.0, 0.5]),
    )
    def new_optimizer(self, n, lr, sgd, momentum, decay):
        net, expected = self._take(self.nets, n)
        if sgd:
            real = mv.SGDOptimizer(lr, net, momentum=momentum, weight_decay=decay)
            self.opts.append((real, model.SGD(lr, expected, momentum, decay)))
        else:
            self.opts.append(
                (mv.GradientDescentOptimizer(lr, net), model.GradientDescent(lr, expected))
            )

    @precondition(lambda self: self.opts)
    @rule(k=pick, reset=st.booleans())
    def optimizer_step(self, k, reset):
        real, expected = self._take(self.opts, k)
        if reset:
            real.resetGrad()
            expected.reset_grad()
        else:
            real.optimize()
            expected.optimize()

    @precondition(lambda self: self.nets)
    @rule(a=pick, b=pick)
    def weights_file(self, a, b):
        """Save one network and load the file into another: all or nothing."""
        (src, src_model), (dst, dst_model) = self._take(self.nets, a), self._take(self.nets, b)
        path = os.path.join(self.tmp.name, "w.bin")
        src.saveWeights(path)
        blocks = [
            (
                [n.val for n in layer.W.nodes()],
                (layer.W.rows, layer.W.cols),
                [n.val for n in layer.b.nodes()],
                (layer.b.rows, layer.b.cols),
            )
            for layer in src_model.linears()
        ]

        def simulate():
            targets = dst_model.linears()
            for k, layer in enumerate(targets):
                if k == len(blocks):
                    raise model.ShapeError("Weights file is truncated")
                _, w_shape, _, b_shape = blocks[k]
                if w_shape != (layer.W.rows, layer.W.cols):
                    raise model.ShapeError("Weight shape mismatch")
                if b_shape != (layer.b.rows, layer.b.cols):
                    raise model.ShapeError("Bias shape mismatch")
            for layer, (w_vals, _, b_vals, _) in zip(targets, blocks, strict=False):
                for node, v in zip(layer.W.nodes() + layer.b.nodes(), w_vals + b_vals, strict=True):
                    node.val = v
            return True

        self._both(lambda: dst.loadWeights(path), simulate)

    # --- recording switched off, in this thread and in another ----------------------------------

    @rule()
    def open_block(self):
        block = morvane.no_grad()
        block.__enter__()
        self.blocks.append(block)
        model.recording = False

    @precondition(lambda self: self.blocks)
    @rule()
    def close_block(self):
        self.blocks.pop().__exit__(None, None, None)
        model.recording = not self.blocks

    @rule()
    def toggle_block_in_another_thread(self):
        """A block that another thread holds open changes nothing here: the model is untouched."""
        if self.other:
            thread, done = self.other
            done.set()
            thread.join()
            self.other = None
            return
        entered, done = threading.Event(), threading.Event()

        def hold():
            with morvane.no_grad():
                entered.set()
                done.wait()

        thread = threading.Thread(target=hold)
        thread.start()
        entered.wait()
        self.other = (thread, done)

    # --- the comparison -------------------------------------------------------------------------

    @invariant()
    def everything_visible_agrees(self):
        for real, ref in self.vars:
            node = node_of(ref)
            assert same(real.val, node.val), (real, node.val)
            assert same(real.grad, node.grad), (real, node.grad)
        for real, expected in self.mats:
            assert (real.rows, real.cols) == (expected.rows, expected.cols)
            for i in range(expected.rows):
                for j in range(expected.cols):
                    v, node = real[i, j], expected.data[i][j]
                    assert same(v.val, node.val), (i, j, v, node.val)
                    assert same(v.grad, node.grad), (i, j, v, node.grad)


TestEngineModel = EngineMachine.TestCase
# One sequence takes milliseconds; five times the profile's count keeps CI within seconds.
TestEngineModel.settings = settings(
    settings.default,
    max_examples=5 * settings.default.max_examples,
    stateful_step_count=60,
)
