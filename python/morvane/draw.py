"""Pictures of graphs: every node of a small one, the structure of a big one.

    mv.draw(o)                      # each operation feeding a box "data | grad", as SVG
    mv.draw(o, local_grads=True)    # with d(child)/d(parent) on every edge
    mv.draw(o, names=locals())      # each Var in scope named in its box
    mv.draw(loss, network=net)      # the network's parameters named "0.weight[2, 3]", ...
    mv.draw_network(net, x, y, mv.MSELoss)   # input -> each layer -> loss, nodes added by each
    d = mv.draw(loss); d.svg(), d.dot, d.save("loss.svg")   # a notebook shows d itself

A picture is shown no wider than a notebook's column (960 px) and no taller than 720 px,
scaled down to fit while its smallest text stays at 9 px or more. A graph that cannot be drawn
node by node so (more than a few dozen nodes; a training step makes 10^5 and more), or that has
more than `max_nodes` nodes, is drawn as a summary: its start, and a box per group of nodes
counting their operations, by layer for a network's graph, by height otherwise.

    mv.draw(loss, network=net)                  # input -> layer 0 -> layer 1 -> ... -> loss
    mv.draw(loss, network=net, expand="layer 1")  # that layer's nodes one by one

Graphviz's `dot` lays the picture out (the PyPI `graphviz` package runs it). Without it a plain
layered layout of this module's own is drawn, and a warning, once per process, says what to
install. In either SVG graph node i is the group with id `node{i}` (its box) and, unless a leaf,
`op{i}` (its operation); each edge is a group of class "edge" titled "tail->head".

Boxes are filled by role, with a legend below: the start (the loss), inputs (leaves that a
handle holds), the network's parameters, constants (leaves held by nothing but their consumers,
such as the -1 of `-x`); operation results stay white. A node that would block the module's own
`backward()` from the start (`mv.blocked_nodes`) has a red border.
"""

from __future__ import annotations

import html
import re
import warnings
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Literal

import numpy as np
from _morvane import Matrix, NeuralNetwork, Var

from morvane import _native
from morvane._draw_groups import Group, group_nodes, op_counts
from morvane._draw_svg import (
    BLOCKED_COLOUR,
    FONT,
    LABEL_FONT,
    ROLES,
    Arrow,
    Shape,
    builtin_svg,
    legend_entries,
)
from morvane._layers import layer_parameters, saved_shape
from morvane.autodiff import blocked_nodes
from morvane.data import to_matrix
from morvane.graph import Graph, graph
from morvane.notebook import _layer_text, _number

Layout = Literal["auto", "dot", "builtin"]

# Nodes read to count the operations of a graph too big to draw: enough for a training step of a
# mid-sized network, bounded so that a summary never holds millions of nodes in Python.
COUNTED_NODES = 200_000

# A drawing is shown at most as wide as a notebook's column and as tall as a screen's share of
# it, scaled down to fit, but never so far that its smallest text falls under MIN_FONT px:
# DejaVu Sans at 9 px still draws digits and signs that cannot be mistaken for each other on a
# 96 dpi screen (its x-height is 5 px), and it is the least that common browsers' "minimum
# font size" settings offer. A graph that would need more is drawn as a summary of groups.
COLUMN_WIDTH, MAX_HEIGHT, MIN_FONT = 960.0, 720.0, 9.0
# Graphviz draws in points, 4/3 of a CSS pixel; its texts are 11 pt.
DOT_FONT = 11 * 4 / 3

SYMBOLS = {"add": "+", "subtract": "-", "multiply": "*", "divide": "/"}

DOT_HINT = "install Graphviz's dot program (Debian: apt install graphviz) for a laid-out drawing"
PACKAGE_HINT = "pip install graphviz, and " + DOT_HINT


def op_label(op: str, constant: float | None) -> str:
    """What an operation node shows: a symbol for arithmetic, the name otherwise, then the
    constant operand where there is one (`+ 1.5`, `^2`, `leakyRelu 0.1`)."""
    if op in ("pow", "power"):  # a power of two Vars has no constant: x ^ y
        return "^" + ("" if constant is None else _number(constant))
    text = SYMBOLS.get(op, op)
    return text if constant is None else f"{text} {_number(constant)}"


