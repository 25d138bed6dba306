"""A loss of the module as plain data, so that another process can compute the same loss.

The module's losses are native functions; a description names one, with its `eps` where a
functools.partial fixed it (`partial(mv.BCELoss, eps=1e-5)`):

    plain = describe_loss(partial(mv.BCELoss, eps=1e-5))   # {"kind": "BCELoss", "eps": 1e-05}
    loss = loss_from_description(plain)                    # the same loss, in any process
"""

from __future__ import annotations

import functools
from collections.abc import Callable
from typing import Any, TypedDict

from _morvane import (
    BCELoss,
    CrossEntropyLoss,
    CrossEntropyLossWithLogits,
    MAELoss,
    Matrix,
    MSELoss,
    Var,
)

LOSSES: dict[str, Callable[..., Var]] = {
    "MSELoss": MSELoss,
    "MAELoss": MAELoss,
    "BCELoss": BCELoss,
    "CrossEntropyLoss": CrossEntropyLoss,
    "CrossEntropyLossWithLogits": CrossEntropyLossWithLogits,
}
WITH_EPS = ("BCELoss", "CrossEntropyLoss", "CrossEntropyLossWithLogits")


class LossDescription(TypedDict):
    kind: str
    eps: float | None  # None: the loss's own default


def describe_loss(loss: Callable[[Matrix, Matrix], Var]) -> LossDescription:
    """The description of one of the module's losses, or of a functools.partial of one that
    fixes only `eps`. TypeError for any other callable: its kind cannot be named."""
    function: Any = loss
    eps: float | None = None
    if isinstance(loss, functools.partial):
        function = loss.func
        if loss.args or set(loss.keywords) - {"eps"}:
            raise TypeError("a partial of a loss may fix eps only, by keyword")
        eps = loss.keywords.get("eps")
    for kind, known in LOSSES.items():
        if function is known:
            if eps is not None and kind not in WITH_EPS:
                raise TypeError(f"{kind} takes no eps")
            return {"kind": kind, "eps": None if eps is None else float(eps)}
    raise TypeError(
        f"{getattr(loss, '__name__', type(loss).__name__)} is not one of the module's losses "
        f"({', '.join(LOSSES)}), nor a functools.partial of one fixing eps"
    )


def loss_from_description(description: LossDescription) -> Callable[[Matrix, Matrix], Var]:
    """The loss the description names."""
    kind, eps = description["kind"], description["eps"]
    if kind not in LOSSES:
        raise ValueError(f"no loss of kind {kind!r}")
    return LOSSES[kind] if eps is None else functools.partial(LOSSES[kind], eps=eps)
