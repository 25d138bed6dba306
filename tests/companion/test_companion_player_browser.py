"""mv.animate_backward's player as a person uses it: headless Chromium opens a page from a file
(no server, nothing listening) holding three players as a notebook shows them: the neuron's pass,
the side consumer's blocked pass, and a copy of the neuron's with its script stripped, as an
untrusted notebook or a code-hosting page shows it. A script in the page moves each slider to
every step, measures what the browser shows, and writes it into the page for --dump-dom."""

import json
import re

import morvane as mv
import pytest
from graphs import side_consumer
from morvane.notebook import _number
from tools import need_program, open_in_chromium

MEASURE = """
<pre id="result"></pre>
<script>
function seen(player) {
  const pid = player.id, texts = [], marks = {};
  for (const text of player.querySelectorAll("svg text, .mv-caption, .mv-count, button, b")) {
    if (text.closest(".mv-controls") && !text.getClientRects().length) continue;  // hidden
    const box = text.getBoundingClientRect(), style = getComputedStyle(text);
    const group = text.closest("g.node, g.edge");
    texts.push({
      group: group ? group.id.slice(pid.length + 1) : null,
      text: text.textContent,
      left: box.left, top: box.top, right: box.right, bottom: box.bottom,
      shown: style.visibility === "visible" && box.width > 0 && Number(style.opacity) > 0
        && style.fill !== "none" && style.color !== "rgb(255, 255, 255)",
    });
  }
  for (const name of ["mv-now", "mv-edge", "mv-got", "mv-stuck"])
    marks[name] = [...player.querySelectorAll("." + name)].map(
      (e) => (e.closest("g") || e).id.slice(pid.length + 1));
  const drawing = player.querySelector(".mv-drawing").getBoundingClientRect();
  const now = player.querySelector("g.mv-now");
  const nowBox = now ? now.getBoundingClientRect() : null;
  const inView = !now || (nowBox.left >= drawing.left - 1 && nowBox.right <= drawing.right + 1);
  const controls = getComputedStyle(player.querySelector(".mv-controls")).display;
  return {texts, marks, inView, controls};
}
window.addEventListener("load", () => {
  const players = [...document.querySelectorAll(".morvane-player")].map((player) => {
    const slider = player.querySelector(".mv-slider"), frames = [];
    for (let k = 0; k <= Number(slider.max); k++) {
      slider.value = k;
      slider.dispatchEvent(new Event("input"));
      frames.push(seen(player));
    }
    return frames;
  });
  const first = document.querySelector(".morvane-player");
  // The second player, moved last, left the first at its last step.
  const firstAfter = seen(first);
  const slider = first.querySelector(".mv-slider");
  slider.value = 1;  // and back: the frame is the step's, not the last one's changes undone
  slider.dispatchEvent(new Event("input"));
  document.getElementById("result").textContent = JSON.stringify({
    players, width: innerWidth, height: innerHeight, firstAfter, firstBack: seen(first),
  });
});
</script>
"""


def neuron():
    x1, x2 = mv.Var(2.0), mv.Var(0.0)
    w1, w2 = mv.Var(-3.0), mv.Var(1.0)
    b = mv.Var(6.8813735870195432)
    o = (x1 * w1 + x2 * w2 + b).tanh()
    return o, {"x1": x1, "x2": x2, "w1": w1, "w2": w2, "b": b, "o": o}


def grad_texts(frame):
    """Node group -> the gradient it shows (the last text of its box)."""
    out = {}
    for t in frame["texts"]:
        if (t["group"] or "").startswith("node"):
            out[t["group"]] = t["text"]
    return out


def check_readable(frame, width, height):
    texts = [t for t in frame["texts"] if t["text"].strip()]
    for t in texts:
        assert t["shown"], t
        assert t["right"] > t["left"] and t["bottom"] > t["top"], t
        assert 0 <= t["left"] and t["right"] <= width, t
        assert 0 <= t["top"] and t["bottom"] <= height, t
    for a, first in enumerate(texts):
        for second in texts[a + 1 :]:
            overlap_x = min(first["right"], second["right"]) - max(first["left"], second["left"])
            overlap_y = min(first["bottom"], second["bottom"]) - max(first["top"], second["top"])
            assert overlap_x <= 0.5 or overlap_y <= 0.5, (first, second)


