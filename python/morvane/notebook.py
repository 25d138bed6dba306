"""What a notebook shows: matrices as tables, networks as summaries, histories as plots.

The module's classes keep their plain text forms. These functions return companion objects that
a notebook renders as HTML (`_repr_html_`) and a terminal prints as short text:

    mv.table(m)                  # the corners of m, like numpy and pandas show big arrays
    mv.table(m, grad=True)       # its values and its gradients
    mv.summary(net, input_width=64)   # layers, output shapes and parameter counts
    mv.plot_history(history)     # loss and val_loss per epoch, metrics beside them (matplotlib)

Under IPython (a notebook, or its terminal) `import morvane` also registers display formatters,
so that a cell ending in a layer, a network, an optimizer or a Var shows it readably (a Var's
value in full precision); `repr()` and `str()` stay the module's own.

A table reads only the elements it shows, so building one costs the same for a 3x3 matrix as for
a 2000x2000 one.
"""

from __future__ import annotations

import html
import math
import sys
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from _morvane import ELU, Layer, LeakyReLU, Linear, Matrix, NeuralNetwork, Optimizer, Var

from morvane import _native
from morvane._layers import layer_parameters
from morvane.custom_layer import CustomLayer
from morvane.no_grad import no_grad

if TYPE_CHECKING:
    from matplotlib.axes import Axes

ELLIPSIS = "..."


def _number(value: float) -> str:
    """Four significant digits: enough to tell values apart at a glance, short enough to scan."""
    if math.isnan(value):
        return "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    return f"{value:.4g}"


def _shown(count: int, edge: int) -> list[int | None]:
    """The indices shown along an axis of `count`, with None where the ellipsis stands."""
    if count <= 2 * edge + 1:  # an ellipsis would hide no more than the one it replaces
        return list(range(max(count, 0)))
    return [*range(edge), None, *range(count - edge, count)]


def _text_grid(grid: list[list[str]]) -> str:
    widths = [max(len(row[k]) for row in grid) for k in range(len(grid[0]))]
    return "\n".join(
        "  ".join(cell.rjust(width) for cell, width in zip(row, widths, strict=True)).rstrip()
        for row in grid
    )


@dataclass(frozen=True)
class MatrixTable:
    """The shown part of a Matrix: `row_indices` and `col_indices` (None marks an ellipsis), and
    per shown part ("values", and "gradients" when asked for) the formatted cells."""

    rows: int
    cols: int
    row_indices: list[int | None]
    col_indices: list[int | None]
    parts: dict[str, list[list[str]]]

    def caption(self, part: str) -> str:
        return f"Matrix {self.rows} x {self.cols}, {part}"

    def _grid(self, part: str) -> list[list[str]]:
        header = ["", *(ELLIPSIS if j is None else str(j) for j in self.col_indices)]
        body = [
            [ELLIPSIS if i is None else str(i), *cells]
            for i, cells in zip(self.row_indices, self.parts[part], strict=True)
        ]
        return [header, *body]

    def __str__(self) -> str:
        blocks = []
        for part in self.parts:
            grid = self._grid(part)
            if not self.col_indices:  # no column to head: the row labels alone
                grid = grid[1:]
            blocks.append(
                "\n".join([self.caption(part), _text_grid(grid)] if grid else [self.caption(part)])
            )
        return "\n\n".join(blocks)

    def __repr__(self) -> str:
        return str(self)

    def _repr_html_(self) -> str:
        tables = []
        for part in self.parts:
            header, *body = self._grid(part)
            lines = [
                "<table>",
                f"<caption>{html.escape(self.caption(part))}</caption>",
                "<thead><tr>" + "".join(f"<th>{html.escape(c)}</th>" for c in header) + "</tr>"
                "</thead>",
                "<tbody>",
            ]
            for label, *cells in body:
                lines.append(
                    f"<tr><th>{html.escape(label)}</th>"
                    + "".join(f'<td style="text-align: right">{html.escape(c)}</td>' for c in cells)
                    + "</tr>"
                )
            lines += ["</tbody>", "</table>"]
            tables.append("\n".join(lines))
        return (
            '<div style="display: flex; gap: 2em; align-items: flex-start">\n'
            + "\n".join(tables)
            + "\n</div>"
        )


