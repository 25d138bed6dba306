"""Evaluation without a graph: values only, nothing kept for a backward pass.

    with mv.no_grad():
        y = net.forward(x)        # plain numbers through the network, returned as fresh leaves
        z = (a * b).sin()         # a leaf holding the value: no edge to a or b

Inside the block every operation on `Var` and `Matrix` (and every layer, loss and network)
computes the value it always computes, to the bit, but records no edge to its operands: its result
is a leaf, so each temporary is freed as soon as its last handle is, and nothing below it is kept
alive. A network's forward pass and `predict` run on plain numbers then, without one node per
scalar step.

A value computed inside the block is a constant to any later graph: a backward pass through it
stops there, and its inputs receive no gradient from it. Do not train inside the block: `fit`
refuses a loss that recorded nothing.

The switch is per thread: a block stops recording in the thread that entered it, and other
threads record as before meanwhile. Each thread counts the blocks it has open, and records again
when the count is back to 0, however they were left: blocks nest, an exception leaves one, and
blocks of asyncio tasks, which share their thread's count, may close in any order. A block that one
task holds open across an `await` is open for the thread's other tasks too. A block is left in the
thread that entered it (RuntimeError otherwise). A child process forked while a block is open
records as the thread that forked it did.

`no_grad()` also works as a decorator. On a generator function (or a coroutine function) each
resume of the generator runs inside a block, which is left again at each `yield` (or `await`
that suspends it): the code that drives it records as usual between them.
"""

from __future__ import annotations

import functools
import inspect
import threading
import types
from collections.abc import Callable, Generator
from typing import Any, TypeVar

from _morvane import Var

from morvane import _native

F = TypeVar("F", bound=Callable[..., Any])


class no_grad:
    """Within the block, operations compute values but record no edges (see the module)."""

    def __init__(self) -> None:
        self._threads: list[int] = []  # the thread that entered, per block open through this one

    def __enter__(self) -> None:
        _native.pause_recording()
        self._threads.append(threading.get_ident())

    def __exit__(self, *exc_info: object) -> None:
        try:
            self._threads.remove(threading.get_ident())
        except ValueError:
            raise RuntimeError(
                "a no_grad() block was left in another thread than the one that entered it"
            ) from None
        _native.resume_recording()

    def __call__(self, func: F) -> F:
        if inspect.isasyncgenfunction(func):
            raise TypeError("no_grad() cannot decorate an async generator function")
        if inspect.isgeneratorfunction(func):

            @functools.wraps(func)
            def generator(*args: Any, **kwargs: Any) -> Any:
                return (yield from _in_blocks(func(*args, **kwargs)))

            return generator  # type: ignore[return-value]
        if inspect.iscoroutinefunction(func):

            @functools.wraps(func)
            async def coroutine(*args: Any, **kwargs: Any) -> Any:
                return await _awaited_in_blocks(func(*args, **kwargs))

            return coroutine  # type: ignore[return-value]

        @functools.wraps(func)
        def function(*args: Any, **kwargs: Any) -> Any:
            with no_grad():
                return func(*args, **kwargs)

        return function  # type: ignore[return-value]


def _in_blocks(inner: Any) -> Generator[Any, Any, Any]:
    """Drives the generator or coroutine `inner`, each of its steps inside a block of its own,
    passing what it yields out and what is sent or thrown in to it."""
    send, value = inner.send, None
    while True:
        try:
            with no_grad():
                yielded = send(value)
        except StopIteration as stop:
            return stop.value
        try:
            send, value = inner.send, (yield yielded)
        except GeneratorExit:
            with no_grad():
                inner.close()
            raise
        except BaseException as thrown:  # passed on into `inner`, as `yield from` does
            send, value = inner.throw, thrown


@types.coroutine
def _awaited_in_blocks(inner: Any) -> Generator[Any, Any, Any]:
    return (yield from _in_blocks(inner))


def recording() -> bool:
    """False inside `no_grad()`: whether operations in this thread record edges to their
    operands."""
    return _native.recording()


NOTHING_RECORDED = (
    "the loss recorded nothing to back-propagate: it was computed inside no_grad() (a block open "
    "in this thread, maybe held by another asyncio task across an await) or by no operation"
)


def check_recorded(loss: Var) -> None:
    """RuntimeError when `loss` is a leaf: computed where nothing was recorded, a backward pass
    from it would reach no weight."""
    if _native.parent_count(loss) == 0:
        raise RuntimeError(NOTHING_RECORDED)
