"""The built-in layout of mv.draw's pictures, for machines without Graphviz's dot: shapes in
columns by their longest path from a source, stacked in each column, straight arrows between.
Plainer than dot's (arrows may cross), but every shape and text is placed where it can be read.
"""

from __future__ import annotations

import html
from dataclasses import dataclass, field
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
CHAR = 0.62 * FONT  # a monospace advance, so widths follow from the number of characters
GAP_X, GAP_Y, PAD = 48, 16, 12


@dataclass
class _Placed:
    shape: Shape
    width: float
    height: float
    x: float = 0.0
    y: float = 0.0
    cells: list[float] = field(default_factory=list)


def _measure(shape: Shape) -> _Placed:
    if shape.kind == "record":
        cells = [len(t) * CHAR + 16 for t in shape.texts]
        return _Placed(shape, sum(cells), FONT + 16, cells=cells)
    if shape.kind == "op":
        return _Placed(shape, max(32.0, len(shape.texts[0]) * CHAR + 20), FONT + 16)
    width = max(len(t) for t in shape.texts) * CHAR + 16
    return _Placed(shape, width, len(shape.texts) * (FONT + 4) + 12)


def _columns(shapes: list[Shape], arrows: list[Arrow]) -> list[list[str]]:
    rank = {shape.id: 0 for shape in shapes}
    incoming: dict[str, list[str]] = {shape.id: [] for shape in shapes}
    for arrow in arrows:
        incoming[arrow.head].append(arrow.tail)
    # Longest path from the sources, by repeated relaxation in topological order (Kahn).
    waiting = {sid: len(tails) for sid, tails in incoming.items()}
    outgoing: dict[str, list[str]] = {sid: [] for sid in rank}
    for arrow in arrows:
        outgoing[arrow.tail].append(arrow.head)
    ready = [sid for sid, n in waiting.items() if n == 0]
    while ready:
        sid = ready.pop()
        for head in outgoing[sid]:
            rank[head] = max(rank[head], rank[sid] + 1)
            waiting[head] -= 1
            if waiting[head] == 0:
                ready.append(head)
    columns: list[list[str]] = [[] for _ in range(max(rank.values(), default=-1) + 1)]
    for shape in shapes:
        columns[rank[shape.id]].append(shape.id)
    return columns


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
    with an arrow into it, so arrows all point right, as in dot's left-to-right layout."""
    placed = {shape.id: _measure(shape) for shape in shapes}
    columns = _columns(shapes, arrows)
    heights = [sum(placed[s].height for s in col) + GAP_Y * (len(col) - 1) for col in columns]
    total_height = max(heights, default=0)
    x = float(PAD)
    for col, height in zip(columns, heights, strict=True):
        width = max(placed[s].width for s in col)
        y = PAD + (total_height - height) / 2
        for sid in col:
            p = placed[sid]
            p.x, p.y = x + (width - p.width) / 2, y
            y += p.height + GAP_Y
        x += width + GAP_X + (24 if any(a.label for a in arrows) else 0)
    note_height = FONT + 12 if note else 0
    legend = legend_entries(shapes)
    legend_width = sum(len(words) * CHAR + 40 for _, words, _ in legend)
    legend_height = FONT + 16 if legend else 0
    width = max(x - GAP_X + PAD, len(note) * CHAR + 2 * PAD, legend_width + 2 * PAD)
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
    for k, arrow in enumerate(arrows):
        tail, head = placed[arrow.tail], placed[arrow.head]
        x1, y1 = tail.x + tail.width, tail.y + tail.height / 2
        x2, y2 = head.x, head.y + head.height / 2
        out.append(
            f'<g id="edge{k}" class="edge"><title>{html.escape(arrow.tail)}-&gt;'
            f"{html.escape(arrow.head)}</title>"
        )
        out.append(
            f'<line x1="{x1:.1f}" y1="{y1:.1f}" x2="{x2:.1f}" y2="{y2:.1f}" '
            'stroke="black" marker-end="url(#arrowhead)"/>'
        )
        if arrow.label:
            out.append(_text((x1 + x2) / 2, (y1 + y2) / 2 - 4, arrow.label, size=FONT - 2))
        out.append("</g>")
    for p in placed.values():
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


def _shape_svg(p: _Placed) -> str:
    shape = p.shape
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
        if shape.kind == "record":
            x = p.x
            for k, (text, cell) in enumerate(zip(shape.texts, p.cells, strict=True)):
                if k:
                    parts.append(
                        f'<line x1="{x:.1f}" y1="{p.y:.1f}" x2="{x:.1f}" '
                        f'y2="{p.y + p.height:.1f}" stroke="black"/>'
                    )
                parts.append(_text(x + cell / 2, middle, text))
                x += cell
        else:
            for k, text in enumerate(shape.texts):
                parts.append(_text(p.x + 8, p.y + 6 + (k + 1) * (FONT + 4) - 4, text, "start"))
    parts.append("</g>")
    return "\n".join(parts)
