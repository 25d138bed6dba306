"""mv.draw and mv.draw_network: the SVG each layout makes is parsed with xml.etree and what it
shows is checked against mv.graph's data and against forward passes run here."""

import html
import re
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET
from collections import Counter
from pathlib import Path

import morvane as mv
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from morvane._draw_svg import Arrow, Shape, builtin_svg
from morvane.notebook import _number
from tools import need_program

SVG = "{http://www.w3.org/2000/svg}"

# What an operation node must show, for the operations the graphs below make.
OP_LABELS = {
    ("tanh", None): "tanh",
    ("add", 1.5): "+ 1.5",
    ("add", None): "+",
    ("multiply", None): "*",
    ("pow", 2.0): "^2",
    ("subtract", None): "-",
    ("divide", None): "/",
}


@pytest.fixture(params=["dot", "builtin"])
def layout(request):
    if request.param == "dot":
        need_program("dot", "graphviz")
    return request.param


def parse(svg):
    """{group id: [texts]} for nodes, and [(tail, head, [texts])] for edges."""
    root = ET.fromstring(svg.encode())
    nodes, edges = {}, []
    for group in root.iter(f"{SVG}g"):
        texts = [t.text for t in group.iter(f"{SVG}text")]
        if group.get("class") == "node":
            nodes[group.get("id")] = texts
        elif group.get("class") == "edge":
            tail, head = group.find(f"{SVG}title").text.split("->")
            edges.append((tail, head, texts))
    return nodes, edges


def expression():
    a, b = mv.Var(2.0), mv.Var(-3.0)
    c = ((a * b + 1.5).tanh() - a**2) / b  # a feeds two operations: one node, two edges
    mv.backward(c)
    return c


def small_matrix():
    net = mv.NeuralNetwork([mv.Linear(2, 2), mv.Tanh()])
    mv.seed_weights(net, seed=1)
    return net.forward(mv.to_matrix(np.array([[0.5, -1.0]])))


@pytest.mark.parametrize("make", [expression, small_matrix])
def test_every_node_and_edge_of_the_graph_is_drawn(layout, make):
    start = make()
    g = mv.graph(start)
    nodes, edges = parse(mv.draw(start, local_grads=True).svg(layout))
    expected_edges = []
    for i, node in enumerate(g.nodes):
        assert nodes[f"node{i}"] == [f"data {_number(node.value)}", f"grad {_number(node.grad)}"]
        if node.op == "leaf":
            assert f"op{i}" not in nodes
            continue
        assert nodes[f"op{i}"] == [OP_LABELS[node.op, node.constant]]
        expected_edges.append((f"op{i}", f"node{i}", []))
    for edge in g.edges:
        expected_edges.append((f"node{edge.parent}", f"op{edge.child}", [_number(edge.local_grad)]))
    shown = Counter((tail, head, tuple(texts)) for tail, head, texts in edges)
    assert shown == Counter((tail, head, tuple(texts)) for tail, head, texts in expected_edges)
    assert len(nodes) == len(g.nodes) + sum(node.op != "leaf" for node in g.nodes)


def training_step():
    """A network, data and its loss: a graph of about 1.6 * 10^5 nodes."""
    net = mv.NeuralNetwork([mv.Linear(64, 32), mv.Tanh(), mv.Linear(32, 10)])
    mv.seed_weights(net, seed=0)
    rng = np.random.default_rng(0)
    x, y = rng.normal(size=(32, 64)), rng.normal(size=(32, 10))
    loss = mv.MSELoss(mv.to_matrix(y), net.forward(mv.to_matrix(x)))
    return net, x, y, loss


def counted(texts, pattern):
    return [int(m[1].replace(",", "")) for t in texts if (m := re.fullmatch(pattern, t))]


def test_a_training_step_is_drawn_layer_by_layer(layout):
    net, x, y, loss = training_step()
    total = mv.graph(loss, max_nodes=0).node_count
    assert total > 100_000
    nodes, edges = parse(mv.draw_network(net, x, y, mv.MSELoss).svg(layout))
    assert len(nodes) == len(net.layers) + 2  # the input, each layer, the loss
    assert len(edges) == len(nodes) - 1
    texts = [t for group in nodes.values() for t in group]
    assert sum(counted(texts, r"\+?([\d,]+) nodes")) == total
    assert {"0: Linear(64, 32)", "2: Linear(32, 10)", "MSELoss", "32 x 10"} <= set(texts)
    assert f"value {_number(loss.val)}" in texts


