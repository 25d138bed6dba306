"""Evaluation without a graph: predict and no_grad() give the recorded forward pass's numbers, to
the bit, and keep nothing for a backward pass."""

import asyncio
import math
import os
import queue
import subprocess
import sys
import textwrap
import threading

import morvane as mv
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

ACTIVATIONS = {
    "relu": lambda: mv.ReLU(),
    "sigmoid": lambda: mv.Sigmoid(),
    "tanh": lambda: mv.Tanh(),
    "silu": lambda: mv.SiLU(),
    "softmax": lambda: mv.Softmax(),
}
# (kind, output width or alpha)
LAYER = st.one_of(
    st.tuples(st.just("linear"), st.integers(1, 6)),
    st.tuples(st.sampled_from(sorted(ACTIVATIONS)), st.none()),
    st.tuples(st.sampled_from(["leaky", "elu"]), st.floats(-3.0, 3.0)),
)
# Weights of every magnitude, from subnormal products to overflow.
SCALE = st.sampled_from([1e-310, 1e-150, 1e-3, 1.0, 1e3, 1e150, 1e300])
ELEMENT = st.floats(allow_nan=True, allow_infinity=True, width=64)


def network_of(width, layers, seed, scale):
    built = []
    for kind, arg in layers:
        if kind == "linear":
            built.append(mv.Linear(width, arg))
            width = arg
        elif kind == "leaky":
            built.append(mv.LeakyReLU(arg))
        elif kind == "elu":
            built.append(mv.ELU(arg))
        else:
            built.append(ACTIVATIONS[kind]())
    network = mv.NeuralNetwork(built)
    rng = np.random.default_rng(seed)
    state = mv.state_dict(network)
    mv.load_state_dict(network, {k: rng.normal(size=v.shape) * scale for k, v in state.items()})
    return network


def recorded_forward(network, x):
    return mv.to_numpy(network.forward(mv.to_matrix(x)))


def same_bits(got, expected):
    """Equal to the bit (0.0 is not -0.0), with NaN where the other has NaN.

    A NaN's sign and payload are not part of its value: IEEE 754 leaves them open wherever two NaNs
    meet, and the compiler is free to swap the operands of a commutative operation.
    """
    nan = np.isnan(got)
    return (
        got.shape == expected.shape
        and np.array_equal(nan, np.isnan(expected))
        and np.array_equal(got[~nan].view(np.uint64), expected[~nan].view(np.uint64))
    )


@given(
    width=st.integers(1, 5),
    layers=st.lists(LAYER, min_size=1, max_size=6),
    seed=st.integers(0, 2**32 - 1),
    scale=SCALE,
    rows=st.integers(0, 7),
    data=st.data(),
    batch_size=st.integers(1, 8),
)
def test_predict_and_no_grad_forward_are_the_recorded_forward_to_the_bit(
    width, layers, seed, scale, rows, data, batch_size
):
    network = network_of(width, layers, seed, scale)
    cols = st.sampled_from([ELEMENT, st.floats(-5.0, 5.0)])  # some rows mostly ordinary
    x = np.array(
        [data.draw(st.lists(data.draw(cols), min_size=width, max_size=width)) for _ in range(rows)],
        dtype=np.float64,
    ).reshape(rows, width)
    expected = recorded_forward(network, x)
    assert same_bits(mv.predict(network, x, batch_size=batch_size), expected)
    with mv.no_grad():
        assert same_bits(recorded_forward(network, x), expected)


def test_predict_matches_an_independent_numpy_evaluation():
    # Sums taken term by term from 0.0, then the bias: what the engine promises, in numpy.
    network = network_of(3, [("linear", 4), ("tanh", None), ("linear", 2)], seed=5, scale=1.0)
    x = np.random.default_rng(1).normal(size=(9, 3))
    w1, w2 = (mv.to_numpy(layer.W) for layer in network.layers[::2])
    b1, b2 = (mv.to_numpy(layer.b)[0] for layer in network.layers[::2])

    def dense(a, w, b):
        out = np.zeros((a.shape[0], w.shape[1]))
        for term in range(w.shape[0]):
            out = out + a[:, [term]] * w[term]
        return out + b

    tanh = np.vectorize(math.tanh)  # the C library's, as the engine's; numpy has its own
    assert same_bits(mv.predict(network, x, batch_size=4), dense(tanh(dense(x, w1, b1)), w2, b2))


