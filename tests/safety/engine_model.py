"""A pure-Python model of the engine's observable behaviour, written from its documented rules and
not from the native code: nodes with value, gradient, pending-consumer count and ordered edges;
the recording rule; the stack-driven backward pass; matrices of node slots; layers, networks,
losses and optimizers. The state-machine test drives it and the module side by side.

Arithmetic is IEEE double in both, and the standard functions are the platform's libm (through
`math`), so values and gradients must agree bit for bit. `math` raises where C returns an infinity
or NaN; the wrappers below return what the C functions return instead.
"""

import math

INF = math.inf
NAN = math.nan
INT32_MIN = -(2**31)


# --- C semantics of the few operations where Python raises ---------------------------------------


def fdiv(x, y):
    """x / y as IEEE division: a signed infinity or NaN where Python raises."""
    try:
        return x / y
    except ZeroDivisionError:
        if x == 0 or math.isnan(x):
            return NAN
        return math.copysign(INF, x) * math.copysign(1.0, y)


def _odd_integer(y):
    return math.isfinite(y) and y == math.floor(y) and math.fmod(y, 2.0) != 0.0


def c_pow(x, y):
    try:
        return math.pow(x, y)
    except OverflowError:
        return -INF if x < 0 and _odd_integer(y) else INF
    except ValueError:
        if x == 0:  # a pole: pow(±0, y < 0)
            return math.copysign(INF, x) if _odd_integer(y) else INF
        return NAN  # a negative base with a non-integer exponent


def c_exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return INF


def c_log(x):
    if x == 0:
        return -INF
    try:
        return math.log(x)
    except ValueError:
        return NAN


def _nan_outside_domain(f):
    def wrapped(x):
        try:
            return f(x)
        except ValueError:  # sin, cos and tan of an infinity
            return NAN

    return wrapped


c_sin = _nan_outside_domain(math.sin)
c_cos = _nan_outside_domain(math.cos)
c_tan = _nan_outside_domain(math.tan)


# --- The graph ----------------------------------------------------------------------------------


class Node:
    __slots__ = ("val", "grad", "count", "parents", "op", "constant", "expanded")

    def __init__(self, val):
        self.val = float(val)
        self.grad = 0.0
        self.count = 0
        self.parents = []  # (localGrad, parent Node), in recorded order
        self.op = "leaf"  # the name of the Var method that made the node
        self.constant = None  # the operation's number operand, if it has one
        self.expanded = False  # a pass has gone through its edges (a leaf has none)


# Whether the thread driving the model records edges: inside morvane.no_grad() it does not.
recording = True


def record(value, *edges, op, constant=None):
    """The recording rule: a new node, then per operand an edge and one more pending consumer.
    While not recording, the value alone: a leaf."""
    node = Node(value)
    if not recording:
        return node
    node.op, node.constant = op, None if constant is None else float(constant)
    for local_grad, parent in edges:
        node.parents.append((local_grad, parent))
        parent.count += 1
    return node


def backward(start):
    stack = [start]
    while stack:
        node = stack.pop()
        node.expanded = bool(node.parents)
        for local_grad, parent in node.parents:
            parent.grad = local_grad * node.grad + parent.grad
            parent.count -= 1
            if parent.count == 0:
                stack.append(parent)


class AlreadyPropagated(Exception):
    """The safe pass refuses a graph that an earlier pass already went through."""


def _below(start):
    """Every node below start (start first), and per node its consumers among them."""
    found, inside = {id(start): start}, {id(start): 0}
    queue = [start]
    for node in queue:
        for _, parent in node.parents:
            if id(parent) not in found:
                found[id(parent)] = parent
                inside[id(parent)] = 0
                queue.append(parent)
            inside[id(parent)] += 1
    return [n for n in found.values() if n is not start], inside