# ---------------------------------------------------------------------------------------------
# The drawing object


class Drawing:
    """A picture of a graph: `dot` is its Graphviz source, `svg()` the picture, and a notebook
    shows it (as HTML, or as SVG where HTML is not shown)."""

    def __init__(self, shapes: list[Shape], arrows: list[Arrow], title: str, note: str = ""):
        self.shapes = shapes
        self.arrows = arrows
        self.title = title
        self.note = note
        self._svg: dict[str, str] = {}

    @property
    def dot(self) -> str:
        """The Graphviz source of the picture (render it with `dot -Tsvg`)."""
        return _to_dot(self)

    source = dot

    def svg(self, layout: Layout = "auto") -> str:
        """The picture as an SVG document. "auto" lays it out with Graphviz's dot where that is
        installed and with the built-in layout otherwise (warning once per process); "dot"
        insists on dot (RuntimeError without it), "builtin" never runs it."""
        if layout not in ("auto", "dot", "builtin"):
            raise ValueError(f"layout must be 'auto', 'dot' or 'builtin', not {layout!r}")
        if layout not in self._svg:
            made = None if layout == "builtin" else _run_dot(self.dot, required=layout == "dot")
            if made is None:
                made = builtin_svg(self.shapes, self.arrows, self.title, self.note)
                smallest: float = min(FONT, LABEL_FONT)
            else:
                smallest = DOT_FONT
            self._svg[layout] = _fitted(made, smallest)
        return self._svg[layout]

    def fits(self, layout: Layout = "auto") -> bool:
        """Whether the picture fits a notebook's column (COLUMN_WIDTH by MAX_HEIGHT px) with its
        texts no smaller than MIN_FONT px; if not, it is shown at that size, scrolling."""
        found = re.search(r'data-fits="(\w+)"', self.svg(layout))
        return found is not None and found[1] == "yes"

    def html(self, layout: Layout = "auto") -> str:
        """The SVG element alone, in a scrolling block: what a notebook cell shows."""
        text = self.svg(layout)
        return (
            '<div class="morvane-drawing" style="overflow: auto; max-width: 100%">\n'
            + text[text.index("<svg") :]
            + "</div>"
        )

    def save(self, path: str | Path, layout: Layout = "auto") -> Path:
        """Writes the SVG picture, or the Graphviz source where the name ends in .dot or .gv."""
        path = Path(path)
        suffix = path.suffix.lower()
        if suffix == ".svg":
            path.write_text(self.svg(layout), encoding="utf-8")
        elif suffix in (".dot", ".gv"):
            path.write_text(self.dot, encoding="utf-8")
        else:
            raise ValueError(f"save() writes .svg, .dot or .gv files, not {path.name!r}")
        return path

    def _repr_svg_(self) -> str:
        return self.svg()

    def _repr_html_(self) -> str:
        return self.html()

    def __repr__(self) -> str:
        return f"<Drawing: {self.title}; .svg(), .dot, .save(path)>"


_SIZE = re.compile(r'(<svg\b[^>]*?)\swidth="([\d.]+)(pt|px)?"\s+height="([\d.]+)(pt|px)?"', re.S)


def _fitted(svg: str, smallest: float) -> str:
    """`svg` with its shown size scaled to fit the column, but its texts, the smallest
    `smallest` px at full size, no smaller than MIN_FONT; its viewBox keeps every detail."""
    found = _SIZE.search(svg)
    if found is None:
        return svg
    width, height = (float(found[k]) * (4 / 3 if found[k + 1] == "pt" else 1) for k in (2, 4))
    scale = min(1.0, COLUMN_WIDTH / max(width, 1.0), MAX_HEIGHT / max(height, 1.0))
    fits = smallest * scale >= MIN_FONT - 1e-9
    scale = max(scale, min(1.0, MIN_FONT / smallest))
    size = (
        f'{found[1]} width="{width * scale:.0f}px" height="{height * scale:.0f}px" '
        f'data-fits="{"yes" if fits else "no"}"'
    )
    return svg[: found.start()] + size + svg[found.end() :]


