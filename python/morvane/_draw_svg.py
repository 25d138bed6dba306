"""The built-in layout of mv.draw's pictures, for machines without Graphviz's dot: shapes in
columns by their longest path from a source, ordered in each column to untangle the arrows, and
arrows routed between the shapes, never across one. Plainer than dot's (arrows may cross each
other), but every shape and text is placed where it can be read.
"""

from __future__ import annotations

import html
from dataclasses import dataclass
from typing import Literal


@dataclass(frozen=True)
class Shape:
    """One drawn node. A "record" shows its texts side by side in one box, an "op" is a small
    ellipse with one text, a "box" shows its texts as lines."""

    id: str
    kind: Literal["record", "op", "box"]
    texts: tuple[str, ...]
    bold: bool = False
    role: str = ""  # a key of ROLES: the fill; none is white
    blocked: bool = False  # a border in BLOCKED_COLOUR


# What a node is to the computation, its fill, and the legend's words for it, in legend order.
ROLES = {
    "start": ("#ffd54f", "start (the loss)"),
    "input": ("#90caf9", "input"),
    "parameter": ("#a5d6a7", "parameter"),
    "constant": ("#e0e0e0", "constant"),
}
BLOCKED_COLOUR = "#d32f2f"
BLOCKED_TEXT = "blocks backward() (consumed elsewhere)"


@dataclass(frozen=True)
class Arrow:
    tail: str
    head: str
    label: str = ""


FONT = 12
# Edge labels as big as the rest: the smallest text sets how far a picture can be scaled down.
LABEL_FONT = FONT
CHAR = 0.62 * FONT  # a monospace advance, so widths follow from the number of characters
GAP_X, GAP_Y, PAD = 28, 12, 12
# The height of the slot an edge takes where it passes through a column it has no shape in.
LANE = 6.0
SWEEPS = 4  # ordering passes over the columns, each way


@dataclass
class _Placed:
    shape: Shape | None  # None: a lane, where an edge crosses a column
    width: float
    height: float
    x: float = 0.0
    y: float = 0.0


def _measure(shape: Shape) -> _Placed:
    if shape.kind == "op":
        return _Placed(shape, max(28.0, len(shape.texts[0]) * CHAR + 14), FONT + 14)
    # A record stacks its texts as a box does, each in a cell of its own: columns stay narrow.
    width = max(len(t) for t in shape.texts) * CHAR + 12
    return _Placed(shape, width, len(shape.texts) * (FONT + 4) + 12)


def _ranks(shapes: list[Shape], arrows: list[Arrow]) -> dict[str, int]:
    """Each shape's column: its longest path from a source, and a source right before the
    first column that uses it, so that no edge spans more columns than it has to."""
    rank = {shape.id: 0 for shape in shapes}
    outgoing: dict[str, list[str]] = {sid: [] for sid in rank}
    waiting = dict.fromkeys(rank, 0)
    for arrow in arrows:
        outgoing[arrow.tail].append(arrow.head)
        waiting[arrow.head] += 1
    sources = [sid for sid, n in waiting.items() if n == 0]
    ready = list(sources)
    while ready:  # Kahn's order: a shape's rank is final once all its tails are
        sid = ready.pop()
        for head in outgoing[sid]:
            rank[head] = max(rank[head], rank[sid] + 1)
            waiting[head] -= 1
            if waiting[head] == 0:
                ready.append(head)
    for sid in sources:
        if outgoing[sid]:
            rank[sid] = min(rank[head] for head in outgoing[sid]) - 1
    return rank


def _columns(shapes: list[Shape], arrows: list[Arrow]) -> tuple[list[list[str]], list[list[str]]]:
    """The columns, top to bottom, of the shapes and of the lanes that long edges pass through
    (named "lane{k}.{column}"), and each arrow's route: the ids it goes through, tail to head."""
    rank = _ranks(shapes, arrows)
    columns: list[list[str]] = [[] for _ in range(max(rank.values(), default=-1) + 1)]
    for shape in shapes:
        columns[rank[shape.id]].append(shape.id)
    routes = []
    for k, arrow in enumerate(arrows):
        route = [arrow.tail]
        for c in range(rank[arrow.tail] + 1, rank[arrow.head]):
            lane = f"lane{k}.{c}"
            columns[c].append(lane)
            route.append(lane)
        routes.append([*route, arrow.head])
    # Barycentre ordering: each column sorted by the mean position of its neighbours in the
    # column before (then, going back, after), which untangles most crossings.
    before: dict[str, list[str]] = {}
    after: dict[str, list[str]] = {}
    for route in routes:
        for tail, head in zip(route, route[1:], strict=False):
            after.setdefault(tail, []).append(head)
            before.setdefault(head, []).append(tail)
    for sweep in range(2 * SWEEPS):
        forward = sweep % 2 == 0
        order = range(1, len(columns)) if forward else range(len(columns) - 2, -1, -1)
        for c in order:
            near = columns[c - 1] if forward else columns[c + 1]
            where = {sid: i for i, sid in enumerate(near)}
            links = before if forward else after
            current = {sid: i for i, sid in enumerate(columns[c])}

            def key(
                sid: str,
                where: dict[str, int] = where,
                links: dict[str, list[str]] = links,
                current: dict[str, int] = current,
            ) -> float:
                seen = [where[n] for n in links.get(sid, ()) if n in where]
                return sum(seen) / len(seen) if seen else float(current[sid])

            columns[c].sort(key=key)
    return columns, routes


