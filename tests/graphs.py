"""Small graphs that several tests draw, step through and play."""

import morvane as mv


def side_consumer():
    """A loss whose tanh node h is also used outside it (logged): the module's own backward()
    never expands h, mv.backward does."""
    w = mv.Var(-0.8)
    h = (mv.Var(1.5) * w).tanh()
    logged = h.exp()
    loss = (h - 1.0) ** 2
    return loss, {"w": w, "h": h, "logged": logged, "loss": loss}
