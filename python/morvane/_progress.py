"""What fit shows while it trains: nothing, a bar per epoch, or a line per epoch.

In a Jupyter kernel the bar is one display for the whole run, updated in place: the current
epoch's bar above the results of the epochs done, one line each. A saved notebook keeps the
display's last state, so its text reads what the run did, not the "0%" of a widget's birth.
"""

from __future__ import annotations

import html
import sys
import time
from typing import Any, Literal

Verbose = Literal["auto", 0, 1, 2]
SILENT, BAR, LINE = 0, 1, 2


def in_jupyter_kernel() -> bool:
    """Whether this process is a Jupyter kernel. IPython is only asked when something has already
    imported it: a plain script must not pay for importing it, nor can it be a kernel without."""
    ipython = sys.modules.get("IPython")
    get_ipython = getattr(ipython, "get_ipython", None)
    if get_ipython is None:
        return False
    shell = get_ipython()
    # A kernel's shell carries the kernel; the terminal IPython's shell has none.
    return getattr(shell, "kernel", None) is not None


def _tqdm_found() -> bool:
    try:
        import tqdm  # type: ignore[import-untyped, unused-ignore]  # noqa: F401
    except ImportError:
        return False
    return True


def verbosity(verbose: Verbose, progress: bool | None) -> int:
    """SILENT, BAR or LINE. "auto" shows something only to someone watching, a notebook or a
    terminal: the bar where tqdm is installed, lines otherwise. A log file or a pipe gets nothing,
    where a redrawn bar would leave kilobytes of redraws."""
    if progress is not None:  # the older switch: a bar or nothing
        if verbose != "auto":
            raise ValueError("give fit either verbose or progress, not both")
        return BAR if progress else SILENT
    if verbose == "auto":
        if in_jupyter_kernel():
            return BAR  # the notebook's own display, which needs no tqdm
        if not sys.stderr.isatty():
            return SILENT
        return BAR if _tqdm_found() else LINE
    if isinstance(verbose, bool) or verbose not in (SILENT, BAR, LINE):
        raise ValueError(
            f"verbose must be 'auto', 0 (silent), 1 (a bar per epoch) or 2 (a line per epoch), "
            f"not {verbose!r}"
        )
    return int(verbose)


def _number(value: float) -> str:
    return f"{value:.4g}"


def epoch_line(epoch: int, epochs: int, logs: dict[str, float]) -> str:
    entries = ", ".join(f"{name} {_number(value)}" for name, value in logs.items())
    return f"epoch {epoch}/{epochs}: {entries}"


class RunProgress:
    """What fit shows over a whole run: `epoch(epoch, steps)` gives each epoch's display.

    In a Jupyter kernel the bar level shows one display for the run (NotebookDisplay); elsewhere
    each epoch has its own tqdm bar or line."""

    def __init__(self, level: int, epochs: int) -> None:
        self.level, self.epochs = level, epochs
        self.in_notebook = level == BAR and in_jupyter_kernel()
        self.notebook: NotebookDisplay | None = None  # shown with the first epoch that runs

    def epoch(self, epoch: int, steps: int) -> EpochProgress | NotebookEpoch:
        if self.in_notebook:
            if self.notebook is None:
                self.notebook = NotebookDisplay(self.epochs)
            return NotebookEpoch(self.notebook, epoch, steps)
        return EpochProgress(self.level, epoch, self.epochs, steps)


class NotebookDisplay:
    """One output of a notebook cell, replaced as the run goes on (IPython's display_id)."""

    # Redrawing after every batch would send thousands of messages a second to the browser.
    INTERVAL = 0.1

    def __init__(self, epochs: int) -> None:
        # A kernel has IPython loaded already.
        from IPython.display import display  # type: ignore[import-untyped, unused-ignore]

        self.epochs = epochs
        self.done: list[str] = []
        self.current: tuple[int, int, int, float] | None = None  # epoch, step, steps, loss
        self.shown_at = 0.0
        self.handle = display(self, display_id=True)  # type: ignore[no-untyped-call, unused-ignore]

    def show(self, force: bool = False) -> None:
        now = time.monotonic()
        if force or now - self.shown_at >= self.INTERVAL:
            self.shown_at = now
            self.handle.update(self)

    def _bar(self) -> str | None:
        if self.current is None:
            return None
        epoch, step, steps, loss = self.current
        filled = round(20 * step / steps) if steps else 20
        return (
            f"epoch {epoch}/{self.epochs} [{'#' * filled}{'.' * (20 - filled)}] "
            f"{step}/{steps} batches, loss {_number(loss)}"
        )

    def __repr__(self) -> str:
        bar = self._bar()
        return "\n".join([*self.done, *([bar] if bar else [])]) or "training"

    def _repr_html_(self) -> str:
        parts = ['<div class="morvane-progress" style="font-family: monospace">']
        if self.current is not None:
            epoch, step, steps, loss = self.current
            parts.append(
                f"<div>epoch {epoch}/{self.epochs} "
                f'<progress value="{step}" max="{max(steps, 1)}" style="width: 20em"></progress> '
                f"{step}/{steps} batches, loss {html.escape(_number(loss))}</div>"
            )
        parts += [f"<div>{html.escape(line)}</div>" for line in self.done]
        parts.append("</div>")
        return "\n".join(parts)


class NotebookEpoch:
    """One epoch in the run's notebook display: its bar while it runs, then its results line."""

    def __init__(self, shown: NotebookDisplay, epoch: int, steps: int) -> None:
        self.shown, self.epoch, self.steps, self.step = shown, epoch, steps, 0
        shown.current = (epoch, 0, steps, float("nan"))
        shown.show(force=True)

    def batch_done(self, mean_loss: float) -> None:
        self.step += 1
        self.shown.current = (self.epoch, self.step, self.steps, mean_loss)
        self.shown.show(force=self.step == self.steps)

    def epoch_done(self, logs: dict[str, float]) -> None:
        self.shown.done.append(epoch_line(self.epoch, self.shown.epochs, logs))
        self.shown.current = None
        self.shown.show(force=True)

    def close(self) -> None:
        if self.shown.current is not None:  # stopped inside the epoch: show where
            self.shown.show(force=True)


class EpochProgress:
    """One epoch's bar or line. The bar stays when the epoch ends, with the epoch's results."""

    def __init__(self, level: int, epoch: int, epochs: int, steps: int) -> None:
        self.level, self.epoch, self.epochs = level, epoch, epochs
        self.bar: Any = None
        if level == BAR:
            self.bar = _tqdm_bar(steps, f"epoch {epoch}/{epochs}")

    def batch_done(self, mean_loss: float) -> None:
        if self.bar is not None:
            self.bar.update()
            self.bar.set_postfix(loss=_number(mean_loss))

    def epoch_done(self, logs: dict[str, float]) -> None:
        if self.bar is not None:
            self.bar.set_postfix(**{name: _number(value) for name, value in logs.items()})
        elif self.level == LINE:
            print(epoch_line(self.epoch, self.epochs, logs), flush=True)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def _tqdm_bar(total: int, desc: str) -> Any:
    try:
        from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]
    except ImportError as missing:
        raise ImportError("a progress bar needs the tqdm package: pip install tqdm") from missing
    return tqdm(total=total, desc=desc, unit="batch", leave=True, file=sys.stderr)
