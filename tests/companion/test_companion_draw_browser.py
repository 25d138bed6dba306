"""mv.draw's pictures as a person sees them: headless Chromium opens a page from a file (no
server, nothing listening) holding the notebook form of a drawing and its saved .svg file as an
image. A script in the page measures every text where the browser laid it out and writes what
it found into the page, which --dump-dom prints. Each node of the graph must be readable there:
its text drawn, inside a window as wide as a notebook's column (no scrolling), at 9 px or more
as the browser scales it, on no other text. A graph too big for that is drawn as a summary of
groups, which must be as readable."""

import morvane as mv
import pytest
from morvane.notebook import _number
from tools import need_program, open_in_chromium

WIDTH, HEIGHT = 960, 800
MIN_FONT = 9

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
      // The size as drawn: the font's, through every scaling between the text and the screen.
      size: parseFloat(style.fontSize) * text.getScreenCTM().a,
      shown: style.visibility === "visible" && style.display !== "none"
        && Number(style.opacity) > 0 && style.fill !== "none"
        && style.fill !== "rgb(255, 255, 255)",
    });
  }
  const image = document.getElementById("saved");
  document.getElementById("result").textContent = JSON.stringify({
    texts, width: innerWidth, height: innerHeight,
    page: [
      document.documentElement.scrollWidth,
      document.querySelector("svg").getBoundingClientRect().bottom,
    ],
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
    body = drawing.html(layout) + '\n<img id="saved" src="drawing.svg">\n' + MEASURE
    return open_in_chromium(chromium, tmp_path, body, WIDTH, HEIGHT)


def readable_in_the_window(seen):
    """Every text shown, big enough, inside the window, over no other; and nothing to scroll."""
    texts = seen["texts"]
    assert texts
    page_width, drawing_bottom = seen["page"]
    assert page_width <= seen["width"] and drawing_bottom <= seen["height"]
    for t in texts:
        assert t["shown"], t
        assert t["size"] >= MIN_FONT - 0.01, t
        assert t["right"] > t["left"] and t["bottom"] > t["top"], t
        assert 0 <= t["left"] and t["right"] <= seen["width"], t
        assert 0 <= t["top"] and t["bottom"] <= seen["height"], t
    for a, first in enumerate(texts):  # laid out: no text drawn over another
        for second in texts[a + 1 :]:
            overlap_x = min(first["right"], second["right"]) - max(first["left"], second["left"])
            overlap_y = min(first["bottom"], second["bottom"]) - max(first["top"], second["top"])
            assert overlap_x <= 0.5 or overlap_y <= 0.5, (first, second)


@pytest.mark.parametrize("layout", ["dot", "builtin"])
def test_every_node_is_readable_in_the_browser(chromium, tmp_path, layout):
    if layout == "dot":
        need_program("dot", "graphviz")
    o, names = neuron()
    drawing = mv.draw(o, local_grads=True, names=names)
    seen = seen_by_chromium(chromium, tmp_path, drawing, layout)
    assert seen["width"] == WIDTH and seen["height"] <= HEIGHT

    texts = seen["texts"]
    readable_in_the_window(seen)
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


@pytest.mark.parametrize("layout", ["dot", "builtin"])
def test_a_summarised_network_graph_is_readable_in_the_browser(chromium, tmp_path, layout):
    if layout == "dot":
        need_program("dot", "graphviz")
    net = mv.NeuralNetwork(
        [mv.Linear(3, 8), mv.Tanh(), mv.Linear(8, 8), mv.ReLU(), mv.Linear(8, 1)]
    )
    mv.seed_weights(net, seed=4)
    x = mv.to_matrix([[0.5 * k - 1.0, 0.25 * k, 1.0 - 0.1 * k] for k in range(8)])
    loss = mv.MSELoss(mv.to_matrix([[0.1 * k] for k in range(8)]), net.forward(x))
    mv.backward(loss)
    drawing = mv.draw(loss, network=net, names={"x": x})
    seen = seen_by_chromium(chromium, tmp_path, drawing, layout)
    readable_in_the_window(seen)
    shown = {t["text"] for t in seen["texts"]}
    layers = ["Linear(3, 8)", "Tanh()", "Linear(8, 8)", "ReLU()", "Linear(8, 1)"]
    assert {"input", "loss", *(f"layer {k}: {text}" for k, text in enumerate(layers))} <= shown
    assert f"data {_number(loss.val)}" in shown
