"""A backward pass played step by step over the graph's drawing, as one self-contained HTML page.

    p = mv.animate_backward(o, names=locals())   # a notebook shows the player
    p.save("backward.html")                      # ...or any browser, from the file

The page holds the drawing of `mv.draw` once, laid out with room for every gradient it will show,
and per step what changes: the node expanded and its edges (highlighted), each gradient as it is
after that step, and a line saying what was added where. A slider, step buttons and play/pause
move through the steps; the script is inline and fetches nothing. Where scripts do not run (a
notebook opened untrusted, a code-hosting page) the drawing shows the gradients after the pass.
"""

from __future__ import annotations

import hashlib
import html
import itertools
import json
import re
from collections.abc import Mapping
from dataclasses import replace
from pathlib import Path
from typing import Any

from _morvane import NeuralNetwork, Var

from morvane.backward_steps import BackwardSteps, Mode, backward_steps
from morvane.draw import Drawing, Layout, draw
from morvane.notebook import _number

PAD = "\u00a0"  # a space that no layout trims, to keep room for the widest gradient
HIGHLIGHT = "#e65100"
_players = itertools.count()


class BackwardPlayer:
    """The player of a backward pass: `html()` the page's body, `save(path)` a whole page, and a
    notebook shows it. `steps` are the steps it plays (`mv.backward_steps`)."""

    def __init__(self, steps: BackwardSteps, drawing: Drawing, layout: Layout = "auto"):
        self.steps = steps
        self.drawing = drawing
        self.layout = layout

    def html(self) -> str:
        frames = _frames(self.steps, self.drawing)
        finals = frames[-1]["text"]
        shapes = []
        for shape in self.drawing.shapes:
            if shape.kind == "record" and shape.id in finals:
                # The last gradient, centred in the room the widest one needs.
                widest = max(len(f["grads"].get(shape.id, "")) for f in frames)
                shown = finals[shape.id].center(widest + 2, PAD)
                shape = replace(shape, texts=(*shape.texts[:-1], shown))
            shapes.append(shape)
        laid_out = Drawing(shapes, self.drawing.arrows, self.drawing.title, self.drawing.note)
        svg = laid_out.svg(self.layout)
        svg = svg[svg.index("<svg") :]
        data = json.dumps([{k: v for k, v in f.items() if k != "text"} for f in frames])
        key = hashlib.sha1((svg + data).encode()).hexdigest()[:8]
        pid = f"mv-player-{next(_players)}-{key}"
        svg = re.sub(r'\bid="([^"]*)"', lambda m: f'id="{pid}-{m[1]}"', svg)
        svg = re.sub(r"url\(#([^)]*)\)", lambda m: f"url(#{pid}-{m[1]})", svg)
        svg = _shrinkable(svg)
        last = len(frames) - 1
        return _PAGE.format(
            pid=pid,
            last=last,
            colour=HIGHLIGHT,
            title=html.escape(f"backward pass as {self.steps.mode} runs it"),
            caption=html.escape(frames[-1]["caption"]),
            svg=svg,
            data=data.replace("<", "\\u003c"),
            script=_SCRIPT,
        )

    def save(self, path: str | Path) -> Path:
        """Writes the player as a standalone .html page."""
        path = Path(path)
        if path.suffix.lower() not in (".html", ".htm"):
            raise ValueError(f"save() writes an .html page, not {path.name!r}")
        path.write_text(
            '<!DOCTYPE html>\n<html><head><meta charset="utf-8">'
            f"<title>{html.escape(self.drawing.title)}</title></head>\n"
            f'<body style="margin: 8px">\n{self.html()}\n</body></html>\n',
            encoding="utf-8",
        )
        return path

    def _repr_html_(self) -> str:
        return self.html()

    def __repr__(self) -> str:
        return f"<BackwardPlayer: {len(self.steps)} steps; .html(), .save(path)>"