def _text(x: float, y: float, text: str, anchor: str = "middle", size: int = FONT) -> str:
    return (
        f'<text x="{x:.1f}" y="{y:.1f}" text-anchor="{anchor}" font-size="{size}">'
        f"{html.escape(text)}</text>"
    )


def legend_entries(shapes: list[Shape]) -> list[tuple[str, str, bool]]:
    """(fill, words, border) of each role the shapes show, in ROLES' order, then the blocked
    border where a shape has it."""
    shown = {shape.role for shape in shapes}
    entries = [(fill, words, False) for role, (fill, words) in ROLES.items() if role in shown]
    if any(shape.blocked for shape in shapes):
        entries.append(("white", BLOCKED_TEXT, True))
    return entries


def builtin_svg(shapes: list[Shape], arrows: list[Arrow], title: str, note: str) -> str:
    """An SVG document of the shapes in columns: each shape one column right of every shape
    with an arrow into it, so arrows all point right, as in dot's left-to-right layout.

    No arrow crosses a shape: it leaves its tail level with the tail's middle to the edge of
    the tail's column, crosses the gaps between columns (where nothing is drawn) in straight
    lines, and goes through each column between in a lane of its own."""
    columns, routes = _columns(shapes, arrows)
    placed = {shape.id: _measure(shape) for shape in shapes}
    for column in columns:
        for sid in column:
            if sid not in placed:
                placed[sid] = _Placed(None, 0.0, LANE)
    heights = [sum(placed[s].height for s in col) + GAP_Y * (len(col) - 1) for col in columns]
    total_height = max(heights, default=0)
    column_of = {sid: c for c, col in enumerate(columns) for sid in col}
    # Each gap as wide as the labels over it: an arrow's label is over the last gap it crosses.
    gaps = [float(GAP_X)] * len(columns)
    for arrow in arrows:
        if arrow.label and column_of[arrow.head] > 0:
            k = column_of[arrow.head] - 1
            gaps[k] = max(gaps[k], len(arrow.label) * 0.62 * LABEL_FONT + 12)
    bounds = []  # each column's left and right
    x = float(PAD)
    for col, height, gap in zip(columns, heights, gaps, strict=True):
        width = max(placed[s].width for s in col)
        y = PAD + (total_height - height) / 2
        for sid in col:
            p = placed[sid]
            p.x, p.y = x + (width - p.width) / 2, y
            y += p.height + GAP_Y
        bounds.append((x, x + width))
        x += width + gap
    note_height = FONT + 12 if note else 0
    legend = legend_entries(shapes)
    legend_width = sum(len(words) * CHAR + 40 for _, words, _ in legend)
    legend_height = FONT + 16 if legend else 0
    drawn_width = x - gaps[-1] + PAD if gaps else 2 * PAD
    width = max(drawn_width, len(note) * CHAR + 2 * PAD, legend_width + 2 * PAD)
    height = total_height + 2 * PAD + note_height + legend_height
    out = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width:.0f}" height="{height:.0f}" '
        f'viewBox="0 0 {width:.0f} {height:.0f}" font-family="DejaVu Sans Mono, monospace">',
        '<defs><marker id="arrowhead" viewBox="0 0 10 10" refX="10" refY="5" '
        'markerWidth="8" markerHeight="8" orient="auto">'
        '<path d="M0,0 L10,5 L0,10 z" fill="black"/></marker></defs>',
        f'<rect width="{width:.0f}" height="{height:.0f}" fill="white"/>',
        f"<title>{html.escape(title)}</title>",
    ]
    for k, (arrow, route) in enumerate(zip(arrows, routes, strict=True)):
        points = _route_points(
            [placed[sid] for sid in route], [column_of[s] for s in route], bounds
        )
        out.append(
            f'<g id="edge{k}" class="edge"><title>{html.escape(arrow.tail)}-&gt;'
            f"{html.escape(arrow.head)}</title>"
        )
        path = " L".join(f"{px:.1f},{py:.1f}" for px, py in points)
        out.append(f'<path d="M{path}" fill="none" stroke="black" marker-end="url(#arrowhead)"/>')
        if arrow.label:
            # Over the middle of the last gap crossed, where only this arrow's head is near.
            (x1, y1), (x2, y2) = points[-3:-1] if len(points) >= 4 else points[-2:]
            out.append(_text((x1 + x2) / 2, (y1 + y2) / 2 - 4, arrow.label, size=LABEL_FONT))
        out.append("</g>")
    for p in placed.values():
        if p.shape is not None:
            out.append(_shape_svg(p))
    if legend:
        out.append('<g class="legend">')
        x, y = float(PAD), total_height + 2 * PAD
        for fill, words, border in legend:
            stroke = f'stroke="{BLOCKED_COLOUR}" stroke-width="2.5"' if border else 'stroke="black"'
            out.append(
                f'<rect x="{x:.1f}" y="{y:.1f}" width="16" height="{FONT + 4}" '
                f'fill="{fill}" {stroke}/>'
            )
            out.append(_text(x + 22, y + FONT, words, anchor="start"))
            x += len(words) * CHAR + 40
        out.append("</g>")
    if note:
        out.append(_text(PAD, height - PAD, note, anchor="start"))
    out.append("</svg>")
    return "\n".join(out) + "\n"