# ---------------------------------------------------------------------------------------------
# What is drawn


def draw(
    start: Var | Matrix | Graph,
    max_nodes: int = 300,
    local_grads: bool = False,
    names: Mapping[str, object] | None = None,
    network: NeuralNetwork | None = None,
    expand: str | int | None = None,
) -> Drawing:
    """The graph below `start` (a Var, a Matrix, or what `mv.graph` returned): node by node
    when it has at most `max_nodes` nodes and so drawn it fits a notebook's column readably,
    else a summary of groups of nodes, one box each, that `expand` opens.

    Each operation is a small ellipse (its symbol, with its constant operand; a
    `scalar_function`'s node shows the function's name) feeding the box of its result,
    "data | grad"; leaves are boxes alone; starts have a bold border. With `local_grads`, each
    edge shows d(child)/d(parent).

    `names` maps names to Vars (Matrices name their elements "m[i, j]"; other values are
    ignored, so `names=locals()` works) and `network=net` names the network's parameters as the
    state dict keys them, "0.weight[2, 3]" and "2.bias[0]" (also a network found in `names`);
    a named node shows its name first in its box. Boxes are filled by role with a legend, and a
    node that would block `start.backward()` has a red border (for a Var start; a Graph passed
    in is drawn as it was recorded, without that check).

    The summary groups a network's graph by layer ("layer 0", "layer 1", ..., "input",
    "loss"), any other by height ("heights 1-4", ..., "inputs", "constants"): each box
    names its group and counts its operations. `expand="layer 0"` (or `expand=0`) draws
    that group node by node (its first `max_nodes` nodes), with a box for each group
    that feeds it or that it feeds.
    """
    if isinstance(max_nodes, bool) or not isinstance(max_nodes, int) or max_nodes < 0:
        raise ValueError(f"max_nodes must be an int of at least 0, not {max_nodes!r}")
    if isinstance(expand, int) and not isinstance(expand, bool):
        expand = f"layer {expand}"
    if expand is not None and not isinstance(expand, str):
        raise TypeError(f"expand names a group, as the summary shows it, not {expand!r}")
    if network is None:
        network = next((v for v in (names or {}).values() if isinstance(v, NeuralNetwork)), None)
    if isinstance(start, Graph):
        g = start
        if expand is None and len(g.nodes) <= max_nodes:
            drawing = _node_by_node(g, local_grads, set())
            if drawing.fits():
                return drawing
        return _grouped(g, network, local_grads, set(), expand, max_nodes)
    g = graph(start, max_nodes=max_nodes, names=names, network=network)
    blocked: set[int] = set()
    if g.complete and (expand is None or isinstance(start, Var)):
        blocked = _blocked(start, g)
        if expand is None:
            drawing = _node_by_node(g, local_grads, blocked)
            if drawing.fits():
                return drawing
    if not g.complete:
        g = graph(start, max_nodes=COUNTED_NODES, names=names, network=network)
        if expand is not None and isinstance(start, Var) and g.complete:
            blocked = _blocked(start, g)
    return _grouped(g, network, local_grads, blocked, expand, max_nodes)


def _blocked(start: Var | Matrix, g: Graph) -> set[int]:
    if not isinstance(start, Var):
        return set()
    found = blocked_nodes(start, limit=len(g.nodes)).nodes
    where = {address: i for i, address in enumerate(g.addresses)}
    return {where[a] for v in found if (a := _native.node_address(v)) in where}


def _role(g: Graph, i: int) -> str:
    if i < g.starts:
        return "start"
    if i in g.parameters:
        return "parameter"
    if g.nodes[i].op != "leaf":
        return ""
    return "constant" if i in g.constants else "input"


