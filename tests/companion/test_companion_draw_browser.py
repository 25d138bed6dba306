"""mv.draw's pictures as a person sees them: headless Chromium opens a page from a file (no
server, nothing listening) holding the notebook form of a drawing and its saved .svg file as an
image. A script in the page measures every text where the browser laid it out and writes what
it found into the page, which --dump-dom prints. Each node of the graph must be readable there:
its text drawn, of non-zero size, inside the window, on no other text."""

import html
import json
import os
import re
import subprocess

import morvane as mv
import pytest
from morvane.notebook import _number
from tools import need_program, without_network

WIDTH, HEIGHT = 2400, 1600

MEASURE = """
<pre id="result"></pre>
<script>
window.addEventListener("load", () => {
  const texts = [];
  for (const text of document.querySelectorAll("svg text")) {
    const box = text.getBoundingClientRect();
    const style = getComputedStyle(text);
    const group = text.closest("g.node, g.edge");
    texts.push({
      group: group ? group.id : null,
      text: text.textContent,
      left: box.left, top: box.top, right: box.right, bottom: box.bottom,
      shown: style.visibility === "visible" && style.display !== "none"
        && Number(style.opacity) > 0 && style.fill !== "none"
        && style.fill !== "rgb(255, 255, 255)",
    });
  }
  const image = document.getElementById("saved");
  document.getElementById("result").textContent = JSON.stringify({
    texts, width: innerWidth, height: innerHeight,
    image: [image.complete, image.naturalWidth, image.naturalHeight],
  });
});
</script>
"""


@pytest.fixture(scope="module")
def chromium():
    return need_program("chromium", "chromium")


def neuron():
    x1, x2 = mv.Var(2.0), mv.Var(0.0)
    w1, w2 = mv.Var(-3.0), mv.Var(1.0)
    b = mv.Var(6.8813735870195432)
    o = (x1 * w1 + x2 * w2 + b).tanh()
    mv.backward(o)
    return o, {"x1": x1, "x2": x2, "w1": w1, "w2": w2, "b": b, "o": o}


def seen_by_chromium(chromium, tmp_path, drawing, layout):
    drawing.save(tmp_path / "drawing.svg", layout)
    page = tmp_path / "page.html"
    page.write_text(
        '<!DOCTYPE html>\n<html><head><meta charset="utf-8"></head><body style="margin: 0">\n'
        + drawing.html(layout)
        + '\n<img id="saved" src="drawing.svg">\n'
        + MEASURE
        + "</body></html>\n"
    )
    # Under scripts/sanitize.sh the sanitizer runtimes are preloaded into every child; Chromium
    # hangs with them, and the browser is not what that pass checks.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    # In a network namespace of its own: the page is a file, and nothing the browser might try on
    # its own (updates, lookups) reaches beyond loopback.
    result = subprocess.run(
        without_network(
            [
                chromium,
                "--headless",
                "--no-sandbox",
                "--disable-gpu",
                "--disable-dev-shm-usage",
                "--no-first-run",
                f"--user-data-dir={tmp_path / 'profile'}",
                f"--window-size={WIDTH},{HEIGHT}",
                "--virtual-time-budget=5000",
                "--dump-dom",
                page.as_uri(),
            ]
        ),
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    found = re.search(r'<pre id="result">(.*?)</pre>', result.stdout, re.S)
    assert found and found[1], f"no result in the page:\n{result.stdout[-2000:]}{result.stderr}"
    return json.loads(html.unescape(found[1]))


@pytest.mark.parametrize("layout", ["dot", "builtin"])
def test_every_node_is_readable_in_the_browser(chromium, tmp_path, layout):
    if layout == "dot":
        need_program("dot", "graphviz")
    o, names = neuron()
    drawing = mv.draw(o, local_grads=True, names=names)
    seen = seen_by_chromium(chromium, tmp_path, drawing, layout)
    assert seen["width"] == WIDTH and seen["height"] <= HEIGHT

    texts = seen["texts"]
    for t in texts:
        assert t["shown"], t
        assert t["right"] > t["left"] and t["bottom"] > t["top"], t
        assert 0 <= t["left"] and t["right"] <= seen["width"], t
        assert 0 <= t["top"] and t["bottom"] <= seen["height"], t
    for a, first in enumerate(texts):  # laid out: no text drawn over another
        for second in texts[a + 1 :]:
            overlap_x = min(first["right"], second["right"]) - max(first["left"], second["left"])
            overlap_y = min(first["bottom"], second["bottom"]) - max(first["top"], second["top"])
            assert overlap_x <= 0.5 or overlap_y <= 0.5, (first, second)

    by_group = {}
    for t in texts:
        by_group.setdefault(t["group"], []).append(t["text"])
    assert by_group[None] == ["start (the loss)", "input"]  # the legend, readable too
    g = mv.graph(o, names=names)
    assert sorted(g.names.values()) == sorted(names)
    for i, node in enumerate(g.nodes):
        name = [g.names[i]] if i in g.names else []
        values = [f"data {_number(node.value)}", f"grad {_number(node.grad)}"]
        assert by_group[f"node{i}"] == name + values
        if node.op != "leaf":
            assert by_group[f"op{i}"] == [{"add": "+", "multiply": "*", "tanh": "tanh"}[node.op]]
    edge_labels = sorted(
        text for t in texts if (t["group"] or "").startswith("edge") for text in [t["text"]]
    )
    assert edge_labels == sorted(_number(edge.local_grad) for edge in g.edges)

    complete, width, height = seen["image"]
    assert complete and width > 100 and height > 50, "the saved .svg file did not load as an image"