def safe_backward(start, seed):
    """The pass of morvane.backward. Refused, before anything changes, where a node with edges
    below the start (or the start) was expanded by an earlier pass, or has fewer pending
    consumers than it has below the start (an earlier pass went through an edge to it twice);
    leaves never count. Otherwise the engine's pass, noting each parent left waiting for other
    consumers; then the nodes below the ones still blocked, with counts cut to the edges among
    them, expanded by engine passes from those that no other of them consumes."""
    below, inside = _below(start)
    if start.expanded or any(
        node.parents and (node.expanded or node.count < inside[id(node)]) for node in below
    ):
        raise AlreadyPropagated
    start.grad = seed
    waiting, noted, stack = [], set(), [start]
    while stack:
        node = stack.pop()
        node.expanded = bool(node.parents)
        for local_grad, parent in node.parents:
            parent.grad = local_grad * node.grad + parent.grad
            parent.count -= 1
            if parent.count == 0:
                noted.discard(id(parent))
                stack.append(parent)
            elif id(parent) not in noted:
                noted.add(id(parent))
                waiting.append(parent)
    roots = [node for node in waiting if node.count != 0 and node.parents]
    if not roots:
        return
    found, inside = {id(n) for n in roots}, {id(n): 0 for n in roots}
    queue = list(roots)
    for node in queue:
        for _, parent in node.parents:
            if id(parent) not in found:
                found.add(id(parent))
                inside[id(parent)] = 0
                queue.append(parent)
            inside[id(parent)] += 1
    outside = {id(node): node.count - inside[id(node)] for node in queue}
    for node in queue:
        node.count = inside[id(node)]
    for root in [r for r in roots if inside[id(r)] == 0]:
        backward(root)
    for node in queue:
        node.count += outside[id(node)]


def blocked(start):
    """(nodes consumed outside the graph below start, nodes its engine pass leaves unexpanded,
    nodes already traversed), changing nothing."""
    below, inside = _below(start)
    outside = [node.count - inside[id(node)] for node in below]
    counts = {id(node): node.count for node in below}
    expanded, stack = 0, [start]
    while stack:
        for _, parent in stack.pop().parents:
            counts[id(parent)] -= 1
            if counts[id(parent)] == 0:
                expanded += 1
                stack.append(parent)
    return sum(o > 0 for o in outside), len(below) - expanded, sum(o < 0 for o in outside)


def graph(starts, max_nodes):
    """What morvane.graph returns for these start nodes: the starts without repeats, then breadth
    first by recorded edges; nodes as (value, grad, op, constant, pending, parent count), edges
    (child, parent, local derivative) among the first max_nodes; and how many nodes there are."""
    number, found = {}, []
    for node in starts:
        if id(node) not in number:
            number[id(node)] = len(found)
            found.append(node)
    first_starts = len(found)
    edges = []
    for i, node in enumerate(found):
        for local_grad, parent in node.parents:
            if id(parent) not in number:
                number[id(parent)] = len(found)
                found.append(parent)
            if i < max_nodes and number[id(parent)] < max_nodes:
                edges.append((i, number[id(parent)], local_grad))
    nodes = [(n.val, n.grad, n.op, n.constant, n.count, len(n.parents)) for n in found[:max_nodes]]
    return nodes, edges, first_starts, len(found)


def reset(node):
    node.grad = 0.0
    node.count = 0
    node.parents = []
    node.op, node.constant = "leaf", None
    node.expanded = False


# --- Scalar operations: value and local derivatives ----------------------------------------------


def add(a, b):
    return record(a.val + b.val, (1.0, a), (1.0, b), op="add")


def add_d(a, d):
    return record(d + a.val, (1.0, a), op="add", constant=d)


def sub(a, b):
    return record(a.val - b.val, (1.0, a), (-1.0, b), op="subtract")


def sub_d(a, d):
    return record(a.val - d, (1.0, a), op="subtract", constant=d)


def mul(a, b):
    x, y = a.val, b.val
    return record(y * x, (y, a), (x, b), op="multiply")


def mul_d(a, d):
    return record(d * a.val, (d, a), op="multiply", constant=d)


def div(a, b):
    x, y = a.val, b.val
    return record(fdiv(x, y), (fdiv(1.0, y), a), (fdiv(-x, c_pow(y, 2.0)), b), op="divide")


def div_d(a, d):
    return record(fdiv(a.val, d), (fdiv(1.0, d), a), op="divide", constant=d)


def rsub_d(d, v):
    return sub(Node(d), v)


def rdiv_d(d, v):
    return div(Node(d), v)


def neg(v):
    return mul(v, Node(-1.0))


def pow_n(a, n):
    x = a.val
    slope = 0.0 if n == 0 else c_pow(x, float(n - 1)) * float(n)  # x^0 is constant
    return record(c_pow(x, float(n)), (slope, a), op="pow", constant=n)