def _node_by_node(
    g: Graph,
    local_grads: bool,
    blocked: set[int],
    only: list[int] | None = None,
    outside: Callable[[int, bool], str] | None = None,
) -> Drawing:
    """Every node, or those in `only`; an edge to a node not drawn goes to (or comes from) the
    box `outside(node, feeds)` adds for it."""
    shapes, arrows = [], []
    drawn = range(len(g.nodes)) if only is None else only
    inside = None if only is None else set(only)
    for i in drawn:
        node = g.nodes[i]
        start = i < g.starts
        texts: tuple[str, ...] = (f"data {_number(node.value)}", f"grad {_number(node.grad)}")
        if i in g.names:
            texts = (g.names[i], *texts)
        shapes.append(Shape(f"node{i}", "record", texts, start, _role(g, i), i in blocked))
        if node.op == "leaf":
            continue
        label = g.functions.get(i) or op_label(node.op, node.constant)
        shapes.append(Shape(f"op{i}", "op", (label,)))
        arrows.append(Arrow(f"op{i}", f"node{i}"))
        edges = g.parents(i)
        for edge in edges:
            label = _number(edge.local_grad) if local_grads else ""
            parent = edge.parent
            if inside is None or parent in inside:
                arrows.append(Arrow(f"node{parent}", f"op{i}", label))
            elif outside is not None:
                arrows.append(Arrow(outside(parent, True), f"op{i}", label))
        if node.parents > len(edges):  # operands beyond the nodes returned
            shapes.append(Shape(f"cut{i}", "box", (f"{node.parents - len(edges)} more",)))
            arrows.append(Arrow(f"cut{i}", f"op{i}"))
    if inside is not None and outside is not None:
        for edge in g.edges:
            if edge.parent in inside and edge.child not in inside:
                arrows.append(Arrow(f"node{edge.parent}", outside(edge.child, False)))
    shown = "" if g.complete else f", the first {len(g.nodes):,} of {g.node_count:,}"
    return Drawing(shapes, arrows, f"{g.node_count:,} node(s){shown}")


def _grouped(
    g: Graph,
    network: NeuralNetwork | None,
    local_grads: bool,
    blocked: set[int],
    expand: str | None,
    max_nodes: int,
) -> Drawing:
    roles = [_role(g, i) for i in range(len(g.nodes))]
    groups = group_nodes(g, roles, network)
    if expand is None:
        return _summary(g, groups)
    chosen = next((group for group in groups if group.key == expand), None)
    if chosen is None:
        keys = ", ".join(repr(group.key) for group in groups)
        raise ValueError(f"no group {expand!r} in this graph; its groups are {keys}")
    group_of = {i: k for k, group in enumerate(groups) for i in group.members}
    members = chosen.members[:max_nodes]
    extra: list[Shape] = []
    made: set[str] = set()

    rest = len(chosen.members) - len(members)

    def outside(i: int, feeds: bool) -> str:
        k = group_of.get(i)
        if k is not None:
            which, where = str(k), groups[k].title
        elif i < g.starts:
            which, where = "start", "the start"
        else:
            which, where = "rest", f"the other {rest:,} nodes of {chosen.key}"
        direction = "from" if feeds else "to"
        sid = direction + which
        if sid not in made:
            made.add(sid)
            extra.append(Shape(sid, "box", (f"{direction} {where}",)))
        return sid

    for i in chosen.members:
        group_of.pop(i)
    drawing = _node_by_node(g, local_grads, blocked, sorted(members), outside)
    drawing.shapes += extra
    shown = f"the first {len(members):,} of " if len(members) < len(chosen.members) else ""
    drawing.title = f"{chosen.title}: {shown}{len(chosen.members):,} nodes"
    drawing.note = f"{chosen.title}: {shown}{len(chosen.members):,} of {g.node_count:,} nodes"
    return drawing