def _shrinkable(svg: str) -> str:
    """The SVG shrunk to the width of its column, down to 4/5 of its size (its texts stay
    readable); wider than that, the column scrolls and follows the node being expanded."""
    found = re.match(r'<svg[^>]*?\swidth="([\d.]+)(pt|px)?"', svg)
    if not found:
        return svg
    pixels = float(found[1]) * (4 / 3 if found[2] == "pt" else 1)
    style = f'style="max-width: 100%; min-width: {0.8 * pixels:.0f}px; height: auto" '
    return "<svg " + style + svg[len("<svg ") :]


def animate_backward(
    output: Var,
    grad: float = 1.0,
    mode: Mode = "mv.backward",
    names: Mapping[str, object] | None = None,
    network: NeuralNetwork | None = None,
    local_grads: bool = False,
    max_nodes: int = 300,
    layout: Layout = "auto",
) -> BackwardPlayer:
    """A player of the backward pass from `output` (`mv.backward_steps`, which changes nothing)
    over its drawing (`mv.draw`): one frame before the pass, then one per node expanded.

    `mode`, `grad`, `names` and `network` are those of `mv.backward_steps`; `local_grads` and
    `layout` those of `mv.draw`. ValueError where the graph has more than `max_nodes` nodes.
    """
    steps = backward_steps(output, grad, mode, names, network, max_nodes)
    drawing = draw(output, max_nodes, local_grads, names, network)
    return BackwardPlayer(steps, drawing, layout)


def _frames(steps: BackwardSteps, drawing: Drawing) -> list[dict[str, Any]]:
    """Per frame: the node expanded (-1 for none), the ids of the edges it passes along, the
    gradient texts that changed (all of them in the first frame), the nodes they changed in, the
    line that says what happened, and (`text`) every gradient text as the frame shows it."""
    arrows = {(a.tail, a.head): k for k, a in enumerate(drawing.arrows)}
    texts = {f"node{i}": f"grad {_number(g)}" for i, g in enumerate(steps.start_grads)}
    start = steps.label(0)
    frames = [
        {
            "node": -1,
            "edges": [],
            "grads": dict(texts),
            "got": [],
            "stuck": [],
            "text": dict(texts),
            "caption": f"Before the pass: {start} holds the seed, grad "
            f"{_number(steps.start_grads[0])}; the other gradients are as they were.",
        }
    ]
    for step in steps:
        i = step.node
        edges = [f"edge{arrows[(f'op{i}', f'node{i}')]}"]
        changed = {}
        for c in step.contributions:
            edges.append(f"edge{arrows[(f'node{c.parent}', f'op{i}')]}")
            changed[f"node{c.parent}"] = f"grad {_number(c.grad)}"
        texts.update(changed)
        caption = f"Step {step.number} of {len(steps)}: " + steps.describe(step).split(": ", 1)[1]
        if step.number == len(steps) and steps.never_expanded:
            stuck = ", ".join(steps.label(k) for k in steps.never_expanded)
            caption += f". Never expanded (each still waits for a consumer): {stuck}."
        frames.append(
            {
                "node": i,
                "edges": sorted(set(edges)),
                "grads": changed,
                "got": sorted(changed),
                "stuck": [f"node{k}" for k in steps.never_expanded]
                if step.number == len(steps)
                else [],
                "text": dict(texts),
                "caption": caption,
            }
        )
    return frames


