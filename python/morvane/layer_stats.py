"""What one training step does to each layer: the diagnostics for dead or saturated units and
for learning rates that are too high or too low.

    stats = mv.layer_stats(net, x, y, mv.MSELoss, opt)   # one step on (x, y), on copies
    print(stats)                  # a table per layer and per parameter matrix (HTML in a notebook)
    stats.to_dict()               # the same as plain data
    stats.plot("step.png")        # histograms per layer: outputs and gradients (a notebook
                                  # shows the Plot it returns; .figure is matplotlib's)

    recorder = mv.LayerStatsRecorder(every=10)            # a fit callback
    mv.fit(net, opt, x, y, mv.MSELoss, callbacks=[recorder])
    recorder.plot("training.png") # update ratios and saturated or dead units over training

For each layer, by position in the network:
    mean, std          of its outputs over the batch (std with ddof 0, as numpy's)
    saturated          Tanh: share of outputs with |y| > saturation; Sigmoid: share with
                       y > saturation or y < 1 - saturation (saturation 0.99 unless given)
    dead, zero         ReLU: share of units that output exactly 0 for every row of the batch, and
                       share of outputs that are exactly 0
    grad_std           spread of the loss's gradient with respect to the layer's outputs
For each parameter matrix ("<position>.weight", "<position>.bias", named as in state_dict):
    grad_mean, grad_std      of the loss's gradient with respect to its elements
    grad_ratio               ||g|| / ||w||: the update ratio of plain SGD per unit learning rate
    update_ratio             ||dw|| / ||w|| for the step the given optimizer would take (None
                             without an optimizer)
Norms are Frobenius norms; a ratio over weights that are all 0 (biases at the start) is inf, or
0.0 when the numerator is 0 too. Shapes and arrays are laid out as Linear.W (in_dim, out_dim) and
Linear.b (1, out_dim) are.

The step runs on a copy of the network and, with an optimizer, on a copy of the optimizer built
from its description (settings, learning rate, momenta, step count): the network's weights and
gradients and the optimizer's state are left exactly as they were, and the update reported is,
to the bit, the one the optimizer takes next on the same batch.
"""

from __future__ import annotations

import html
import io
import math
import numbers
import os
from collections.abc import Callable, Sequence
from dataclasses import asdict, dataclass, field, replace
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import numpy.typing as npt
from _morvane import Layer, Linear, Matrix, NeuralNetwork, Optimizer, ReLU, Sigmoid, Tanh, Var

from morvane import _native
from morvane._layers import require_input_width
from morvane.autodiff import backward
from morvane.callbacks import BatchStart, Callback
from morvane.data import as_float_array, to_matrix, to_numpy
from morvane.description import clone
from morvane.no_grad import check_recorded
from morvane.notebook import _layer_text, _number
from morvane.optimizers import describe_optimizer, optimizer_from_description

if TYPE_CHECKING:
    from matplotlib.figure import Figure

Loss = Callable[[Matrix, Matrix], Var]
Array = npt.NDArray[np.float64]

SATURATION = 0.99


@dataclass(frozen=True)
class LayerRow:
    """One layer's outputs over the batch; `saturated`, `dead` and `zero` are None where the
    layer has no such notion."""

    position: int
    layer: str  # "Linear(2, 16)", "Tanh"
    mean: float
    std: float
    saturated: float | None
    dead: float | None
    zero: float | None
    grad_std: float


@dataclass(frozen=True)
class ParameterRow:
    """One parameter matrix: its gradient and the update the step gives it."""

    name: str  # "0.weight", "0.bias"
    shape: tuple[int, int]
    weight_norm: float
    grad_mean: float
    grad_std: float
    grad_ratio: float
    update_ratio: float | None


@dataclass(frozen=True)
class LayerValues:
    """The arrays the statistics were computed from, for histograms: per layer position its
    outputs and the gradients at them, per parameter name its gradient and update."""

    outputs: dict[int, Array]
    output_grads: dict[int, Array]
    grads: dict[str, Array]
    updates: dict[str, Array]