def table(matrix: Matrix, grad: bool = False, edge: int = 5) -> MatrixTable:
    """The corners of `matrix` as a table: its first and last `edge` rows and columns, with an
    ellipsis row and column for what lies between, values to four significant digits and the
    shape in the caption. With `grad`, a table of the gradients stands beside the values.

    Only the shown elements are read (at most (2 * edge + 1) ** 2 of them), so time and memory
    do not grow with the matrix.
    """
    if isinstance(edge, bool) or not isinstance(edge, int) or edge < 1:
        raise ValueError(f"edge must be a positive int, not {edge!r}")
    rows, cols = matrix.rows, matrix.cols
    row_indices, col_indices = _shown(rows, edge), _shown(cols, edge)
    values: list[list[str]] = []
    gradients: list[list[str]] = []
    for i in row_indices:
        value_row, grad_row = [], []
        for j in col_indices:
            if i is None or j is None:
                value_row.append(ELLIPSIS)
                grad_row.append(ELLIPSIS)
                continue
            element = matrix[i, j]
            value_row.append(_number(element.val))
            if grad:
                grad_row.append(_number(element.grad))
        values.append(value_row)
        gradients.append(grad_row)
    parts = {"values": values, "gradients": gradients} if grad else {"values": values}
    return MatrixTable(rows, cols, row_indices, col_indices, parts)


@dataclass(frozen=True)
class LayerRow:
    """One line of a summary: `parameters` is 0 for a layer listed again (`same_as` is where it
    was first listed), so the column adds up to the total."""

    position: int
    layer: str
    output_width: int | None
    parameters: int
    same_as: int | None = None

    @property
    def output_shape(self) -> str:
        return f"(N, {'?' if self.output_width is None else self.output_width})"

    @property
    def description(self) -> str:
        return self.layer if self.same_as is None else f"{self.layer}, again as {self.same_as}"


@dataclass(frozen=True)
class NetworkSummary:
    """A network's layers in order, with output shapes and parameter counts."""

    layers: list[LayerRow]
    input_width: int | None

    @property
    def total_parameters(self) -> int:
        return sum(row.parameters for row in self.layers)

    def _cells(self) -> list[list[str]]:
        return [
            [str(r.position), r.description, r.output_shape, f"{r.parameters:,}"]
            for r in self.layers
        ]

    def _input(self) -> str:
        return f"input (N, {'?' if self.input_width is None else self.input_width})"

    def _total(self) -> str:
        return f"total parameters: {self.total_parameters:,}"

    def __str__(self) -> str:
        grid = [["#", "layer", "output shape", "parameters"], *self._cells()]
        widths = [max(len(row[k]) for row in grid) for k in range(4)]
        align = [str.rjust, str.ljust, str.ljust, str.rjust]
        lines = [
            "  ".join(a(cell, w) for a, cell, w in zip(align, row, widths, strict=True)).rstrip()
            for row in grid
        ]
        rule = "-" * max(len(line) for line in lines)
        return "\n".join([self._input(), rule, lines[0], rule, *lines[1:], rule, self._total()])

    def __repr__(self) -> str:
        return str(self)

    def _repr_html_(self) -> str:
        def row(cells: list[str], tag: str) -> str:
            return "<tr>" + "".join(f"<{tag}>{html.escape(c)}</{tag}>" for c in cells) + "</tr>"

        return "\n".join(
            [
                "<table>",
                f"<caption>{html.escape(self._input())}</caption>",
                "<thead>" + row(["#", "layer", "output shape", "parameters"], "th") + "</thead>",
                "<tbody>",
                *(row(cells, "td") for cells in self._cells()),
                "</tbody>",
                "<tfoot>" + row(["", self._total(), "", ""], "td") + "</tfoot>",
                "</table>",
            ]
        )


def _layer_text(layer: Layer) -> str:
    if isinstance(layer, Linear):
        return f"Linear({layer.W.rows}, {layer.W.cols})"
    if isinstance(layer, (LeakyReLU, ELU)):
        kind = "LeakyReLU" if isinstance(layer, LeakyReLU) else "ELU"
        return f"{kind}(alpha={_native.activation_alpha(layer):g})"
    return layer.name


def _parameter_count(layer: Layer) -> int:
    return sum(m.rows * m.cols for _, m, _ in layer_parameters(layer))