def test_a_later_layer_that_does_not_fit_fails_as_the_recorded_pass_does():
    network = mv.NeuralNetwork([mv.Linear(2, 4), mv.ReLU(), mv.Linear(5, 2)])
    x = np.ones((10, 2))
    with pytest.raises(RuntimeError) as recorded:
        network.forward(mv.to_matrix(x[:3]))
    with pytest.raises(RuntimeError) as predicted:
        mv.predict(network, x, batch_size=3)
    assert str(predicted.value) == str(recorded.value)
    assert "(3, 4) @ (5, 2)" in str(predicted.value)


@mv.scalar_function
def softsign(x):
    return x / (1 + abs(x)), (1 / (1 + abs(x)) ** 2,)


def matrix_of(a, b):
    m = mv.Matrix(2, 2)
    m[0] = [a, b]
    m[1] = [b * 2.0, a - b]
    return m


SMALL_NETWORK = network_of(2, [("linear", 3), ("silu", None), ("softmax", None)], seed=2, scale=1.0)

# Each takes two Vars and returns a Var or a Matrix built from them by the operations of one kind.
EXPRESSIONS = {
    "binary": lambda a, b: (a * b + a / b - b) ** 3 - b**-2,
    "constants": lambda a, b: (2.0 - (a + 2.0) * 3.0) / 4.0 + 1.0 / b,
    "trigonometry": lambda a, b: a.sin() * b.cos() + a.tan() - b.sec() + a.csc() * b.cot(),
    "logs": lambda a, b: a.log() + b.exp() - a.abs(),
    "activations": lambda a, b: (
        a.relu() + b.leakyRelu(0.3) + a.tanh() * b.sigmoid() + b.silu() - a.elu(0.7)
    ),
    "functions": lambda a, b: (
        (mv.sqrt(a) + mv.power(a, b) + mv.power(b, 2.5) + mv.log1p(a) * mv.expm1(b))
        + mv.softplus(b)
    ),
    "scalar function": lambda a, b: softsign(a * b),
    "matrix": lambda a, b: (
        mv.matmul(matrix_of(a, b), matrix_of(b, a)).add(matrix_of(a, a)).tanh().softmax()
    ),
    "network": lambda a, b: SMALL_NETWORK.forward(matrix_of(a, b)),
    "losses": lambda a, b: (
        mv.CrossEntropyLoss(mv.to_matrix([[1.0], [0.0]]), matrix_of(a, b).sigmoid())
        + mv.MSELoss(mv.to_matrix([[1.0, 2.0], [3.0, 4.0]]), matrix_of(a, b))
        + mv.CrossEntropyLossWithLogits(mv.to_matrix([[0.0], [1.0]]), matrix_of(a, b))
    ),
}


def as_values(result):
    return mv.to_numpy(result) if isinstance(result, mv.Matrix) else np.array([result.val])


def pending(v):
    return mv.graph(v, max_nodes=1).nodes[0].pending


@pytest.mark.parametrize("expression", EXPRESSIONS.values(), ids=EXPRESSIONS.keys())
def test_no_grad_computes_the_same_values_and_records_no_edge(expression):
    a, b = mv.Var(0.75), mv.Var(1.25)
    expected = expression(a, b)
    assert mv.graph(expected).edges  # recorded outside the block
    consumers = pending(a), pending(b)
    with mv.no_grad():
        got = expression(a, b)
    assert same_bits(as_values(got), as_values(expected))
    graph = mv.graph(got)
    starts = got.rows * got.cols if isinstance(got, mv.Matrix) else 1
    assert graph.node_count == starts and not graph.edges
    assert {node.op for node in graph.nodes} == {"leaf"}
    assert (pending(a), pending(b)) == consumers  # the operands gained no consumer


def records_edges():
    x = mv.Var(1.0)
    return bool(mv.graph(x * x).edges)


def test_the_block_is_left_as_it_was_entered_also_by_an_exception():
    with pytest.raises(KeyError):
        with mv.no_grad():
            raise KeyError("inside")
    assert records_edges() and mv.recording()
    with mv.no_grad():
        with mv.no_grad():
            assert not records_edges()
        assert not records_edges()  # the inner block restores "off", not "on"
        try:
            with mv.no_grad():
                mv.Var(1.0).log().divide(mv.Var(0.0)).pow(-3)
                raise ValueError
        except ValueError:
            pass
        assert not records_edges() and not mv.recording()
    assert records_edges()