@dataclass(frozen=True)
class LayerStats:
    """What one step does to each layer (see the module's docstring for the columns).

    `loss` is the batch's loss before the step, `optimizer` the optimizer's kind (None without
    one), `step` and `epoch` where a LayerStatsRecorder took it (None otherwise), `values` the
    arrays behind the figures (None where a recorder dropped them)."""

    layers: list[LayerRow]
    parameters: list[ParameterRow]
    loss: float
    optimizer: str | None
    saturation: float
    values: LayerValues | None = field(default=None, repr=False)
    step: int | None = None
    epoch: int | None = None

    def to_dict(self) -> dict[str, Any]:
        """Everything but the arrays, as builtins: the layers' and parameters' rows as dicts."""
        return {
            "loss": self.loss,
            "optimizer": self.optimizer,
            "saturation": self.saturation,
            "step": self.step,
            "epoch": self.epoch,
            "layers": [asdict(row) for row in self.layers],
            "parameters": [asdict(row) | {"shape": list(row.shape)} for row in self.parameters],
        }

    def without_values(self) -> LayerStats:
        return replace(self, values=None)

    def _title(self) -> str:
        where = "" if self.step is None else f"step {self.step} (epoch {self.epoch}), "
        stepped = f"update by {self.optimizer}" if self.optimizer else "no optimizer: no update"
        return f"{where}loss {_number(self.loss)}, {stepped}"

    def _layer_grid(self) -> list[list[str]]:
        sat = f"sat>{self.saturation:g}"
        header = ["#", "layer", "mean", "std", sat, "dead", "zero", "grad std"]
        return [header] + [
            [
                str(row.position),
                row.layer,
                _number(row.mean),
                _number(row.std),
                _share(row.saturated),
                _share(row.dead),
                _share(row.zero),
                _number(row.grad_std),
            ]
            for row in self.layers
        ]

    def _parameter_grid(self) -> list[list[str]]:
        header = ["parameter", "shape", "|w|", "grad mean", "grad std", "|g|/|w|", "|dw|/|w|"]
        return [header] + [
            [
                row.name,
                f"{row.shape[0]}x{row.shape[1]}",
                _number(row.weight_norm),
                _number(row.grad_mean),
                _number(row.grad_std),
                _number(row.grad_ratio),
                "-" if row.update_ratio is None else _number(row.update_ratio),
            ]
            for row in self.parameters
        ]

    def __str__(self) -> str:
        parts = [self._title(), _grid_text(self._layer_grid(), 2)]
        if self.parameters:
            parts.append(_grid_text(self._parameter_grid(), 2))
        return "\n\n".join(parts)

    def __repr__(self) -> str:
        return str(self)

    def _repr_html_(self) -> str:
        tables = [_html_table(self._layer_grid(), html.escape(self._title()))]
        if self.parameters:
            tables.append(_html_table(self._parameter_grid(), "parameters"))
        return "\n".join(tables)

    def plot(self, path: str | os.PathLike[str] | None = None) -> Plot:
        """Histograms per layer: its outputs (top row) and the gradients at them (bottom row),
        with the weight gradient beside the output gradient for Linear layers. Saved to `path`
        when given (the format from its suffix). Returns a Plot, which a notebook shows as a
        cell's value; its `figure` is matplotlib's. Needs matplotlib and the
        arrays (a LayerStatsRecorder keeps them for its last record unless told to keep all)."""
        if self.values is None:
            raise ValueError(
                "these statistics were kept without their arrays; use the recorder's `last`, or "
                "LayerStatsRecorder(keep_values=True)"
            )
        values = self.values
        count = len(self.layers)
        figure = _figure("LayerStats.plot", figsize=(max(2.6 * count, 5), 5), layout="constrained")
        axes = figure.subplots(2, count, squeeze=False)
        for k, row in enumerate(self.layers):
            top, bottom = axes[0][k], axes[1][k]
            top.hist(values.outputs[row.position].ravel(), bins=30, color="C0")
            top.set_title(f"{row.position}: {row.layer}", fontsize=9)
            grads = [(values.output_grads[row.position], "at output", "C1")]
            weight = f"{row.position}.weight"
            if weight in values.grads:
                grads.append((values.grads[weight], "weight", "C2"))
            for array, label, colour in grads:
                bottom.hist(array.ravel(), bins=30, color=colour, alpha=0.6, label=label)
            if len(grads) > 1:
                bottom.legend(fontsize=7)
            for ax in (top, bottom):
                ax.tick_params(labelsize=7)
        axes[0][0].set_ylabel("outputs")
        axes[1][0].set_ylabel("gradients")
        figure.suptitle(self._title(), fontsize=10)
        plot = Plot(figure)
        if path is not None:
            plot.save(path)
        return plot