def _sin(a):
    x = a.val
    return record(c_sin(x), (c_cos(x), a), op="sin")


def _cos(a):
    x = a.val
    return record(c_cos(x), (-(c_sin(x)), a), op="cos")


def _tan(a):
    x = a.val
    return record(c_tan(x), (c_pow(fdiv(1.0, c_cos(x)), 2.0), a), op="tan")


def _sec(a):
    x = a.val
    q = fdiv(1.0, c_cos(x))
    return record(q, (c_tan(x) * q, a), op="sec")


def _csc(a):
    x = a.val
    s = fdiv(1.0, c_sin(x))
    return record(s, (fdiv(1.0, c_tan(x)) * (-s), a), op="csc")


def _cot(a):
    x = a.val
    return record(fdiv(1.0, c_tan(x)), (-c_pow(fdiv(1.0, c_sin(x)), 2.0), a), op="cot")


def _log(a):
    x = a.val
    return record(c_log(x), (fdiv(1.0, x), a), op="log")


def _exp(a):
    x = a.val
    return record(c_exp(x), (c_exp(x), a), op="exp")


def _abs(a):
    x = a.val
    slope = 1.0 if x > 0 else (-1.0 if x < 0 else 0.0)
    return record(math.fabs(x), (slope, a), op="abs")


def _relu(a):
    x = a.val
    return record(x, (1.0, a), op="relu") if x > 0 else record(0.0, (0.0, a), op="relu")


def _leaky_relu(a, alpha=0.01):
    x = a.val
    return (
        record(x, (1.0, a), op="leakyRelu", constant=alpha)
        if x > 0
        else record(x * alpha, (alpha, a), op="leakyRelu", constant=alpha)
    )


def _tanh(a):
    t = math.tanh(a.val)
    return record(t, (1.0 - t * t, a), op="tanh")


def _sigmoid(a):
    s = fdiv(1.0, c_exp(-a.val) + 1.0)
    return record(s, ((1.0 - s) * s, a), op="sigmoid")


def _silu(a):
    x = a.val
    s = fdiv(1.0, c_exp(-x) + 1.0)
    return record(s * x, (((s * x) * (1.0 - s)) + s, a), op="silu")


def _elu(a, alpha=1.0):
    x = a.val
    if x > 0:
        return record(x, (1.0, a), op="elu", constant=alpha)
    return record((c_exp(x) - 1.0) * alpha, (c_exp(x) * alpha, a), op="elu", constant=alpha)


UNARY = {
    "sin": _sin,
    "cos": _cos,
    "tan": _tan,
    "sec": _sec,
    "csc": _csc,
    "cot": _cot,
    "log": _log,
    "exp": _exp,
    "abs": _abs,
    "relu": _relu,
    "tanh": _tanh,
    "sigmoid": _sigmoid,
    "silu": _silu,
}
WITH_ALPHA = {"leakyRelu": _leaky_relu, "elu": _elu}
WITH_DOUBLE = {"add": add_d, "subtract": sub_d, "multiply": mul_d, "divide": div_d}
WITH_VAR = {"add": add, "subtract": sub, "multiply": mul, "divide": div}


# --- Matrices -----------------------------------------------------------------------------------


class Matrix:
    """Slots of nodes; the shape never changes, slots are only replaced."""

    def __init__(self, rows, cols, data=None):
        self.rows, self.cols = rows, cols
        if data is None:
            data = [[Node(0.0) for _ in range(cols)] for _ in range(rows)]
        self.data = data

    def nodes(self):
        return [n for row in self.data for n in row]

    def map(self, op):
        return Matrix(self.rows, self.cols, [[op(x) for x in row] for row in self.data])

    def row_copy(self, i):
        return Matrix(1, self.cols, [list(self.data[i])])

    def copy(self):
        return Matrix(self.rows, self.cols, [list(row) for row in self.data])


class ShapeError(Exception):
    """The module raises RuntimeError with this message."""