def test_a_value_from_the_block_is_a_constant_to_backward():
    a, b = mv.Var(2.0), mv.Var(3.0)
    with mv.no_grad():
        c = a * b
    d = c * a + b
    mv.backward(d)
    # d = c a + b with c a constant: d/da = c, d/db = 1, and nothing through c.
    assert (a.grad, b.grad, c.grad) == (6.0, 1.0, 2.0)
    c.grad = 1.0
    c.backward()  # a leaf: reaches nothing
    assert (a.grad, b.grad) == (6.0, 1.0)


def test_fit_refuses_to_train_inside_the_block():
    network = mv.NeuralNetwork([mv.Linear(2, 1)])
    before = mv.state_dict(network)
    x, y = np.ones((4, 2)), np.ones((4, 1))
    with mv.no_grad(), pytest.raises(RuntimeError, match="inside no_grad"):
        mv.fit(network, mv.SGDOptimizer(0.1, network), x, y, mv.MSELoss, epochs=1, verbose=0)
    for key, value in mv.state_dict(network).items():
        assert np.array_equal(value, before[key])


# Resident memory at its peak during one prediction, above what the process held when it began:
# writing 5 to clear_refs resets the peak (VmHWM) to the present size.
PEAK_GROWTH = textwrap.dedent(
    """
    import sys
    import numpy as np, morvane as mv

    def status(key):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))

    network = mv.NeuralNetwork([mv.Linear(8, 64), mv.Tanh(), mv.Linear(64, 16)])
    mv.seed_weights(network, 0)
    x = np.random.default_rng(0).normal(size=(int(sys.argv[1]), 8))
    mv.predict(network, x[:300])  # the first call's one-off allocations
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    resident = status("VmRSS")
    out = mv.predict(network, x)
    print(status("VmHWM") - resident, out.nbytes)
    """
)


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer holds freed blocks back from reuse: resident memory measures it",
)
def test_memory_grows_with_the_output_only():
    def growth(rows):
        run = subprocess.run(
            [sys.executable, "-c", PEAK_GROWTH, str(rows)],
            capture_output=True,
            text=True,
            check=True,
        )
        return [int(n) for n in run.stdout.split()]

    # A graph of all the rows would take about 180 kB per row here, the output takes 128 B.
    for rows in (2_000, 200_000):
        grown, output = growth(rows)
        assert grown < output + 2 * 2**20, (rows, grown, output)


# ---- the switch is the calling thread's ----


def slope(x=1.5):
    """d(x*x)/dx as the engine computes it here: 2x where edges are recorded, 0.0 where not."""
    v = mv.Var(x)
    mv.backward(v * v)
    return v.grad