_PAGE = """<div id="{pid}" class="morvane-player" style="font-family: sans-serif; font-size: 13px">
<style>
#{pid} .mv-now polygon, #{pid} .mv-now ellipse, #{pid} .mv-now rect {{
  stroke: {colour}; stroke-width: 4px; }}
#{pid} .mv-edge path, #{pid} .mv-edge line {{ stroke: {colour}; stroke-width: 2.5px; }}
#{pid} .mv-edge polygon {{ stroke: {colour}; fill: {colour}; }}
#{pid} text.mv-got {{ fill: {colour}; }}
#{pid} .mv-stuck polygon, #{pid} .mv-stuck rect {{ stroke-dasharray: 6 3; }}
#{pid} .mv-controls {{ display: none; margin: 4px 0; }}
#{pid} .mv-controls button {{ min-width: 2.5em; }}
#{pid} .mv-caption {{ margin: 4px 0; max-width: 60em; min-height: 2.6em; }}
</style>
<div><b>{title}</b>; in orange: the node expanded, its edges and the gradients it adds
to. <span class="mv-nojs">(the gradients after the pass; run the cell in a trusted
notebook, or open the saved page, to play it)</span></div>
<div class="mv-controls">
<button class="mv-first" title="before the pass">|&lt;</button>
<button class="mv-prev" title="one step back">&lt;</button>
<button class="mv-play" title="play or pause">play</button>
<button class="mv-next" title="one step on">&gt;</button>
<input class="mv-slider" type="range" min="0" max="{last}" value="{last}" step="1"
 style="width: 16em; vertical-align: middle" aria-label="step">
<span class="mv-count">step {last} of {last}</span>
</div>
<div class="mv-caption">{caption}</div>
<div class="mv-drawing" style="overflow: auto; max-width: 100%">
{svg}</div>
<script>
(function () {{
const frames = {data};
const root = document.getElementById("{pid}");
{script}
}})();
</script>
</div>"""

_SCRIPT = """\
const pid = root.id, last = frames.length - 1;
const find = (id) => document.getElementById(pid + "-" + id);
const gradText = (id) => {
  const group = find(id);
  const all = group ? group.querySelectorAll("text") : [];
  return all.length ? all[all.length - 1] : null;
};
const slider = root.querySelector(".mv-slider"), play = root.querySelector(".mv-play");
const drawing = root.querySelector(".mv-drawing");
let marked = [], timer = null;
function show(k) {
  const grads = {};
  for (let f = 0; f <= k; f++) Object.assign(grads, frames[f].grads);
  for (const [id, text] of Object.entries(grads)) {
    const t = gradText(id);
    if (t) t.textContent = text;
  }
  for (const [element, name] of marked) element.classList.remove(name);
  marked = [];
  const mark = (element, name) => {
    if (element) { element.classList.add(name); marked.push([element, name]); }
  };
  const frame = frames[k];
  for (const id of frame.node >= 0 ? ["node", "op"] : []) mark(find(id + frame.node), "mv-now");
  for (const id of frame.edges) mark(find(id), "mv-edge");
  for (const id of frame.got) mark(gradText(id), "mv-got");
  for (const id of frame.stuck) mark(find(id), "mv-stuck");
  const now = find("node" + frame.node);
  if (now) {  // the drawing's column scrolls to the node expanded, where it is wider than that
    const box = now.getBoundingClientRect(), view = drawing.getBoundingClientRect();
    if (box.left < view.left || box.right > view.right)
      drawing.scrollLeft += box.left - view.left - (view.width - box.width) / 2;
  }
  slider.value = k;
  root.querySelector(".mv-count").textContent = "step " + k + " of " + last;
  root.querySelector(".mv-caption").textContent = frame.caption;
}
function pause() { clearInterval(timer); timer = null; play.textContent = "play"; }
function step(by) { pause(); show(Math.max(0, Math.min(last, Number(slider.value) + by))); }
play.addEventListener("click", () => {
  if (timer) { pause(); return; }
  if (Number(slider.value) >= last) show(0);
  play.textContent = "pause";
  timer = setInterval(() => {
    const k = Number(slider.value) + 1;
    if (k > last) pause(); else show(k);
  }, 1000);
});
slider.addEventListener("input", () => { pause(); show(Number(slider.value)); });
root.querySelector(".mv-first").addEventListener("click", () => { pause(); show(0); });
root.querySelector(".mv-prev").addEventListener("click", () => step(-1));
root.querySelector(".mv-next").addEventListener("click", () => step(1));
root.querySelector(".mv-controls").style.display = "block";
root.querySelector(".mv-nojs").style.display = "none";
show(0);"""