def _summary(g: Graph, groups: list[Group]) -> Drawing:
    """The starts, and one box per group that counts its nodes and their operations."""
    shapes, arrows = [], []
    if g.starts == 1:
        top = g.nodes[0]
        value = (f"data {_number(top.value)}", f"grad {_number(top.grad)}")
        shapes.append(Shape("node0", "record", value, bold=True, role="start"))
        head = "node0"
        if top.op != "leaf":
            shapes.append(Shape("op0", "op", (op_label(top.op, top.constant),)))
            arrows.append(Arrow("op0", "node0"))
            head = "op0"
    else:
        shapes.append(Shape("starts", "box", (f"{g.starts:,} starts",), bold=True, role="start"))
        head = "starts"
    place = {i: k for k, group in enumerate(groups) for i in group.members}
    for k, group in enumerate(groups):
        lines = (group.title, f"{len(group.members):,} nodes", *op_counts(g, group.members))
        shapes.append(Shape(f"group{k}", "box", lines, role=group.role))
    links: set[tuple[str, str]] = set()
    for edge in g.edges:
        tail = place.get(edge.parent)
        if tail is None:
            continue
        child = place.get(edge.child)
        if child is None:
            links.add((f"group{tail}", head))
        elif child != tail and groups[tail].order < groups[child].order:
            links.add((f"group{tail}", f"group{child}"))
    arrows += [Arrow(tail, head) for tail, head in sorted(links)]
    which = "" if g.complete else f" (the {len(g.nodes):,} nearest the start of {g.node_count:,})"
    note = (
        f"{g.node_count:,} nodes{which}, too many to draw one by one: "
        f'mv.draw(..., expand="{groups[0].key if groups else ""}") opens a group'
    )
    return Drawing(shapes, arrows, f"summary of {g.node_count:,} nodes", note)


def draw_network(
    network: NeuralNetwork,
    x: Matrix | np.ndarray,
    y: Matrix | np.ndarray | None = None,
    loss: Callable[[Matrix, Matrix], Var] | None = None,
) -> Drawing:
    """One forward pass of `network` on `x` (and `loss(y, prediction)` when given) drawn as its
    structure: the input, each layer with its output shape and the graph nodes it added (its
    operations and its weights), then the loss. The counts add up to the nodes below the last
    box; the pass builds the whole graph once, as training would, but draws a handful of boxes.
    A box of a layer with parameters names them as the state dict does, with their shapes,
    "0.weight[16, 2], 0.bias[16]"; boxes are filled by role (input, parameters, loss).
    """
    if (y is None) != (loss is None):
        raise ValueError("draw_network needs y and loss together, or neither")
    out = x if isinstance(x, Matrix) else to_matrix(x)
    count = graph(out, max_nodes=0).node_count
    shapes = [
        Shape(
            "input",
            "box",
            ("input", f"{out.rows} x {out.cols}", f"{count:,} nodes"),
            False,
            "input",
        )
    ]
    layers = network.layers
    for position, layer in enumerate(layers):
        # Every concrete layer has forward(); the base class the list is typed with does not.
        out = layer.forward(out)  # type: ignore[attr-defined]
        now = graph(out, max_nodes=0).node_count
        lines: tuple[str, ...] = (
            f"{position}: {_layer_text(layer)}",
            f"{out.rows} x {out.cols}",
            f"+{now - count:,} nodes",
        )
        role = ""
        named = layer_parameters(layer)
        if named:
            # Named and shaped as the state dict has them, at the layer's first position.
            first = next(k for k in range(position + 1) if layers[k] is layer)
            shown = [
                f"{first}.{name}[{', '.join(map(str, saved_shape(name, m.rows, m.cols, linear)))}]"
                for name, m, linear in named
            ]
            lines += (", ".join(shown),)
            role = "parameter"
        shapes.append(Shape(f"layer{position}", "box", lines, False, role))
        count = now
    if loss is not None and y is not None:
        value = loss(y if isinstance(y, Matrix) else to_matrix(y), out)
        now = graph(value, max_nodes=0).node_count
        name = getattr(loss, "__name__", type(loss).__name__)
        lines = (name, f"value {_number(value.val)}", f"+{now - count:,} nodes")
        shapes.append(Shape("loss", "box", lines, bold=True, role="start"))
        count = now
    arrows = [Arrow(a.id, b.id) for a, b in zip(shapes, shapes[1:], strict=False)]
    return Drawing(
        shapes, arrows, f"network of {len(network.layers)} layers", f"{count:,} nodes in all"
    )


# ---------------------------------------------------------------------------------------------
# Rendering with Graphviz