def _custom_width(position: int, layer: CustomLayer, width: int | None) -> int | None:
    """The width a CustomLayer gives for `width` columns, found by running its forward on one row
    of zeros without recording; None while the width is not known."""
    if width is None:
        return None
    try:
        with no_grad():
            return layer.forward(Matrix(1, width)).cols
    except Exception as error:
        raise ValueError(
            f"layer {position} ({layer.name}) does not take {width} columns: {error}"
        ) from None


def summary(network: NeuralNetwork, input_width: int | None = None) -> NetworkSummary:
    """Every layer of `network` in order: what it is, its output shape with N for the batch, and
    its parameters; a layer listed twice counts once. The input width is `input_width`, else what
    the first Linear layer takes; without either, shapes are shown as (N, ?) until a Linear layer.
    A CustomLayer's output width is found by running its forward on one row of zeros.

    ValueError when a Linear layer does not take the width that reaches it.
    """
    if input_width is not None and (
        isinstance(input_width, bool) or not isinstance(input_width, int) or input_width < 0
    ):
        raise ValueError(f"input_width must be an int of at least 0, not {input_width!r}")
    layers = network.layers
    if input_width is None:
        # The first Linear layer fixes it, unless a CustomLayer before it may change the width.
        sizing = next((lay for lay in layers if isinstance(lay, Linear | CustomLayer)), None)
        input_width = sizing.W.rows if isinstance(sizing, Linear) else None
    width = input_width
    rows: list[LayerRow] = []
    for position, layer in enumerate(layers):
        first = next(k for k in range(position + 1) if layers[k] is layer)
        parameters = 0
        if isinstance(layer, CustomLayer):
            width = _custom_width(position, layer, width)
            if first == position:
                parameters = _parameter_count(layer)
        elif isinstance(layer, Linear):
            if width is not None and layer.W.rows != width:
                raise ValueError(
                    f"layer {position} ({_layer_text(layer)}) takes {layer.W.rows} columns, "
                    f"but gets {width}"
                )
            width = layer.W.cols
            if first == position:
                parameters = layer.W.rows * layer.W.cols + layer.b.cols
        same_as = None if first == position else first
        rows.append(LayerRow(position, _layer_text(layer), width, parameters, same_as))
    return NetworkSummary(rows, input_width)


def plot_history(
    history: Mapping[str, Sequence[float]], ax: Axes | Sequence[Axes] | None = None
) -> list[Axes]:
    """Draw a history of `fit` per epoch: loss and val_loss on one axes, every metric (and its
    val_ twin, dashed in the same colour) on a second. Each line is labelled by its history key.

    `ax`: None draws into a new figure (one panel, or two side by side when there are metrics);
    one Axes takes the loss, with the metrics on a second y axis of it (twinx); a pair of Axes
    takes the loss and the metrics. The learning rate ("lr") is not drawn; "epoch", where the
    history has it, numbers the x axis. Returns the axes drawn
    on, loss first; `axes[0].figure` is the figure. Needs matplotlib.
    """
    try:
        from matplotlib.axes import Axes as OneAxes
        from matplotlib.ticker import MaxNLocator
    except ImportError as missing:
        raise ImportError("plot_history needs matplotlib: pip install matplotlib") from missing
    drawn = [key for key in history if key not in ("lr", "epoch")]
    names = list(dict.fromkeys(key.removeprefix("val_") for key in drawn))
    metrics = [name for name in names if name != "loss"]
    twinned = isinstance(ax, OneAxes) and bool(metrics)
    axes: list[Any]
    if ax is None:
        import matplotlib.pyplot as plt

        _, made = plt.subplots(1, 2 if metrics else 1, figsize=(11 if metrics else 6, 4))
        axes = list(made) if metrics else [made]
    elif isinstance(ax, OneAxes):
        axes = [ax, ax.twinx()] if metrics else [ax]
    else:  # a pair, as a list, a tuple or the array plt.subplots makes
        axes = list(ax)
        if len(axes) != 2:
            raise ValueError(f"ax must be one Axes or a pair of them, not {len(axes)}")
    loss_ax = axes[0]
    groups = [(loss_ax, [name for name in names if name == "loss"])]
    if metrics:
        groups.append((axes[1], metrics))
    colour = 0
    for target, group in groups:
        for name in group:
            for key, style in ((name, "-"), (f"val_{name}", "--")):
                if key in history:
                    values = list(history[key])
                    epochs = list(history.get("epoch", [])) or range(1, len(values) + 1)
                    target.plot(epochs, values, style, color=f"C{colour}", marker=".", label=key)
            colour += 1  # a metric and its val_ twin share a colour
        target.set_xlabel("epoch")
        target.xaxis.set_major_locator(MaxNLocator(integer=True))
    loss_ax.set_ylabel("loss")
    loss_ax.grid(alpha=0.3)
    if metrics:
        axes[1].set_ylabel(metrics[0] if len(metrics) == 1 else "metrics")
    if twinned:
        # Twin y axes share one area: one legend for both, or one would hide the other.
        handles, labels = loss_ax.get_legend_handles_labels()
        more = axes[1].get_legend_handles_labels()
        loss_ax.legend(handles + more[0], labels + more[1])
    else:
        for target, _ in groups:
            if target.get_lines():
                target.legend()
            if target is not loss_ax:
                target.grid(alpha=0.3)
    return [target for target, _ in groups]