def test_a_big_graph_is_summarised_by_its_operations(layout):
    *_, loss = training_step()
    g = mv.graph(loss, max_nodes=1_000_000)
    assert g.complete
    drawing = mv.draw(loss)
    svg = drawing.svg(layout)
    assert drawing.fits(layout)
    nodes, _ = parse(svg)
    start = nodes.pop("node0") + nodes.pop("op0")
    assert start == [f"data {_number(loss.val)}", f"grad {_number(loss.grad)}", "/"]
    assert 1 < len(nodes) <= 9
    ops = Counter({"divide": 1})  # the start's
    for texts in nodes.values():
        size = int(texts[1].split()[0].replace(",", ""))
        counts = {
            m[1]: int(m[2].replace(",", ""))
            for t in texts
            if (m := re.fullmatch(r"(\w+) ([\d,]+)", t))
        }
        assert sum(counts.values()) == size, texts
        ops.update(counts)
    assert ops == Counter(node.op for node in g.nodes)
    assert f"{g.node_count:,} nodes" in svg and "expand=" in svg


def test_text_is_escaped_in_every_form(layout, tmp_path):
    def loss(labels, preds):
        return mv.MSELoss(labels, preds)

    loss.__name__ = 'a<b> & "c" {|} \\N'
    net = mv.NeuralNetwork([mv.Linear(2, 1)])
    drawing = mv.draw_network(net, np.ones((1, 2)), np.ones((1, 1)), loss)
    nodes, _ = parse(drawing.svg(layout))
    assert nodes["loss"][0] == loss.__name__
    html = drawing.html(layout)
    assert "a&lt;b&gt; &amp;" in html and "a<b>" not in html


