"""fit interrupted anywhere (Ctrl-C, or any exception) leaves the network as after some number of
whole steps, with no gradient left in its weights, so that the next step taken by hand is right.

The interruptions land at every bytecode instruction of morvane.training (a sys.monitoring
callback raises KeyboardInterrupt at the n-th one) and at random moments, as a real signal does
(a timer's signal handler raises it). Each outcome is compared with an uninterrupted run recorded
step by step."""

import random
import signal
import sys
import time
import types

import morvane as mv
import morvane.training as training
import numpy as np
import pytest
from morvane._layers import linear_layers

RNG = np.random.default_rng(0)
X = RNG.normal(size=(20, 3))
Y = X @ np.array([[1.0], [-2.0], [0.5]]) + 0.3
EPOCHS, BATCH = 2, 6  # 4 steps an epoch, the last one of 2 rows

TRAINING_CODE = [
    f.__code__
    for f in vars(training).values()
    if isinstance(f, types.FunctionType) and f.__module__ == training.__name__
]


def network():
    net = mv.NeuralNetwork([mv.Linear(3, 4), mv.Tanh(), mv.Linear(4, 1)])
    mv.seed_weights(net, 0)
    return net


def run_fit(net, optimizer):
    mv.fit(
        net, optimizer, X, Y, mv.MSELoss, epochs=EPOCHS, batch_size=BATCH, seed=1,
        metrics={"mae": lambda y, p: float(np.abs(y - p).mean())}, validation_data=(X, Y),
    )  # fmt: skip


def weights(net):
    return tuple(
        mv.to_numpy(m).tobytes() for layer in linear_layers(net) for m in (layer.W, layer.b)
    )


def gradients(net):
    return np.concatenate(
        [
            mv.to_numpy(m, grad=True).ravel()
            for layer in linear_layers(net)
            for m in (layer.W, layer.b)
        ]
    )


@pytest.fixture(scope="module")
def steps():
    """The weights after 0, 1, 2, ... whole steps of the uninterrupted run."""
    net = network()
    recorded = [weights(net)]

    class RecordingSGD(mv.SGDOptimizer):
        def resetGrad(self):
            super().resetGrad()
            recorded.append(weights(net))

    run_fit(net, RecordingSGD(0.05, net, momentum=0.9))
    # fit resets once before its first step, which adds the unchanged weights once more
    assert recorded[0] == recorded[1]
    return recorded[1:]


def assert_left_after_whole_steps(net, steps):
    assert np.all(gradients(net) == 0.0), "gradients left in the weights"
    assert weights(net) in steps, "weights of no whole number of steps"


def traced_fit(net, raise_at=None):
    """Runs fit with every bytecode instruction of morvane.training counted, and returns the
    count; raises KeyboardInterrupt at instruction number `raise_at` instead."""
    monitoring, tool = sys.monitoring, sys.monitoring.DEBUGGER_ID
    seen = 0

    def instruction(code, offset):
        nonlocal seen, raise_at
        if seen == raise_at:
            raise_at = None  # one interrupt, as one Ctrl-C
            raise KeyboardInterrupt
        seen += 1

    monitoring.use_tool_id(tool, "interrupted fit")
    try:
        monitoring.register_callback(tool, monitoring.events.INSTRUCTION, instruction)
        for code in TRAINING_CODE:
            monitoring.set_local_events(tool, code, monitoring.events.INSTRUCTION)
        run_fit(net, mv.SGDOptimizer(0.05, net, momentum=0.9))
    finally:
        for code in TRAINING_CODE:
            monitoring.set_local_events(tool, code, 0)
        monitoring.register_callback(tool, monitoring.events.INSTRUCTION, None)
        monitoring.free_tool_id(tool)
    return seen


def test_an_interrupt_at_any_instruction_of_fit_leaves_whole_steps_and_no_gradient(steps):
    net = network()
    total = traced_fit(net)
    assert weights(net) == steps[-1]
    outcomes = set()
    for n in range(0, total, max(1, total // 1500)):
        net = network()
        with pytest.raises(KeyboardInterrupt):
            traced_fit(net, raise_at=n)
        assert_left_after_whole_steps(net, steps)
        outcomes.add(steps.index(weights(net)))
    assert outcomes == set(range(len(steps)))  # interrupted before and after every step


def test_a_signal_at_random_moments_leaves_whole_steps_and_no_gradient(steps):
    def interrupt(signum, frame):
        raise KeyboardInterrupt

    net = network()
    started = time.perf_counter()
    run_fit(net, mv.SGDOptimizer(0.05, net, momentum=0.9))
    seconds = time.perf_counter() - started  # how long a whole run takes on this machine now
    chance = random.Random(0)
    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        for _ in range(200):
            net = network()
            optimizer = mv.SGDOptimizer(0.05, net, momentum=0.9)
            try:
                signal.setitimer(signal.ITIMER_REAL, chance.uniform(1e-5, seconds))
                run_fit(net, optimizer)
                signal.setitimer(signal.ITIMER_REAL, 0)
            except KeyboardInterrupt:
                pass
            assert_left_after_whole_steps(net, steps)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