def _grid_text(grid: list[list[str]], left: int) -> str:
    """Columns padded to their widest cell: the first `left` (names) flush left, numbers right."""
    widths = [max(len(row[k]) for row in grid) for k in range(len(grid[0]))]
    return "\n".join(
        "  ".join(
            cell.ljust(width) if k < left else cell.rjust(width)
            for k, (cell, width) in enumerate(zip(row, widths, strict=True))
        ).rstrip()
        for row in grid
    )


def _share(value: float | None) -> str:
    return "-" if value is None else f"{100 * value:.1f}%"


def _html_table(grid: list[list[str]], caption: str) -> str:
    header, *body = grid
    cells = "".join(f"<th>{html.escape(c)}</th>" for c in header)
    lines = ["<table>", f"<caption>{caption}</caption>", f"<thead><tr>{cells}</tr></thead>"]
    lines.append("<tbody>")
    for row in body:
        lines.append(
            "<tr>"
            + "".join(
                f'<td style="text-align: {"left" if k < 2 else "right"}">{html.escape(c)}</td>'
                for k, c in enumerate(row)
            )
            + "</tr>"
        )
    lines += ["</tbody>", "</table>"]
    return "\n".join(lines)


@dataclass(frozen=True)
class Plot:
    """A matplotlib figure that a notebook shows as a cell's value, once (a figure of pyplot's
    shows a second time as an open figure), whatever backend is set; `figure` is the figure
    itself, to adjust or to show elsewhere."""

    figure: Figure

    def _repr_png_(self) -> bytes:
        buffer = io.BytesIO()
        self.figure.savefig(buffer, format="png")
        return buffer.getvalue()

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write the picture to `path`, in the format its suffix names (png, svg, pdf, ...)."""
        self.figure.savefig(path)


def _figure(who: str, **options: Any) -> Figure:
    """A figure outside pyplot's list of open figures, so that a loop drawing a hundred keeps
    none of them open."""
    try:
        from matplotlib import figure
    except ImportError as missing:
        raise ImportError(f"{who} needs matplotlib: pip install matplotlib") from missing
    return figure.Figure(**options)


def _ratio(numerator: float, denominator: float) -> float:
    if denominator == 0.0:
        return math.inf if numerator > 0.0 else 0.0
    return numerator / denominator


def _checked_saturation(saturation: float) -> float:
    real = isinstance(saturation, numbers.Real) and not isinstance(saturation, bool)
    if not real or not 0.5 < saturation < 1.0:
        raise ValueError(f"saturation must be a number between 0.5 and 1, not {saturation!r}")
    return float(saturation)


def _output_row(
    position: int, layer: Layer, out: Array, grad: Array, saturation: float
) -> LayerRow:
    saturated = dead = zero = None
    if isinstance(layer, Tanh):
        saturated = float(np.mean(np.abs(out) > saturation))
    elif isinstance(layer, Sigmoid):
        saturated = float(np.mean((out > saturation) | (out < 1.0 - saturation)))
    elif isinstance(layer, ReLU):
        zeros = out == 0.0
        dead = float(np.mean(zeros.all(axis=0)))
        zero = float(np.mean(zeros))
    return LayerRow(
        position,
        _layer_text(layer),
        float(np.mean(out)),
        float(np.std(out)),
        saturated,
        dead,
        zero,
        float(np.std(grad)),
    )


def layer_stats(
    network: NeuralNetwork,
    x: npt.ArrayLike,
    y: npt.ArrayLike,
    loss: Loss,
    optimizer: Optimizer | None = None,
    *,
    saturation: float = SATURATION,
) -> LayerStats:
    """What one step on the batch (x, y) does to each layer of `network`: its outputs, the
    gradients of `loss(labels, predictions)`, and with `optimizer` the update that optimizer
    would take (see the module's docstring). Nothing of the network or the optimizer changes:
    the step runs on copies of both.

    `y` may be 1-D, one label per row. `saturation` (between 0.5 and 1) sets when a Tanh or
    Sigmoid output counts as saturated. Raises RuntimeError inside no_grad(), ValueError when
    the optimizer was built for another network or x does not fit the network.
    """
    if not isinstance(network, NeuralNetwork):
        raise TypeError(f"network must be a NeuralNetwork, not {type(network).__name__}")
    if optimizer is not None:
        if not isinstance(optimizer, Optimizer):
            raise TypeError(
                f"optimizer must be an Optimizer or None, not {type(optimizer).__name__}"
            )
        if not _native.optimizes(optimizer, network):
            raise ValueError("the optimizer was built for another network")
    saturation = _checked_saturation(saturation)
    if not _native.recording():
        raise RuntimeError("layer_stats cannot take a step inside no_grad(): nothing is recorded")
    inputs = as_float_array(x, "x")
    labels = np.asarray(y)
    labels = as_float_array(labels.reshape(-1, 1) if labels.ndim == 1 else labels, "y")
    if len(inputs) == 0:
        raise ValueError("x has no rows")
    if len(labels) != len(inputs):
        raise ValueError(f"y has {len(labels)} rows, x has {len(inputs)}")
    require_input_width(network, inputs.shape[1])

    copy = clone(network)
    stepper = None
    kind = None
    if optimizer is not None:
        description = describe_optimizer(optimizer)
        stepper, kind = optimizer_from_description(description, copy), description["kind"]
    layers = copy.layers

    current = to_matrix(inputs)
    outputs: list[Matrix] = []
    for layer in layers:
        current = layer.forward(current)  # type: ignore[attr-defined]
        outputs.append(current)
    value = loss(to_matrix(labels), current)
    if not isinstance(value, Var):
        raise TypeError(f"loss must return a Var, not {type(value).__name__}")
    check_recorded(value)
    backward(value)

    parameters: list[tuple[str, Matrix]] = []
    for position, layer in enumerate(layers):
        if isinstance(layer, Linear) and not any(layer is layers[k] for k in range(position)):
            parameters += [(f"{position}.weight", layer.W), (f"{position}.bias", layer.b)]
    before = {name: to_numpy(matrix) for name, matrix in parameters}
    grads = {name: to_numpy(matrix, grad=True) for name, matrix in parameters}
    updates: dict[str, Array] = {}
    if stepper is not None:
        stepper.optimize()
        updates = {name: to_numpy(matrix) - before[name] for name, matrix in parameters}

    values = LayerValues(
        outputs={k: to_numpy(m) for k, m in enumerate(outputs)},
        output_grads={k: to_numpy(m, grad=True) for k, m in enumerate(outputs)},
        grads=grads,
        updates=updates,
    )
    layer_rows = [
        _output_row(k, layer, values.outputs[k], values.output_grads[k], saturation)
        for k, layer in enumerate(layers)
    ]
    parameter_rows = []
    for name, _ in parameters:
        weights, grad = before[name], grads[name]
        norm = float(np.linalg.norm(weights))
        update = updates.get(name)
        parameter_rows.append(
            ParameterRow(
                name,
                (weights.shape[0], weights.shape[1]),
                norm,
                float(np.mean(grad)),
                float(np.std(grad)),
                _ratio(float(np.linalg.norm(grad)), norm),
                None if update is None else _ratio(float(np.linalg.norm(update)), norm),
            )
        )
    return LayerStats(layer_rows, parameter_rows, float(value.val), kind, saturation, values)


class LayerStatsRecorder(Callback):
    """A fit callback that takes layer_stats every `every` steps (unit="step", steps counted
    from 1 over the whole run) or at the first batch of every `every`-th epoch (unit="epoch"),
    on the batch that step trains on and with fit's own loss and optimizer, before the step: the
    update it reports is the one fit then takes. Training itself is unchanged, to the bit.

    After (or during) training: `records`, a list of LayerStats with `step` and `epoch` set;
    `last`, the latest of them with its arrays (for histograms); `series()`, the figures per
    record as lists; `plot(path)`, lines over training. Records drop their arrays, except with
    `keep_values=True`, since a batch's outputs for every layer add up over a long run.
    A new fit with the same recorder starts its records afresh.
    """

    def __init__(
        self,
        every: int = 1,
        unit: Literal["step", "epoch"] = "step",
        *,
        saturation: float = SATURATION,
        keep_values: bool = False,
    ) -> None:
        if isinstance(every, bool) or not isinstance(every, int) or every < 1:
            raise ValueError(f"every must be a positive int, not {every!r}")
        if unit not in ("step", "epoch"):
            raise ValueError(f"unit must be 'step' or 'epoch', not {unit!r}")
        self.every, self.unit = every, unit
        self.saturation = _checked_saturation(saturation)
        self.keep_values = bool(keep_values)
        self.records: list[LayerStats] = []
        self.last: LayerStats | None = None

    def on_train_begin(self, network: NeuralNetwork) -> None:
        self.records, self.last = [], None

    def on_batch_begin(self, batch: BatchStart) -> None:
        if self.unit == "step":
            due = (batch.step - 1) % self.every == 0
        else:
            due = batch.batch == 1 and (batch.epoch - 1) % self.every == 0
        if not due:
            return
        stats = layer_stats(
            batch.network,
            batch.x,
            batch.y,
            batch.loss,
            batch.optimizer,
            saturation=self.saturation,
        )
        stats = replace(stats, step=batch.step, epoch=batch.epoch)
        if self.last is not None and not self.keep_values:
            self.records[-1] = self.last.without_values()
        self.records.append(stats)
        self.last = stats

    def series(self) -> dict[str, list[float | None]]:
        """Per record: "step", "epoch", "loss", then "<position> mean", "<position> std",
        "<position> saturated", "<position> dead" where the layer has them, and
        "<name> grad_std", "<name> grad_ratio", "<name> update_ratio" per parameter matrix."""
        table: dict[str, list[float | None]] = {}
        for record in self.records:
            entries: dict[str, float | None] = {
                "step": record.step,
                "epoch": record.epoch,
                "loss": record.loss,
            }
            for row in record.layers:
                entries[f"{row.position} mean"] = row.mean
                entries[f"{row.position} std"] = row.std
                if row.saturated is not None:
                    entries[f"{row.position} saturated"] = row.saturated
                if row.dead is not None:
                    entries[f"{row.position} dead"] = row.dead
            for param in record.parameters:
                entries[f"{param.name} grad_std"] = param.grad_std
                entries[f"{param.name} grad_ratio"] = param.grad_ratio
                entries[f"{param.name} update_ratio"] = param.update_ratio
            for key, value in entries.items():
                table.setdefault(key, []).append(value)
        return table

    def plot(self, path: str | os.PathLike[str] | None = None) -> Plot:
        """Lines over training: each weight matrix's update ratio (log scale; the gradient ratio
        where fit had no optimizer to copy), and the share of saturated (Tanh, Sigmoid) or dead
        (ReLU) units per layer. Saved to `path` when given. Returns a Plot, as LayerStats.plot
        does."""
        if not self.records:
            raise ValueError("nothing recorded yet: pass the recorder to fit(callbacks=[...])")
        table = self.series()
        steps = table["step"]
        figure = _figure("LayerStatsRecorder.plot", figsize=(11, 4), layout="constrained")
        ratios, shares = figure.subplots(1, 2)
        for param in self.records[0].parameters:
            if not param.name.endswith(".weight"):
                continue
            key = f"{param.name} update_ratio"
            label = f"{param.name} |dw|/|w|"
            if all(value is None for value in table[key]):
                key, label = f"{param.name} grad_ratio", f"{param.name} |g|/|w|"
            ratios.plot(steps, _plotted(table[key]), marker=".", label=label)
        ratios.set_yscale("log")
        ratios.set_xlabel("step")
        ratios.set_title("update against weights", fontsize=10)
        for row in self.records[0].layers:
            for what in ("saturated", "dead"):
                key = f"{row.position} {what}"
                if key in table:
                    label = f"{row.position}: {row.layer} {what}"
                    shares.plot(
                        steps, [100 * v for v in _plotted(table[key])], marker=".", label=label
                    )
        shares.set_ylim(-2, 102)
        shares.set_xlabel("step")
        shares.set_ylabel("% of units")
        shares.set_title("saturated and dead units", fontsize=10)
        for ax in (ratios, shares):
            ax.grid(alpha=0.3)
            if ax.get_lines():
                ax.legend(fontsize=7)
        plot = Plot(figure)
        if path is not None:
            plot.save(path)
        return plot


def _plotted(values: Sequence[float | None]) -> list[float]:
    """NaN where a figure is missing or infinite: matplotlib leaves a gap there."""
    return [math.nan if v is None or not math.isfinite(v) else v for v in values]