@pytest.fixture(scope="module")
def chromium():
    return need_program("chromium", "chromium")


@pytest.mark.parametrize("layout, width", [("dot", 2400), ("builtin", 2400), ("builtin", 700)])
def test_the_slider_plays_the_pass_readably(chromium, tmp_path, layout, width):
    if layout == "dot":
        need_program("dot", "graphviz")
    o, names = neuron()
    loss, side_names = side_consumer()
    players = [
        mv.animate_backward(o, names=names, layout=layout),
        mv.animate_backward(loss, mode="Var.backward", names=side_names, layout=layout),
        mv.animate_backward(o, names=names, layout=layout),
    ]
    untrusted = re.sub(r"<script>.*?</script>", "", players[2]._repr_html_(), flags=re.S)
    body = "\n".join([players[0]._repr_html_(), players[1]._repr_html_(), untrusted])
    seen = open_in_chromium(chromium, tmp_path, body + MEASURE, width, 3000)
    first, second, stripped = seen["players"]

    for player, frames in zip(players, (first, second), strict=False):
        steps = player.steps
        assert len(frames) == len(steps) + 1
        for k, frame in enumerate(frames):
            assert frame["controls"] == "block"
            expected = {
                f"node{i}": f"grad {_number(g)}" for i, g in enumerate(steps.grads_after(k))
            }
            assert grad_texts(frame) == expected, k
            now = [] if k == 0 else [f"node{steps[k - 1].node}", f"op{steps[k - 1].node}"]
            assert sorted(frame["marks"]["mv-now"]) == sorted(now)
            if k:
                assert frame["texts"] != frames[k - 1]["texts"]  # the slider changed the frame
            if width < 1000:
                assert frame["inView"], k  # the column follows the node expanded
            else:
                check_readable(frame, seen["width"], seen["height"])
    # The first player's last frame is the real pass's result; the second one's shows what
    # never expanded; moving the second left the first alone.
    mv.backward(o)
    real = {f"node{i}": f"grad {_number(n.grad)}" for i, n in enumerate(mv.graph(o).nodes)}
    assert grad_texts(first[-1]) == real and grad_texts(seen["firstAfter"]) == real
    assert grad_texts(seen["firstBack"]) == grad_texts(first[1]) != real
    stuck = players[1].steps.never_expanded
    assert sorted(second[-1]["marks"]["mv-stuck"]) == sorted(f"node{i}" for i in stuck)
    assert len(stuck) == 2
    # Without its script: no controls, the gradients after the pass, still readable.
    assert stripped[-1]["controls"] == "none"
    assert {k: v.strip("\u00a0") for k, v in grad_texts(stripped[-1]).items()} == real
    if width >= 1000:
        check_readable(stripped[-1], seen["width"], seen["height"])


def test_the_saved_page_stands_alone(tmp_path):
    o, names = neuron()
    names["</script><b>x2"] = names.pop("x2")  # a name that would end the script, if not escaped
    page = mv.animate_backward(o, names=names).save(tmp_path / "pass.html").read_text()
    assert page.startswith("<!DOCTYPE html>") and '<meta charset="utf-8">' in page
    # Nothing fetched: namespaces name, they are not loaded.
    fetched = re.sub(r'xmlns(:\w+)?="[^"]*"', "", page)
    assert not re.search(r"(src|href)=\"(?!#)|https?:|@import|fetch\(|XMLHttpRequest", fetched)
    assert page.count("</script>") == 1
    frames = json.loads(re.search(r"const frames = (.*);\n", page)[1])
    assert len(frames) == len(mv.backward_steps(o)) + 1
    assert any("</script><b>x2 +=" in frame["caption"] for frame in frames)
    with pytest.raises(ValueError, match="html"):
        mv.animate_backward(o).save(tmp_path / "pass.svg")