# ---------------------------------------------------------------------------------------------
# How IPython shows the module's objects. Their repr and str stay what the module makes them; a
# notebook (or the IPython terminal) asks its display formatters first, and those are given
# readable forms here.


def layer_text(layer: Layer) -> str:
    """A layer as it reads in a notebook: `Linear(2, 16), 48 parameters`, `Tanh`,
    `LeakyReLU(alpha=0.1)`."""
    text = _layer_text(layer)
    if isinstance(layer, Linear | CustomLayer):
        count = _parameter_count(layer)
        text += f", {count:,} parameter{'s' if count != 1 else ''}"
    return text


def network_text(network: NeuralNetwork) -> str:
    """The network's summary, or its layers one a line where the widths do not fit."""
    try:
        return "NeuralNetwork\n" + str(summary(network))
    except ValueError:
        lines = [f"  {k}: {layer_text(layer)}" for k, layer in enumerate(network.layers)]
        return "\n".join(["NeuralNetwork", *lines])


def network_html(network: NeuralNetwork) -> str:
    try:
        return summary(network)._repr_html_()
    except ValueError:
        return f"<pre>{html.escape(network_text(network))}</pre>"


def optimizer_text(optimizer: Optimizer) -> str:
    """The optimizer's kind and settings, each in full precision, the current rate first:
    `Adam(lr=0.001, beta1=0.9, ...)`, as describe_optimizer gives them."""
    kind, settings = _native.optimizer_settings(optimizer)
    ordered = sorted(settings.items(), key=lambda item: item[0] != "lr")  # the rate first
    return f"{kind}(" + ", ".join(f"{name}={value!r}" for name, value in ordered) + ")"


def var_text(v: Var) -> str:
    """A Var's value and gradient in full precision, the shortest text that reads back the same
    float (repr(Var) shows six decimals)."""
    return f"Var(val={v.val!r}, grad={v.grad!r})"


def _pretty(text: Callable[[Any], str]) -> Callable[[Any, Any, bool], None]:
    def show(obj: Any, printer: Any, cycle: bool) -> None:
        printer.text(text(obj))

    return show


TEXT_FORMS: dict[type, Callable[[Any], str]] = {
    Var: var_text,
    Layer: layer_text,
    NeuralNetwork: network_text,
    Optimizer: optimizer_text,
}
HTML_FORMS: dict[type, Callable[[Any], str]] = {NeuralNetwork: network_html}


def register_formatters(shell: Any = None) -> bool:
    """Give IPython's display formatters the readable forms above for Var, layers, networks and
    optimizers (text/plain; a network also as its HTML summary). `shell` defaults to the running
    IPython shell; without one nothing happens and False is returned. `import morvane` calls it
    when IPython is already running, so a notebook needs no call of its own."""
    if shell is None:
        ipython = sys.modules.get("IPython")
        get_ipython = getattr(ipython, "get_ipython", None)
        shell = get_ipython() if get_ipython is not None else None
    formatters = getattr(getattr(shell, "display_formatter", None), "formatters", None)
    if formatters is None:
        return False
    for cls, text in TEXT_FORMS.items():
        formatters["text/plain"].for_type(cls, _pretty(text))
    for cls, make in HTML_FORMS.items():
        formatters["text/html"].for_type(cls, make)
    return True