def broadcast(left, right, op):
    if right.rows == left.rows and right.cols == left.cols:
        pick = lambda i, j: right.data[i][j]  # noqa: E731
    elif right.rows == 1 and right.cols == 1:
        pick = lambda i, j: right.data[0][0]  # noqa: E731
    elif right.rows == 1 and right.cols == left.cols:
        pick = lambda i, j: right.data[0][j]  # noqa: E731
    elif right.cols == 1 and right.rows == left.rows:
        pick = lambda i, j: right.data[i][0]  # noqa: E731
    else:
        raise ShapeError(
            "Dimension mismatch when attempting to add matrices - "
            f"({left.rows}, {left.cols}) + ({right.rows}, {right.cols})"
        )
    data = [[op(left.data[i][j], pick(i, j)) for j in range(left.cols)] for i in range(left.rows)]
    return Matrix(left.rows, left.cols, data)


def matmul(left, right):
    """Only for left.cols == right.rows."""
    data = []
    for i in range(left.rows):
        out = []
        for k in range(right.cols):
            acc = Node(0.0)
            for l in range(left.cols):  # noqa: E741
                acc = add(acc, mul(left.data[i][l], right.data[l][k]))
            out.append(acc)
        data.append(out)
    return Matrix(left.rows, right.cols, data)


def softmax(m):
    data = []
    for row in m.data:
        if not row:
            data.append([])
            continue
        top = row[0].val
        for x in row[1:]:
            if x.val > top:
                top = x.val
        total = Node(0.0)
        exps = []
        for x in row:
            e = _exp(sub_d(x, top))
            exps.append(e)
            total = add(total, e)
        data.append([div(e, total) for e in exps])
    return Matrix(m.rows, m.cols, data)


# --- Layers and networks ------------------------------------------------------------------------


class Linear:
    trainable = True

    def __init__(self, weights):
        """`weights`: the rows of W as the module drew them; b starts at 0.0."""
        self.W = Matrix(len(weights), len(weights[0]), [[Node(w) for w in row] for row in weights])
        self.b = Matrix(1, self.W.cols)

    def forward(self, x):
        return broadcast(matmul(x, self.W), self.b, add)

    def optimize_weights(self, lr):
        for n in self.W.nodes() + self.b.nodes():
            n.val = n.val - lr * n.grad

    def reset_grad(self):
        for n in self.W.nodes() + self.b.nodes():
            reset(n)


class Activation:
    trainable = False

    def __init__(self, op):
        self.op = op

    def forward(self, x):
        return self.op(x)


def activation(name, alpha=None):
    if name == "Softmax":
        return Activation(softmax)
    op = {
        "ReLU": _relu,
        "Sigmoid": _sigmoid,
        "Tanh": _tanh,
        "SiLU": _silu,
        "LeakyReLU": lambda x: _leaky_relu(x, alpha),
        "ELU": lambda x: _elu(x, alpha),
    }[name]
    return Activation(lambda m: m.map(op))


class Network:
    def __init__(self, layers):
        self.layers = list(layers)

    def forward(self, x):
        current = x.copy()
        for layer in self.layers:
            current = layer.forward(current)
        return current

    def linears(self):
        return [layer for layer in self.layers if isinstance(layer, Linear)]


# --- Losses -------------------------------------------------------------------------------------


def _require_same_shape(labels, preds):
    if labels.rows != preds.rows or labels.cols != preds.cols:
        raise ShapeError(
            "Dimension mismatch when attempting to compute loss - labels: "
            f"({labels.rows}, {labels.cols}) preds: ({preds.rows}, {preds.cols})"
        )


def _mean(total, count):
    return div(total, Node(float(count)))


def mse_loss(labels, preds):
    _require_same_shape(labels, preds)
    loss = Node(0.0)
    for i in range(labels.rows):
        for j in range(labels.cols):
            loss = add(loss, pow_n(sub(labels.data[i][j], preds.data[i][j]), 2))
    return _mean(loss, labels.rows * labels.cols)


def mae_loss(labels, preds):
    _require_same_shape(labels, preds)
    loss = Node(0.0)
    for i in range(labels.rows):
        for j in range(labels.cols):
            loss = add(loss, _abs(sub(labels.data[i][j], preds.data[i][j])))
    return _mean(loss, labels.rows * labels.cols)


def bce_loss(labels, preds, eps=1e-07):
    _require_same_shape(labels, preds)
    loss = Node(0.0)
    for i in range(labels.rows):
        for j in range(labels.cols):
            y, p = labels.data[i][j], preds.data[i][j]
            a = add_d(p, eps)
            one = Node(1.0)
            q = sub(one, p)
            r = add_d(q, eps)
            la = _log(a)
            lb = _log(r)
            t1 = mul(y, la)
            w = sub(one, y)
            t2 = mul(w, lb)
            loss = sub(loss, add(t1, t2))
    return _mean(loss, labels.rows * labels.cols)