@pytest.fixture
def fast_switching():
    """The interpreter switches threads every microsecond, so that threads interleave finely."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_a_block_in_one_thread_leaves_another_racing_thread_recording(fast_switching):
    rounds = 200
    barrier = threading.Barrier(2, timeout=30)
    inside, outside = [], []

    def blocker():
        for _ in range(rounds):
            with mv.no_grad():
                barrier.wait()
                inside.extend(slope() for _ in range(5))
                barrier.wait()

    def checker():
        for _ in range(rounds):
            barrier.wait()  # the other thread is inside its block until the next wait
            outside.extend(slope() for _ in range(5))
            barrier.wait()

    threads = [threading.Thread(target=blocker), threading.Thread(target=checker)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert inside == [0.0] * rounds * 5
    assert outside == [3.0] * rounds * 5
    assert slope() == 3.0


class Worker(threading.Thread):
    """A thread that opens and closes blocks on command and answers each with its slope()."""

    def __init__(self):
        super().__init__(daemon=True)
        self.commands, self.replies, self.blocks = queue.Queue(), queue.Queue(), []
        self.start()

    def run(self):
        while (command := self.commands.get()) is not None:
            if command == "enter":
                self.blocks.append(mv.no_grad())
                self.blocks[-1].__enter__()
            elif command == "exit":
                self.blocks.pop().__exit__(None, None, None)
            self.replies.put(slope())

    def do(self, command):
        self.commands.put(command)
        return self.replies.get(timeout=30)


# (participant, whether to open a block) - a close where the participant has none open opens one.
MOVES = st.lists(st.tuples(st.integers(0, 2), st.booleans()), max_size=12)


def schedule(moves, closing_order):
    """The moves as (participant, "enter" | "exit"), then every block still open closed, the
    participants taken in `closing_order`."""
    open_blocks = [0, 0, 0]
    for who, enter in moves:
        enter = enter or open_blocks[who] == 0
        open_blocks[who] += 1 if enter else -1
        yield who, "enter" if enter else "exit"
    for who in closing_order:
        for _ in range(open_blocks[who]):
            yield who, "exit"
        open_blocks[who] = 0


@settings(max_examples=60, deadline=None)
@given(moves=MOVES, closing_order=st.permutations([0, 1, 2]))
def test_blocks_overlapping_across_threads_each_apply_to_their_own_thread(moves, closing_order):
    workers = [Worker() for _ in range(3)]
    try:
        open_blocks = [0, 0, 0]
        for who, command in schedule(moves, closing_order):
            open_blocks[who] += 1 if command == "enter" else -1
            workers[who].do(command)
            expected = [0.0 if n else 3.0 for n in open_blocks]
            assert [w.do("check") for w in workers] == expected, (who, command)
        assert slope() == 3.0 and mv.recording()
    finally:
        for w in workers:
            w.commands.put(None)
            w.join()


@settings(max_examples=60, deadline=None)
@given(moves=MOVES, closing_order=st.permutations([0, 1, 2]))
def test_blocks_overlapping_across_asyncio_tasks_leave_recording_on(moves, closing_order):
    # Tasks share their thread's switch: a block one task holds across an await is open for all.
    async def task(commands, replies):
        blocks = []
        while (command := await commands.get()) is not None:
            if command == "enter":
                blocks.append(mv.no_grad())
                blocks[-1].__enter__()
            elif command == "exit":
                blocks.pop().__exit__(None, None, None)
            await replies.put(slope())

    async def main():
        channels = [(asyncio.Queue(), asyncio.Queue()) for _ in range(3)]
        tasks = [asyncio.create_task(task(*c)) for c in channels]

        async def do(who, command):
            await channels[who][0].put(command)
            return await channels[who][1].get()

        open_blocks = 0
        for who, command in schedule(moves, closing_order):
            open_blocks += 1 if command == "enter" else -1
            await do(who, command)
            assert [await do(w, "check") for w in range(3)] == [0.0 if open_blocks else 3.0] * 3
        for commands, _ in channels:
            await commands.put(None)
        await asyncio.gather(*tasks)

    asyncio.run(main())
    assert slope() == 3.0 and mv.recording()


def test_a_decorated_generator_runs_inside_the_block_and_leaves_it_at_each_yield():
    seen = []

    @mv.no_grad()
    def slopes(n):
        """Yields its slope n times."""
        total = 0
        try:
            for _ in range(n):
                try:
                    total += (yield slope()) or 0
                except KeyError:
                    seen.append(("caught", slope()))
            return total
        finally:
            seen.append(("finally", slope()))

    assert slopes.__doc__ == "Yields its slope n times."
    g = slopes(4)
    assert slope() == 3.0  # creating it runs none of its body
    assert next(g) == 0.0
    assert slope() == 3.0
    assert g.send(5) == 0.0
    assert g.throw(KeyError("x")) == 0.0  # caught inside, then the next yield
    assert slope() == 3.0
    assert next(g) == 0.0
    with pytest.raises(StopIteration) as stop:
        g.send(2)
    assert stop.value.value == 7
    assert seen == [("caught", 0.0), ("finally", 0.0)]
    assert slope() == 3.0

    seen.clear()
    abandoned = slopes(3)
    assert next(abandoned) == 0.0
    abandoned.close()  # its finally runs inside the block too
    assert seen == [("finally", 0.0)] and slope() == 3.0
    with pytest.raises(ZeroDivisionError):  # an exception escaping the generator
        next(mv.no_grad()(lambda: (yield 1 / 0))())
    assert list(slopes(2)) == [0.0, 0.0] and slope() == 3.0


def test_a_decorated_coroutine_runs_inside_the_block_and_leaves_it_at_each_await():
    @mv.no_grad()
    async def inside(event):
        before = slope()
        await event.wait()
        return before, slope()

    async def main():
        event = asyncio.Event()
        task = asyncio.create_task(inside(event))
        await asyncio.sleep(0)  # the task runs up to its await
        outside = slope()
        event.set()
        return await task, outside

    assert asyncio.run(main()) == ((0.0, 0.0), 3.0)
    assert slope() == 3.0


def test_a_block_left_in_another_thread_is_an_error_and_a_thread_may_end_inside_one():
    block = mv.no_grad()
    block.__enter__()
    failure = []

    def leave():
        mv.no_grad().__enter__()  # its own, never left: the thread ends with it open
        try:
            block.__exit__(None, None, None)  # must not close the thread's own block instead
        except RuntimeError as e:
            failure.append(str(e))
        failure.append(slope())

    t = threading.Thread(target=leave)
    t.start()
    t.join()
    assert slope() == 0.0
    block.__exit__(None, None, None)
    assert slope() == 3.0
    assert len(failure) == 2 and "another thread" in failure[0] and failure[1] == 0.0


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("forker_inside", [False, True], ids=["forker outside", "forker inside"])
def test_a_forked_child_records_as_its_forking_thread_did(forker_inside):
    entered, release = threading.Event(), threading.Event()

    def hold():
        with mv.no_grad():
            entered.set()
            release.wait(30)

    holder = threading.Thread(target=hold)
    holder.start()
    entered.wait(30)
    own = mv.no_grad()
    if forker_inside:
        own.__enter__()
    try:
        pid = os.fork()
        if pid == 0:
            code = 2
            try:
                expected = 0.0 if forker_inside else 3.0
                ok = slope() == expected and mv.recording() == (not forker_inside)
                if forker_inside:
                    own.__exit__(None, None, None)
                ok = ok and slope() == 3.0 and mv.recording()
                code = 0 if ok else 1
            finally:
                os._exit(code)
    finally:
        if forker_inside:
            own.__exit__(None, None, None)
        release.set()
        holder.join()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


FIT_DATA = np.random.default_rng(3).normal(size=(12, 2)), np.random.default_rng(4).random((12, 2))


def fitted(layers, reuse_graph, epochs=2, loss=mv.MSELoss, on_epoch_end=None):
    network = mv.NeuralNetwork(layers())
    mv.seed_weights(network, 1)
    history = mv.fit(
        network,
        mv.SGDOptimizer(0.1, network),
        *FIT_DATA,
        loss,
        epochs=epochs,
        batch_size=4,
        shuffle=False,
        verbose=0,
        reuse_graph=reuse_graph,
        on_epoch_end=on_epoch_end,
    )
    return mv.state_dict(network), history["loss"]


NETWORKS = {
    "linear": lambda: [mv.Linear(2, 3), mv.Tanh(), mv.Linear(3, 2)],
    "softmax": lambda: [mv.Linear(2, 2), mv.Softmax()],
}


@pytest.mark.parametrize("reuse_graph", [True, False], ids=["reused graph", "ordinary"])
@pytest.mark.parametrize("layers", NETWORKS.values(), ids=NETWORKS.keys())
def test_fit_trains_as_alone_while_another_thread_is_inside_a_block(layers, reuse_graph):
    expected, losses = fitted(layers, reuse_graph)
    assert losses[1] < losses[0]
    entered, release = threading.Event(), threading.Event()

    def hold():
        with mv.no_grad():
            entered.set()
            release.wait(30)

    holder = threading.Thread(target=hold)
    holder.start()
    entered.wait(30)
    try:
        got, got_losses = fitted(layers, reuse_graph)
    finally:
        release.set()
        holder.join()
    assert got_losses == losses
    for key, value in expected.items():
        assert np.array_equal(got[key].view(np.uint64), value.view(np.uint64)), key


@pytest.fixture
def left_open():
    """Blocks a test leaves open in this thread, closed after it."""
    blocks = []
    yield blocks
    for block in reversed(blocks):
        block.__exit__(None, None, None)


def leave_open(blocks):
    blocks.append(mv.no_grad())
    blocks[-1].__enter__()


def refused_fit(way, reuse_graph, left_open):
    layers = NETWORKS["linear"]
    if way == "loss inside no_grad":
        return fitted(layers, reuse_graph, loss=mv.no_grad()(mv.MSELoss))
    if way == "block left open after an epoch":
        return fitted(layers, reuse_graph, on_epoch_end=lambda epoch, logs: leave_open(left_open))

    async def main():  # another task holds a block across an await while fit runs
        held, release = asyncio.Event(), asyncio.Event()

        async def hold():
            with mv.no_grad():
                held.set()
                await release.wait()

        holder = asyncio.create_task(hold())
        await held.wait()
        try:
            return fitted(layers, reuse_graph)
        finally:
            release.set()
            await holder

    return asyncio.run(main())


@pytest.mark.parametrize("reuse_graph", [True, False], ids=["reused graph", "ordinary"])
@pytest.mark.parametrize(
    "way",
    ["loss inside no_grad", "block left open after an epoch", "another asyncio task's block"],
)
def test_fit_refuses_a_loss_that_recorded_nothing(way, reuse_graph, left_open):
    with pytest.raises(RuntimeError) as refused:
        refused_fit(way, reuse_graph, left_open)
    message = str(refused.value)
    assert "\n" not in message and "no_grad" in message
    assert slope() == (0.0 if left_open else 3.0)