def _dot_string(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _record_field(text: str) -> str:
    # Record labels give {, }, |, < and > a meaning of their own.
    for char in '\\{}|<>"':
        text = text.replace(char, "\\" + char)
    return text


def _legend_label(drawing: Drawing) -> str:
    """The legend (and the note under it) as a Graphviz HTML-like label: one cell per role,
    filled as its boxes are."""
    cells = []
    for fill, words, border in legend_entries(drawing.shapes):
        frame = f' color="{BLOCKED_COLOUR}" border="3"' if border else ' border="1"'
        cells.append(f'<td bgcolor="{fill}"{frame}>{html.escape(words)}</td>')
    rows = [f"<tr>{''.join(cells)}</tr>"] if cells else []
    if drawing.note:
        span = f' colspan="{len(cells)}"' if len(cells) > 1 else ""
        rows.append(f'<tr><td border="0"{span}>{html.escape(drawing.note)}</td></tr>')
    return '<<table border="0" cellspacing="4">' + "".join(rows) + "</table>>"


def _to_dot(drawing: Drawing) -> str:
    legend = legend_entries(drawing.shapes)
    if legend:
        label = f", labelloc=b, label={_legend_label(drawing)}"
    else:
        label = f", labelloc=b, label={_dot_string(drawing.note)}" if drawing.note else ""
    lines = [
        "digraph morvane {",
        '  graph [rankdir=LR, bgcolor=white, fontname="DejaVu Sans", fontsize=11, '
        + "ranksep=0.15, nodesep=0.15"
        + label
        + "];",
        '  node [fontname="DejaVu Sans", fontsize=11, margin="0.05,0.03"];',
        # Edge labels as big as the rest: the smallest text sets how far a picture can shrink.
        '  edge [fontname="DejaVu Sans", fontsize=11];',
    ]
    for shape in drawing.shapes:
        bold = ", penwidth=2" if shape.bold else ""
        if shape.blocked:
            bold = f', penwidth=2.5, color="{BLOCKED_COLOUR}"'
        filled = f', style=filled, fillcolor="{ROLES[shape.role][0]}"' if shape.role else ""
        if shape.kind == "record":
            # Left to right, a record's fields stack: its column is as narrow as its texts.
            label = '"' + " | ".join(_record_field(t) for t in shape.texts) + '"'
            attrs = f"shape=record, label={label}{filled}"
        elif shape.kind == "op":
            attrs = f"shape=ellipse, margin=0.02, label={_dot_string(shape.texts[0])}"
        else:
            # A table row per line, padded: plain label lines sit closer than the glyphs' own
            # height, so that a browser's boxes of adjacent lines would overlap.
            # (A backslash still starts an escape there, such as \\N, the node's name: doubled.)
            cells = [html.escape(t, quote=False).replace("\\", "\\\\") for t in shape.texts]
            rows = "".join(f'<tr><td align="left">{cell}</td></tr>' for cell in cells)
            body = f'<<table border="0" cellspacing="0" cellpadding="1">{rows}</table>>'
            style = "rounded,filled" if shape.role else "rounded"
            fill = f', fillcolor="{ROLES[shape.role][0]}"' if shape.role else ""
            attrs = f'shape=box, style="{style}", label={body}{fill}'
        lines.append(f"  {_dot_string(shape.id)} [id={_dot_string(shape.id)}, {attrs}{bold}];")
    for k, arrow in enumerate(drawing.arrows):
        label = f", label={_dot_string(arrow.label)}" if arrow.label else ""
        lines.append(
            f'  {_dot_string(arrow.tail)} -> {_dot_string(arrow.head)} [id="edge{k}"{label}];'
        )
    lines.append("}")
    return "\n".join(lines) + "\n"


_warned = False


def _run_dot(source: str, required: bool) -> str | None:
    """The SVG that dot makes of `source`, or None (after the one warning) where dot or the
    graphviz package is missing and not `required`."""
    global _warned
    try:
        import graphviz  # type: ignore[import-untyped, unused-ignore]
    except ImportError as missing:
        if required:
            raise RuntimeError(PACKAGE_HINT) from missing
        hint = PACKAGE_HINT
    else:
        try:
            made: str = graphviz.Source(source).pipe(format="svg", encoding="utf-8")
            return made
        except graphviz.ExecutableNotFound as missing:
            if required:
                raise RuntimeError(DOT_HINT) from missing
        hint = DOT_HINT
    if not _warned:
        _warned = True
        warnings.warn(f"{hint}; drawing with a plain built-in layout", stacklevel=4)
    return None