def _route_points(
    route: list[_Placed], columns: list[int], bounds: list[tuple[float, float]]
) -> list[tuple[float, float]]:
    """The corners of an arrow through `route` (tail, lanes, head): level with each one's
    middle while inside its column, straight across the gaps between."""
    tail, head = route[0], route[-1]
    if columns[-1] <= columns[0]:  # only a cycle, which no drawn graph has, goes back
        return [(tail.x + tail.width, tail.y + tail.height / 2), (head.x, head.y + head.height / 2)]
    points = [(tail.x + tail.width, tail.y + tail.height / 2)]
    points.append((bounds[columns[0]][1], points[0][1]))
    for lane, c in zip(route[1:-1], columns[1:-1], strict=True):
        middle = lane.y + lane.height / 2
        points += [(bounds[c][0], middle), (bounds[c][1], middle)]
    middle = head.y + head.height / 2
    points += [(bounds[columns[-1]][0], middle), (head.x, middle)]
    return points


def _shape_svg(p: _Placed) -> str:
    shape = p.shape
    assert shape is not None, "lanes are not drawn"
    fill = ROLES[shape.role][0] if shape.role else "white"
    colour = BLOCKED_COLOUR if shape.blocked else "black"
    width = 2.5 if shape.blocked else 2 if shape.bold else 0
    stroke = f' stroke="{colour}"' + (f' stroke-width="{width:g}"' if width else "")
    parts = [f'<g id="{html.escape(shape.id)}" class="node"><title>{html.escape(shape.id)}</title>']
    middle = p.y + p.height / 2 + FONT * 0.35
    if shape.kind == "op":
        parts.append(
            f'<ellipse cx="{p.x + p.width / 2:.1f}" cy="{p.y + p.height / 2:.1f}" '
            f'rx="{p.width / 2:.1f}" ry="{p.height / 2:.1f}" fill="{fill}"{stroke}/>'
        )
        parts.append(_text(p.x + p.width / 2, middle, shape.texts[0]))
    else:
        parts.append(
            f'<rect x="{p.x:.1f}" y="{p.y:.1f}" width="{p.width:.1f}" height="{p.height:.1f}" '
            f'rx="{0 if shape.kind == "record" else 6}" fill="{fill}"{stroke}/>'
        )
        line = FONT + 4
        for k, text in enumerate(shape.texts):
            top = p.y + 6 + k * line
            if shape.kind == "record":
                if k:  # a record's cells are ruled apart
                    parts.append(
                        f'<line x1="{p.x:.1f}" y1="{top - 2:.1f}" x2="{p.x + p.width:.1f}" '
                        f'y2="{top - 2:.1f}" stroke="black"/>'
                    )
                parts.append(_text(p.x + p.width / 2, top + line - 4, text))
            else:
                parts.append(_text(p.x + 8, top + line - 4, text, "start"))
    parts.append("</g>")
    return "\n".join(parts)
