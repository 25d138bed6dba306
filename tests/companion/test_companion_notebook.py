"""What a notebook shows: tables of matrices, network summaries and history plots, read back from
their HTML with the standard library's parser and checked against mv.to_numpy and forward()."""

import subprocess
import sys
from html.parser import HTMLParser

import morvane as mv
import numpy as np
import pytest
from morvane import _native

VOID = {"br", "hr", "img", "meta", "link", "col", "input", "wbr"}


class Tables(HTMLParser):
    """Every <table>: its caption and its rows of (tag, text) cells. Fails on any tag left open
    or closed out of order, so well-formed HTML is checked on the way."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.open, self.tables, self.cell, self.caption = [], [], None, None
        self.feed(text)
        self.close()
        assert self.open == [], f"tags left open: {self.open}"

    def handle_starttag(self, tag, attrs):
        if tag in VOID:
            return
        self.open.append(tag)
        if tag == "table":
            self.tables.append({"caption": "", "rows": []})
        elif tag == "tr":
            self.tables[-1]["rows"].append([])
        elif tag in ("td", "th"):
            self.cell = [tag, ""]
        elif tag == "caption":
            self.caption = ""
        else:
            assert tag in ("div", "thead", "tbody", "tfoot"), f"unexpected <{tag}>"

    def handle_endtag(self, tag):
        assert self.open and self.open[-1] == tag, f"</{tag}> closes {self.open[-1:]}"
        self.open.pop()
        if tag in ("td", "th"):
            self.tables[-1]["rows"][-1].append(tuple(self.cell))
            self.cell = None
        elif tag == "caption":
            self.tables[-1]["caption"] = self.caption
            self.caption = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell[1] += data
        elif self.caption is not None:
            self.caption += data
        else:
            assert not data.strip(), f"text outside any cell: {data!r}"


def labels(text):
    return text.split() if text else []


SHAPES = [
    # rows, cols, shown row labels, shown column labels (edge 5)
    (1, 1, "0", "0"),
    (3, 3, "0 1 2", "0 1 2"),
    (11, 12, "0 1 2 3 4 5 6 7 8 9 10", "0 1 2 3 4 ... 7 8 9 10 11"),
    (200, 50, "0 1 2 3 4 ... 195 196 197 198 199", "0 1 2 3 4 ... 45 46 47 48 49"),
    (0, 0, "", ""),
    (0, -3, "", ""),
    (5, 0, "0 1 2 3 4", ""),
    (0, 4, "", "0 1 2 3"),
]


def matrix_with_gradients(rows, cols):
    if rows == 0 or cols <= 0:
        return mv.Matrix(rows, cols)
    values = np.random.default_rng(rows * 1000 + cols).normal(scale=50, size=(rows, cols))
    values[0, 0] = -1e-7  # formats as an exponent
    m = mv.to_matrix(values)
    mv.backward(mv.MSELoss(mv.Matrix(rows, cols), m))  # each gradient 2 * value / size
    return m


@pytest.mark.parametrize("grad", [False, True])
@pytest.mark.parametrize("rows, cols, row_labels, col_labels", SHAPES)
def test_html_shows_exactly_the_corner_elements(rows, cols, row_labels, col_labels, grad):
    m = matrix_with_gradients(rows, cols)
    truths = {"values": mv.to_numpy(m)}
    if grad:
        truths["gradients"] = mv.to_numpy(m, grad=True)
    tables = Tables(mv.table(m, grad=grad)._repr_html_()).tables
    assert [t["caption"] for t in tables] == [f"Matrix {rows} x {cols}, {p}" for p in truths]
    for found, (part, truth) in zip(tables, truths.items(), strict=True):
        header, *body = found["rows"]
        assert header == [("th", "")] + [("th", label) for label in labels(col_labels)]
        assert [row[0] for row in body] == [("th", label) for label in labels(row_labels)]
        for (_, i), *cells in body:
            assert len(cells) == len(header) - 1
            for (tag, text), (_, j) in zip(cells, header[1:], strict=True):
                assert tag == "td"
                if "..." in (i, j):
                    assert text == "...", (part, i, j)
                else:
                    assert float(text) == pytest.approx(truth[int(i), int(j)], rel=5e-4), (
                        part,
                        i,
                        j,
                    )


@pytest.mark.parametrize("rows, cols", [(200, 50), (2000, 2000), (1, 2000), (2000, 1)])
def test_text_stays_short_for_a_big_matrix(rows, cols):
    text = repr(mv.table(mv.Matrix(rows, cols)))
    lines = text.splitlines()
    assert len(lines) <= 13 and max(map(len, lines)) <= 120, text
    assert lines[0] == f"Matrix {rows} x {cols}, values"
    assert str(mv.table(mv.Matrix(rows, cols))) == text


def test_text_shows_the_same_elements_as_the_html():
    m = matrix_with_gradients(20, 30)
    text = str(mv.table(m, edge=2)).splitlines()
    truth = mv.to_numpy(m)
    assert text[1].split() == ["0", "1", "...", "28", "29"]
    assert [line.split()[0] for line in text[2:]] == ["0", "1", "...", "18", "19"]
    last = text[-1].split()
    assert [float(v) for v in last[1:3] + last[4:]] == pytest.approx(
        truth[19, [0, 1, 28, 29]], rel=5e-4
    )


class CountingMatrix:
    """A Matrix as the table sees it, counting the elements read."""

    def __init__(self, matrix):
        self.matrix, self.read = matrix, []

    rows = property(lambda self: self.matrix.rows)
    cols = property(lambda self: self.matrix.cols)

    def __getitem__(self, index):
        self.read.append(index)
        return self.matrix[index]


@pytest.fixture(scope="module")
def big():
    return mv.Matrix(2000, 2000)  # four million nodes, about 250 MB


@pytest.mark.parametrize("grad", [False, True])
def test_a_table_of_a_2000x2000_matrix_reads_only_what_it_shows(big, monkeypatch, grad):
    def whole(*args):
        raise AssertionError("the whole matrix was converted")

    monkeypatch.setattr(_native, "matrix_to_array", whole)
    counted = CountingMatrix(big)
    mv.table(counted, grad=grad, edge=3)._repr_html_()
    corners = [0, 1, 2, 1997, 1998, 1999]
    assert sorted(counted.read) == [(i, j) for i in corners for j in corners]
    assert "1999" in repr(mv.table(big))  # and the real matrix, with no bulk conversion


@pytest.mark.parametrize("edge", [0, -1, 2.0, True])
def test_edge_must_be_a_positive_int(edge):
    with pytest.raises(ValueError, match="edge"):
        mv.table(mv.Matrix(2, 2), edge=edge)


def shared_net():
    hidden = mv.Linear(8, 8)
    return mv.NeuralNetwork(
        [mv.Linear(3, 8), mv.ReLU(), hidden, mv.Tanh(), hidden, mv.Linear(8, 2)]
    )


NETWORKS = {
    "plain": lambda: mv.NeuralNetwork([mv.Linear(2, 16), mv.Tanh(), mv.Linear(16, 1)]),
    "shared layer": shared_net,
    "activations first": lambda: mv.NeuralNetwork(
        [mv.Sigmoid(), mv.Linear(4, 3), mv.LeakyReLU(0.2), mv.Linear(3, 3), mv.Softmax()]
    ),
    "zero width": lambda: mv.NeuralNetwork([mv.Linear(3, 0), mv.ELU(1.0), mv.Linear(0, 2)]),
}


def counted_from_state(net):
    """Parameters per position from the state dict, a layer listed again counting 0 there."""
    state = mv.state_dict(net)
    layers = net.layers
    counts = []
    for p, layer in enumerate(layers):
        first = next(k for k in range(len(layers)) if layers[k] is layer)
        own = f"{p}.weight" in state and first == p
        counts.append(state[f"{p}.weight"].size + state[f"{p}.bias"].size if own else 0)
    return counts


def widths_by_forward(net, width):
    x, widths = mv.Matrix(3, width), []
    for layer in net.layers:
        x = layer.forward(x)
        widths.append(x.cols)
    return widths


@pytest.mark.parametrize("input_width", [None, "given"])
@pytest.mark.parametrize("name", list(NETWORKS))
def test_summary_counts_and_shapes_match_the_state_dict_and_forward(name, input_width):
    net = NETWORKS[name]()
    width = next(layer.W.rows for layer in net.layers if isinstance(layer, mv.Linear))
    shown = mv.summary(net, input_width=width if input_width else None)
    counts = counted_from_state(net)
    assert shown.total_parameters == sum(counts)
    header, *body, foot = Tables(shown._repr_html_()).tables[0]["rows"]
    assert [text for _, text in header] == ["#", "layer", "output shape", "parameters"]
    assert [int(row[3][1].replace(",", "")) for row in body] == counts
    assert [row[2][1] for row in body] == [f"(N, {w})" for w in widths_by_forward(net, width)]
    assert foot[1][1] == f"total parameters: {sum(counts):,}"
    text = str(shown)
    assert f"input (N, {width})" in text and f"total parameters: {sum(counts):,}" in text
    assert len(text.splitlines()) == len(net.layers) + 6


def test_a_layer_listed_twice_is_counted_once_and_named():
    rows = mv.summary(shared_net()).layers
    assert [row.parameters for row in rows] == [32, 0, 72, 0, 0, 18]
    assert rows[4].description == "Linear(8, 8), again as 2"


def test_summary_without_a_known_width_shows_question_marks():
    shown = mv.summary(mv.NeuralNetwork([mv.ReLU(), mv.Sigmoid()]))
    assert [row.output_shape for row in shown.layers] == ["(N, ?)", "(N, ?)"]
    assert shown.total_parameters == 0
    known = mv.summary(mv.NeuralNetwork([mv.ReLU(), mv.Sigmoid()]), input_width=7)
    assert [row.output_shape for row in known.layers] == ["(N, 7)", "(N, 7)"]


@pytest.mark.parametrize(
    "layers, input_width, message",
    [
        (
            [mv.Linear(2, 3), mv.Linear(4, 1)],
            None,
            r"layer 1 \(Linear\(4, 1\)\) takes 4 columns, but gets 3",
        ),
        ([mv.ReLU(), mv.Linear(2, 3)], 5, r"layer 1 .* takes 2 columns, but gets 5"),
        ([mv.Linear(2, 3)], -1, "input_width"),
        ([mv.Linear(2, 3)], 2.0, "input_width"),
        ([mv.Linear(2, 3)], True, "input_width"),
    ],
)
def test_summary_refuses_widths_that_do_not_fit(layers, input_width, message):
    with pytest.raises(ValueError, match=message):
        mv.summary(mv.NeuralNetwork(layers), input_width=input_width)


HISTORY = {
    "lr": [0.1, 0.05, 0.025],
    "loss": [1.0, 0.6, 0.4],
    "accuracy": [0.5, 0.7, 0.8],
    "val_loss": [1.1, 0.8, 0.7],
    "val_accuracy": [0.45, 0.6, 0.65],
    "f1": [0.4, 0.5, 0.6],
}


@pytest.fixture
def plt():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    yield plt
    plt.close("all")


def lines_of(ax):
    return {line.get_label(): list(line.get_ydata()) for line in ax.get_lines()}


@pytest.mark.parametrize("where", ["new figure", "one axes", "two axes"])
def test_plot_history_draws_loss_and_metrics_on_their_own_axes(plt, where):
    if where == "new figure":
        axes = mv.plot_history(HISTORY)
    elif where == "one axes":
        _, ax = plt.subplots()
        axes = mv.plot_history(HISTORY, ax=ax)
        assert axes[0] is ax and axes[1].bbox.bounds == ax.bbox.bounds  # a twin y axis
    else:
        _, pair = plt.subplots(1, 2)
        axes = mv.plot_history(HISTORY, ax=pair)
        assert list(axes) == list(pair)
    assert len(axes) == 2 and axes[0].figure is axes[1].figure
    assert lines_of(axes[0]) == {key: HISTORY[key] for key in ("loss", "val_loss")}
    metrics = ("accuracy", "val_accuracy", "f1")
    assert lines_of(axes[1]) == {key: HISTORY[key] for key in metrics}
    assert list(axes[0].get_lines()[0].get_xdata()) == [1, 2, 3]
    legend = [text.get_text() for ax in axes if ax.get_legend() for text in ax.get_legend().texts]
    assert sorted(legend) == sorted(["loss", "val_loss", *metrics])


def test_plot_history_of_loss_alone_uses_one_axes(plt):
    history = mv.fit(
        net := mv.NeuralNetwork([mv.Linear(1, 1)]),
        mv.SGDOptimizer(0.1, net),
        np.ones((4, 1)),
        np.zeros(4),
        mv.MSELoss,
        epochs=3,
    )
    (ax,) = mv.plot_history(history)
    assert lines_of(ax) == {"loss": history["loss"]}


def test_plot_history_needs_matplotlib_and_says_how_to_get_it(monkeypatch):
    for name in [name for name in sys.modules if name.partition(".")[0] == "matplotlib"]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with pytest.raises(ImportError, match="pip install matplotlib"):
        mv.plot_history(HISTORY)


def test_plot_history_takes_one_axes_or_a_pair(plt):
    _, trio = plt.subplots(1, 3)
    with pytest.raises(ValueError, match="pair"):
        mv.plot_history(HISTORY, ax=trio)


# What IPython shows for the module's objects once the package has registered its formatters:
# readable text where the module's repr is an address, full precision for a Var.
def _net():
    return mv.NeuralNetwork([mv.Linear(2, 3), mv.ReLU(), mv.Linear(3, 1)])


FORMS = [
    (lambda: mv.Linear(2, 3), "Linear(2, 3), 9 parameters"),
    (lambda: mv.LeakyReLU(0.125), "LeakyReLU(alpha=0.125)"),
    (lambda: mv.SGDOptimizer(0.1, _net(), momentum=0.9), "SGDOptimizer(lr=0.1, momentum=0.9, "),
    (lambda: mv.Adam(_net(), lr=0.003), "Adam(lr=0.003, beta1=0.9, beta2=0.999, eps=1e-08, "),
    (lambda: mv.Var(0.1) + mv.Var(0.2), "Var(val=0.30000000000000004, grad=0.0)"),
    (lambda: mv.Var(1 / 3), "Var(val=0.3333333333333333, grad=0.0)"),
    (_net, "NeuralNetwork\ninput (N, 2)\n"),
]


@pytest.fixture
def formatter():
    core = pytest.importorskip("IPython.core.formatters")
    shell = type("Shell", (), {"display_formatter": core.DisplayFormatter()})()
    yield shell.display_formatter, shell


@pytest.mark.parametrize("make, shown", FORMS)
def test_ipython_shows_readable_text_and_repr_stays_the_modules(formatter, make, shown):
    display, shell = formatter
    obj = make()
    module_repr = repr(obj)
    assert not display.format(obj)[0]["text/plain"].startswith(shown)  # IPython's own default
    assert mv.notebook.register_formatters(shell)
    text = display.format(obj)[0]["text/plain"]
    assert text.startswith(shown) and " at 0x" not in text
    assert repr(obj) == module_repr and str(obj) == str(module_repr)


def test_a_network_shows_its_summary_table_in_html(formatter):
    display, shell = formatter
    mv.notebook.register_formatters(shell)
    net = _net()
    (table,) = Tables(display.format(net)[0]["text/html"]).tables
    assert [row[1][1] for row in table["rows"][1:-1]] == ["Linear(2, 3)", "ReLU()", "Linear(3, 1)"]
    mismatched = mv.NeuralNetwork([mv.Linear(2, 3), mv.Linear(4, 1)])  # no summary: layers listed
    assert "1: Linear(4, 1), 5 parameters" in display.format(mismatched)[0]["text/plain"]


def test_importing_the_package_under_ipython_registers_the_formatters():
    pytest.importorskip("IPython")
    program = (
        "from IPython.core.interactiveshell import InteractiveShell\n"
        "shell = InteractiveShell.instance()\n"
        "import morvane as mv\n"
        "print(shell.display_formatter.format(mv.Var(0.1) + mv.Var(0.2))[0]['text/plain'])\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", program], capture_output=True, text=True, timeout=120, check=True
    )
    assert result.stdout.strip() == "Var(val=0.30000000000000004, grad=0.0)"