def class_index(label):
    """Truncation toward zero; NaN and values outside 32 bits give the most negative int32."""
    if not (-2147483649.0 < label < 2147483648.0):
        return INT32_MIN
    return int(label)


def _class_indices(name, labels, scores, scores_name):
    # A failed call builds nothing: every class index is checked before the first node.
    if labels.rows != scores.rows:
        raise ShapeError(
            f"Dimension mismatch in {name} - labels rows: ({labels.rows}) "
            f"{scores_name} rows: ({scores.rows})"
        )
    if labels.cols != 1:
        raise ShapeError(f"{name} expects labels shape (N, 1) with class indices")
    classes = []
    for i in range(labels.rows):
        label = labels.data[i][0].val
        if math.isnan(label) or (math.isfinite(label) and label != int(label)):
            raise ShapeError(f"{name} class index is not a whole number at row {i}")
        k = class_index(label)
        if k < 0 or k >= scores.cols:
            raise ShapeError(f"{name} class index out of range at row {i}")
        classes.append(k)
    return classes


def cross_entropy_loss(labels, preds, eps=1e-09):
    classes = _class_indices("CrossEntropyLoss", labels, preds, "preds")
    loss = Node(0.0)
    for i, k in enumerate(classes):
        row = preds.data[i]
        # s = p + eps also links every other prediction of the row with derivative 0, so that a
        # backward pass reaches (and completes the pending counts of) the whole row.
        s = record(
            eps + row[k].val,
            (1.0, row[k]),
            *((0.0, p) for j, p in enumerate(row) if j != k),
            op="add",
            constant=eps,
        )
        loss = sub(loss, _log(s))
    return _mean(loss, labels.rows)


def cross_entropy_with_logits(labels, logits, eps=1e-09):
    classes = _class_indices("CrossEntropyLossWithLogits", labels, logits, "logits")
    loss = Node(0.0)
    for i, k in enumerate(classes):
        z = logits.data[i]
        top = z[0].val
        for x in z[1:]:
            if x.val > top:
                top = x.val
        total = Node(0.0)
        for x in z:
            total = add(total, _exp(sub_d(x, top)))
        lse = add_d(_log(total), top)
        loss = sub(loss, sub(z[k], lse))
    return _mean(loss, labels.rows)


# --- Optimizers ---------------------------------------------------------------------------------


def _each_once(layers):
    """A layer listed again is one set of parameters, stepped once: its gradient sums its uses."""
    distinct = []
    for layer in layers:
        if not any(layer is seen for seen in distinct):
            distinct.append(layer)
    return distinct


class GradientDescent:
    def __init__(self, lr, network):
        self.lr, self.network = lr, network

    def optimize(self):
        for layer in _each_once(self.network.layers):
            if layer.trainable:
                layer.optimize_weights(self.lr)

    def reset_grad(self):
        for layer in self.network.layers:
            if layer.trainable:
                layer.reset_grad()


class SGD(GradientDescent):
    def __init__(self, lr, network, momentum=0.0, weight_decay=0.0):
        super().__init__(lr, network)
        self.momentum, self.weight_decay = momentum, weight_decay
        self.entries = None  # [(layer, W velocities, b velocities)] from the first step on

    def optimize(self):
        if self.entries is None:
            self.entries = [
                (layer, [0.0] * len(layer.W.nodes()), [0.0] * len(layer.b.nodes()))
                for layer in _each_once(self.network.linears())
            ]
        for layer, w_velocity, b_velocity in self.entries:
            self._step(layer.W.nodes(), w_velocity, self.weight_decay)
            self._step(layer.b.nodes(), b_velocity, 0.0)

    def _step(self, nodes, velocity, weight_decay):
        for k, n in enumerate(nodes):
            g = n.grad
            if weight_decay != 0.0:  # NaN counts as non-zero
                g = g + weight_decay * n.val
            if self.momentum != 0.0:
                velocity[k] = self.momentum * velocity[k] + g
                g = velocity[k]
            n.val = n.val - g * self.lr