def test_without_dot_the_builtin_layout_is_drawn_with_one_warning():
    # A fresh interpreter: the warning is once per process, whatever the warnings filters say.
    program = textwrap.dedent(
        """
        import sys
        if sys.argv[1] == "no-package":
            sys.modules["graphviz"] = None  # import graphviz raises ImportError
        import morvane as mv
        a = mv.Var(2.0)
        c = (a * a).tanh()
        mv.backward(c)
        first = mv.draw(c)
        assert first.svg() == first.svg("builtin")
        d = a + 1.0
        assert mv.draw(d).svg() == mv.draw(d).svg("builtin")
        mv.graph(c)._repr_svg_()
        try:
            first.svg("dot")
        except RuntimeError as error:
            print("refused:", error)
        """
    )
    for case, env in [("no-dot", {"PATH": ""}), ("no-package", {})]:
        result = subprocess.run(
            [sys.executable, "-W", "always", "-c", program, case],
            env=env,
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert result.returncode == 0, result.stderr
        warnings = [line for line in result.stderr.splitlines() if "Warning" in line]
        assert len(warnings) == 1, result.stderr
        assert "apt install graphviz" in warnings[0]
        assert "refused:" in result.stdout


def test_save_writes_svg_or_dot_source(tmp_path, layout):
    drawing = mv.draw(expression())
    svg = drawing.save(tmp_path / "c.svg", layout)
    assert ET.parse(svg).getroot().tag == f"{SVG}svg"
    source = drawing.save(tmp_path / "c.dot").read_text()
    assert source == drawing.dot
    if layout == "dot":  # the source is what dot itself reads
        rendered = subprocess.run(
            ["dot", "-Tsvg", str(tmp_path / "c.dot")], capture_output=True, text=True, check=True
        )
        assert parse(rendered.stdout) == parse(drawing.svg("dot"))
    with pytest.raises(ValueError, match="svg"):
        drawing.save(tmp_path / "c.png")
    assert "\n" not in repr(drawing) and len(repr(drawing)) < 80


def test_the_committed_neuron_picture_is_what_the_example_draws(tmp_path):
    need_program("dot", "graphviz")
    root = Path(__file__).resolve().parents[2]
    subprocess.run(
        [sys.executable, str(root / "examples" / "draw_neuron.py"), "--out", "n.svg"],
        cwd=tmp_path,
        check=True,
        capture_output=True,
    )
    committed = parse((root / "docs" / "neuron-graph.svg").read_text())
    assert committed == parse((tmp_path / "n.svg").read_text())
    assert committed[0]["node0"] == ["o", "data 0.7071", "grad 1"]  # o = tanh(0.8814) = 1/sqrt(2)


SHAPES = {f"{SVG}{tag}" for tag in ("rect", "polygon", "ellipse", "path")}


def colours(svg):
    """{node group id: (fill, stroke) of its outline} and {legend words: (fill, stroke)}: the
    legend being every text outside the nodes and edges, with the shapes drawn just before it."""
    root = ET.fromstring(svg.encode())
    nodes, legend, drawn = {}, {}, []

    def paint(element):
        fill = element.get("fill")
        return "white" if fill in (None, "none") else fill, element.get("stroke")

    def walk(element):
        for child in element:
            if child.tag == f"{SVG}g" and child.get("class") in ("node", "edge"):
                if child.get("class") == "node":
                    outline = next(e for e in child.iter() if e.tag in SHAPES)
                    nodes[child.get("id")] = paint(outline)
            elif child.tag in SHAPES:
                drawn.append(paint(child))
            elif child.tag == f"{SVG}text":
                fills = [f for f, _ in drawn if f != "white"] or ["white"]
                strokes = [s for _, s in drawn if s not in (None, "transparent")]
                legend[child.text] = (fills[-1], strokes[-1] if strokes else None)
                drawn.clear()
            else:
                walk(child)

    walk(root)
    return nodes, legend


def network_with_a_side_consumer():
    """loss = -(p * p) for p = 0.75 * 3 - 0.5 from a Linear(1, 1) layer, with p also fed to
    exp() outside the loss's graph: the module's backward() would stop at p."""
    net = mv.NeuralNetwork([mv.Linear(1, 1)])
    mv.load_state_dict(net, {"0.weight": np.array([[0.75]]), "0.bias": np.array([-0.5])})
    x = mv.to_matrix(np.array([[3.0]]))
    p = net.forward(x)[0, 0]
    side = p.exp()
    loss = -(p * p)
    return net, x, p, side, loss


def test_roles_are_filled_as_the_legend_says_and_blocking_nodes_outlined(layout):
    net, x, p, side, loss = network_with_a_side_consumer()
    g = mv.graph(loss)
    nodes, legend = colours(mv.draw(loss, names={"x": x}, network=net).svg(layout))
    blocked = "blocks backward() (consumed elsewhere)"
    assert set(legend) == {"start (the loss)", "input", "parameter", "constant", blocked}
    leaves = {0.75: "parameter", -0.5: "parameter", 3.0: "input"}
    for i, node in enumerate(g.nodes):
        if i == 0:
            role = "start (the loss)"
        elif node.op == "leaf":
            role = leaves.get(node.value, "constant")  # the -1 of the negation, and the like
        else:
            role = None
        fill, stroke = nodes[f"node{i}"]
        assert fill == (legend[role][0] if role else "white"), (i, node)
        outlined = node.op != "leaf" and node.value == p.val  # p itself
        assert (stroke == legend[blocked][1]) == outlined, (i, node)
    assert sum(node.op == "leaf" and node.value not in leaves for node in g.nodes) >= 1


def test_without_a_side_consumer_nothing_is_outlined_nor_in_the_legend(layout):
    a = mv.Var(2.0)
    out = a * a
    nodes, legend = colours(mv.draw(out, names={"a": a}).svg(layout))
    assert set(legend) == {"start (the loss)", "input"}
    assert {stroke for _, stroke in nodes.values()} == {"black"}


def neuron_in_scope():
    x1, x2 = mv.Var(2.0), mv.Var(0.0)
    w1, w2, b = mv.Var(-3.0), mv.Var(1.0), mv.Var(6.8813735870195432)
    n = x1 * w1 + x2 * w2 + b
    o = n.tanh()
    _ = o  # a notebook's alias of the last result: the plain name wins
    label, count, module = "not a Var", 3, np  # ignored
    return o, locals()


@pytest.mark.parametrize(
    "names, shown",
    [
        (None, {}),
        (
            "scope",
            {"x1": 2.0, "x2": 0.0, "w1": -3.0, "w2": 1.0, "b": 6.8813735870195432, "o": None},
        ),
        ({"weight": "w1"}, {"weight": -3.0}),
    ],
)
def test_named_nodes_show_their_names_first(layout, names, shown):
    o, scope = neuron_in_scope()
    given = scope if names == "scope" else {k: scope[v] for k, v in (names or {}).items()}
    nodes, _ = parse(mv.draw(o, names=given).svg(layout))
    boxes = [texts for key, texts in nodes.items() if key.startswith("node")]
    named = {texts[0]: texts[1] for texts in boxes if len(texts) == 3}
    assert set(named) == set(shown) | ({"n"} if names == "scope" else set())
    for name, value in shown.items():
        assert named[name] == f"data {_number(o.val if value is None else value)}"
    assert all(len(texts) == 2 for texts in boxes if texts[0] not in named)


@pytest.mark.parametrize("how", ["network", "names"])
def test_a_networks_parameters_are_named_as_in_its_state_dict(layout, how):
    net = mv.NeuralNetwork([mv.Linear(2, 3), mv.Tanh(), mv.Linear(3, 1)])
    mv.seed_weights(net, seed=3)
    loss = mv.MSELoss(mv.to_matrix([[0.5]]), net.forward(mv.to_matrix([[1.0, -2.0]])))
    given = {"network": net} if how == "network" else {"names": {"net": net, "lr": 0.1}}
    # Too deep to read whole in a notebook's column: each layer opened, node by node.
    named = {}
    for layer in (0, 2):
        nodes, _ = parse(mv.draw(loss, expand=layer, **given).svg(layout))
        named |= {texts[0]: texts[1] for texts in nodes.values() if len(texts) == 3}
    expected = {
        f"{key}[{', '.join(map(str, index))}]": f"data {_number(value)}"
        for key, array in mv.state_dict(net).items()
        for index, value in np.ndenumerate(array)
    }
    assert named == expected


def test_draw_network_names_each_layers_parameters(layout):
    net, x, y, _ = training_step()
    nodes, _ = parse(mv.draw_network(net, x, y, mv.MSELoss).svg(layout))
    shapes = {key: tuple(array.shape) for key, array in mv.state_dict(net).items()}
    for position in (0, 2):
        weight, bias = shapes[f"{position}.weight"], shapes[f"{position}.bias"]
        line = f"{position}.weight[{weight[0]}, {weight[1]}], {position}.bias[{bias[0]}]"
        assert nodes[f"layer{position}"][-1] == line
    assert len(nodes["layer1"]) == 3  # Tanh has none


def test_a_function_of_ones_own_is_drawn_by_its_name(layout):
    @mv.scalar_function
    def softsign(x):
        return x / (1 + abs(x)), (1 / (1 + abs(x)) ** 2,)

    a = mv.Var(0.5)
    out = softsign(a) * softsign(mv.to_matrix([[a.val]]))[0, 0]
    nodes, _ = parse(mv.draw(out).svg(layout))
    ops = sorted(texts[0] for key, texts in nodes.items() if key.startswith("op"))
    assert ops == ["*", "softsign", "softsign"]


# ---------------------------------------------------------------------------------------------
# The built-in layout draws no arrow across a shape


def outlines(root):
    """{node group id: (left, top, right, bottom)} of each shape's outline."""
    boxes = {}
    for group in root.iter(f"{SVG}g"):
        if group.get("class") != "node":
            continue
        shape = next(e for e in group.iter() if e.tag in (f"{SVG}rect", f"{SVG}ellipse"))
        if shape.tag == f"{SVG}rect":
            x, y = float(shape.get("x")), float(shape.get("y"))
            box = (x, y, x + float(shape.get("width")), y + float(shape.get("height")))
        else:
            cx, cy = float(shape.get("cx")), float(shape.get("cy"))
            rx, ry = float(shape.get("rx")), float(shape.get("ry"))
            box = (cx - rx, cy - ry, cx + rx, cy + ry)
        boxes[group.get("id")] = box
    return boxes


def arrow_points(group):
    """The corners of an edge's line (a <line>, or a <path> of M and L commands)."""
    line = group.find(f"{SVG}line")
    if line is not None:
        return [(float(line.get(a)), float(line.get(b))) for a, b in (("x1", "y1"), ("x2", "y2"))]
    d = group.find(f"{SVG}path").get("d")
    assert re.fullmatch(r"M[-\d., L]+", d), d  # straight pieces only, which is what is checked
    return [tuple(map(float, p.split(","))) for p in re.findall(r"-?[\d.]+,-?[\d.]+", d)]


def crosses(a, b, box, margin=0.5):
    """Whether segment a-b enters `box` shrunk by `margin` (Liang-Barsky clipping)."""
    left, top, right, bottom = box[0] + margin, box[1] + margin, box[2] - margin, box[3] - margin
    (x0, y0), (x1, y1) = a, b
    dx, dy = x1 - x0, y1 - y0
    low, high = 0.0, 1.0
    for p, q in ((-dx, x0 - left), (dx, right - x0), (-dy, y0 - top), (dy, bottom - y0)):
        if p == 0:
            if q < 0:
                return False
        elif p < 0:
            low = max(low, q / p)
        else:
            high = min(high, q / p)
    return low < high


@st.composite
def random_graphs(draw):
    n = draw(st.integers(1, 16))
    shapes = []
    for k in range(n):
        kind = draw(st.sampled_from(["record", "op", "box"]))
        count = 1 if kind == "op" else draw(st.integers(1, 3))
        texts = tuple("x" * draw(st.integers(1, 14)) for _ in range(count))
        shapes.append(Shape(f"s{k}", kind, texts))
    pairs = st.tuples(st.integers(0, n - 1), st.integers(0, n - 1)).filter(lambda p: p[0] < p[1])
    edges = draw(st.lists(pairs, max_size=3 * n))
    labelled = draw(st.booleans())
    arrows = [Arrow(f"s{a}", f"s{b}", str(a * b) if labelled else "") for a, b in edges]
    order = draw(st.permutations(range(n)))  # shapes come in any order, not topological
    return [shapes[k] for k in order], arrows


@given(random_graphs())
@settings(max_examples=300)
def test_the_builtin_layout_draws_no_arrow_across_a_shape(made):
    shapes, arrows = made
    root = ET.fromstring(builtin_svg(shapes, arrows, "random", "").encode())
    boxes = outlines(root)
    assert set(boxes) == {shape.id for shape in shapes}
    edges = [g for g in root.iter(f"{SVG}g") if g.get("class") == "edge"]
    assert len(edges) == len(arrows)
    for group in edges:
        tail, head = group.find(f"{SVG}title").text.split("->")
        points = arrow_points(group)
        # From the tail's right side to the head's left, each step going right or level.
        assert points[0][0] == pytest.approx(boxes[tail][2], abs=0.2)
        assert points[-1][0] == pytest.approx(boxes[head][0], abs=0.2)
        assert boxes[head][1] <= points[-1][1] <= boxes[head][3]
        assert all(b[0] >= a[0] - 0.1 for a, b in zip(points, points[1:], strict=False))
        for a, b in zip(points, points[1:], strict=False):
            for sid, box in boxes.items():
                assert sid in (tail, head) or not crosses(a, b, box), (tail, head, sid, a, b)


# ---------------------------------------------------------------------------------------------
# Pictures that fit a notebook's column, and summaries of groups beyond that

COLUMN, MIN_FONT = 960, 9


def shown_size(svg):
    root = ET.fromstring(svg.encode())
    return float(root.get("width").removesuffix("px")), float(root.get("height").removesuffix("px"))


def small_network(rows=6):
    """A Linear(3, 4), Tanh, Linear(4, 2) network, x and its MSE loss: some 300 nodes."""
    net = mv.NeuralNetwork([mv.Linear(3, 4), mv.Tanh(), mv.Linear(4, 2)])
    mv.seed_weights(net, seed=2)
    rng = np.random.default_rng(2)
    x = mv.to_matrix(rng.normal(size=(rows, 3)))
    loss = mv.MSELoss(mv.to_matrix(rng.normal(size=(rows, 2))), net.forward(x))
    mv.backward(loss)
    return net, x, loss


def test_a_network_graph_is_summarised_by_layer_and_each_layer_opens(layout):
    rows = 6
    net, x, loss = small_network(rows)
    total = mv.graph(loss, max_nodes=0).node_count
    drawing = mv.draw(loss, network=net, names={"x": x})
    svg = drawing.svg(layout)
    width, height = shown_size(svg)
    assert width <= COLUMN and drawing.fits(layout)
    nodes, edges = parse(svg)
    groups = {texts[0]: texts[1:] for key, texts in nodes.items() if key.startswith("group")}

    def ops(title):
        counts = groups[title][1:]
        return {
            m[1]: int(m[2].replace(",", ""))
            for t in counts
            if (m := re.fullmatch(r"(\w+) ([\d,]+)", t))
        }

    # What a Linear(n, m) layer records per row of its input (a zero leaf, then a product and
    # a running sum per term, then the bias), counted here from that rule, not from the graph.
    def linear(n, m):
        return {
            "leaf": rows * m + n * m + m,
            "multiply": rows * m * n,
            "add": rows * m * n + rows * m,
        }

    assert ops("layer 0: Linear(3, 4)") == linear(3, 4)
    assert ops("layer 1: Tanh()") == {"tanh": rows * 4}
    assert ops("layer 2: Linear(4, 2)") == linear(4, 2)
    assert ops("input") == {"leaf": rows * 3}
    sizes = [int(texts[0].split()[0].replace(",", "")) for texts in groups.values()]
    assert sum(sizes) + 1 == total  # and the start, drawn apart
    order = ["input", "layer 0: Linear(3, 4)", "layer 1: Tanh()", "layer 2: Linear(4, 2)", "loss"]
    key = {texts[0]: key for key, texts in nodes.items() if key.startswith("group")}
    links = {(tail, head) for tail, head, _ in edges}
    for a, b in zip(order, order[1:], strict=False):
        assert (key[a], key[b]) in links
    assert 'expand="input"' in html.unescape(svg)

    # Opened, the Tanh layer is drawn node by node between a box for the layer before it and
    # one for the layer after.
    opened = mv.draw(loss, network=net, expand=1)
    nodes, edges = parse(opened.svg(layout))
    ops_drawn = [key for key in nodes if key.startswith("op")]
    assert len(ops_drawn) == rows * 4 and all(nodes[key] == ["tanh"] for key in ops_drawn)
    boxes = {texts[0]: key for key, texts in nodes.items() if not key.startswith(("op", "node"))}
    assert set(boxes) == {"from layer 0: Linear(3, 4)", "to layer 2: Linear(4, 2)"}
    into = Counter(tail for tail, head, _ in edges if head.startswith("op"))
    assert into == {boxes["from layer 0: Linear(3, 4)"]: rows * 4}
    out = Counter(head for tail, head, _ in edges if tail.startswith("node"))
    assert out == {boxes["to layer 2: Linear(4, 2)"]: rows * 4 * 2}  # each feeds 2 products
    with pytest.raises(ValueError, match="'layer 0'.*'loss'"):
        mv.draw(loss, network=net, expand="layer 7")


def sum_of_squares(n):
    xs = [mv.Var(0.1 * k) for k in range(n)]
    total = mv.Var(0.0)
    for x in xs:
        total = total + x * x
    mv.backward(total)
    return total, xs


def test_a_graph_too_big_to_read_is_summarised_by_height_and_fits(layout):
    total, xs = sum_of_squares(100)  # 301 nodes, heights 1 to 101
    drawing = mv.draw(total, max_nodes=1_000, names={f"x{k}": x for k, x in enumerate(xs)})
    svg = drawing.svg(layout)
    width, _ = shown_size(svg)
    assert width <= COLUMN and drawing.fits(layout)
    nodes, _ = parse(svg)
    groups = {texts[0]: texts[1:] for key, texts in nodes.items() if key.startswith("group")}
    assert len(groups) <= 8
    assert groups["inputs"][:2] == ["100 nodes", "leaf 100"]
    assert sum(int(t[0].split()[0].replace(",", "")) for t in groups.values()) + 1 == 301
    # Each height band, counted here: the products are at height 1, the i-th sum at i + 1.
    for title, texts in groups.items():
        if m := re.fullmatch(r"heights? (\d+)(?:-(\d+))?", title):
            low, high = int(m[1]), int(m[2] or m[1])
            sums = len(range(max(low, 2), min(high, 100) + 1))  # 101 is the start, apart
            expected = [f"{sums + 100 * (low == 1)} nodes"]
            expected += [f"add {sums}"] if sums else []
            expected += ["multiply 100"] if low == 1 else []
            assert sorted(texts) == sorted(expected), title
    # A small one stays node by node, and the neuron is drawn whole within the column.
    o, _ = neuron_in_scope()
    small = mv.draw(o)
    assert small.fits(layout) and shown_size(small.svg(layout))[0] <= COLUMN
    assert "group0" not in parse(small.svg(layout))[0]
