"""Loaders take files and descriptions from anywhere: what a layer list or a tensor name declares
is checked against the tensors present, and against a size limit, before the first node exists;
a malformed input gives a ValueError (TypeError for arrays of no real numbers) that names the
layer position and the field."""

import json
import re
import textwrap

import morvane as mv
import numpy as np
import pytest
from limited_child import LIMITS_HOLD, run_limited

safetensors_numpy = pytest.importorskip("safetensors.numpy")


def write_file(path, state, metadata=None):
    safetensors_numpy.save_file(state, str(path), metadata=metadata)
    return path


def layer_list(*layers):
    return {"morvane.layers": json.dumps(list(layers))}


def linear_state(position, out_dim, in_dim):
    return {f"{position}.weight": np.ones((out_dim, in_dim)), f"{position}.bias": np.ones(out_dim)}


# Declared sizes with nothing behind them -----------------------------------------------------

HUGE_LINEAR = {"type": "Linear", "in_dim": 10000, "out_dim": 10000}

# Each case builds its input in the child and calls a loader. Before the checks, each built
# layers of 10^8 parameters (or 10^8 activation layers) in proportion to what the input declared.
DECLARED_BUT_ABSENT = {
    "metadata names a huge Linear": (
        f"""
        import numpy as np, safetensors.numpy
        state = {{"0.weight": np.ones((2, 2)), "0.bias": np.ones(2)}}
        meta = {{"morvane.layers": '[{json.dumps(HUGE_LINEAR)}]'}}
        safetensors.numpy.save_file(state, PATH, metadata=meta)
        morvane.network_from_safetensors(PATH)
        """,
        r"0.weight has shape (2, 2), the network needs (10000, 10000)",
    ),
    "description names a huge Linear": (
        f"""
        morvane.network_from_description({{"layers": [{HUGE_LINEAR}], "state": {{}}}})
        """,
        "missing 0.weight, 0.bias",
    ),
    "huge arrays that hold nothing": (
        f"""
        import numpy as np
        state = {{"0.weight": np.broadcast_to(0.0, (10000, 10000)),
                  "0.bias": np.broadcast_to(0.0, (10000,))}}
        morvane.network_from_description({{"layers": [{HUGE_LINEAR}], "state": state}})
        """,
        "the layers hold 100,010,000 parameters, more than max_parameters=10,000,000",
    ),
    # Layers without parameters pass the parameter limit; each still costs a Python object.
    "a million activation layers in the metadata": (
        """
        import json, numpy as np, safetensors.numpy
        meta = {"morvane.layers": json.dumps([{"type": "ReLU"}] * 10**6)}
        safetensors.numpy.save_file({"_": np.ones(1)}, PATH, metadata=meta)
        morvane.network_from_safetensors(PATH)
        """,
        "1,000,000 layers are more than the 10,000 a loaded network may have",
    ),
    "a million activation layers in a description": (
        """
        morvane.network_from_description({"layers": [{"type": "ReLU"}] * 10**6, "state": {}})
        """,
        "1,000,000 layers are more than the 10,000",
    ),
    "ten thousand and one positions": (
        """
        import numpy as np, safetensors.numpy
        state = {f"{k}.{p}": np.ones((1, 1) if p == "weight" else 1)
                 for k in range(10001) for p in ("weight", "bias")}
        safetensors.numpy.save_file(state, PATH)
        morvane.network_from_safetensors(PATH)
        """,
        "10,001 layers are more than the 10,000",
    ),
    "a huge position": (
        """
        import numpy as np, safetensors.numpy
        state = {"100000000.weight": np.ones((1, 1)), "100000000.bias": np.ones(1)}
        safetensors.numpy.save_file(state, PATH)
        morvane.network_from_safetensors(PATH, activation=morvane.ReLU)
        """,
        "the first Linear layer is at position 100000000",
    ),
    "a huge gap": (
        """
        import numpy as np, safetensors.numpy
        state = {"0.weight": np.ones((1, 1)), "0.bias": np.ones(1),
                 "100000000.weight": np.ones((1, 1)), "100000000.bias": np.ones(1)}
        safetensors.numpy.save_file(state, PATH)
        morvane.network_from_safetensors(PATH, activation=morvane.ReLU)
        """,
        "Linear layers at positions 0 and 100000000",
    ),
}


CHILD = """
import sys
PATH = sys.argv[1]
try:
{body}
except Exception as error:
    print(f"{{type(error).__name__}}: {{error}}")
"""


@pytest.mark.skipif(not LIMITS_HOLD, reason="no address-space limit holds under ASan")
@pytest.mark.parametrize("case", DECLARED_BUT_ABSENT)
def test_declared_sizes_are_checked_before_anything_is_built(tmp_path, case):
    source, message = DECLARED_BUT_ABSENT[case]
    body = textwrap.indent(textwrap.dedent(source).strip(), "    ")
    result = run_limited(CHILD.format(body=body), allowance=2**30, args=[tmp_path / "f"])
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.startswith("ValueError: ") and message in result.stdout, result.stdout


def test_max_parameters_can_be_raised(tmp_path):
    net = mv.NeuralNetwork([mv.Linear(3, 4), mv.Tanh(), mv.Linear(4, 2)])  # 16 + 10 parameters
    description = mv.describe_network(net)
    with pytest.raises(ValueError, match="26 parameters, more than max_parameters=25"):
        mv.network_from_description(description, max_parameters=25)
    assert mv.network_from_description(description, max_parameters=26).layers[2].W.cols == 2
    path = tmp_path / "net.safetensors"
    mv.save_safetensors(net, path)
    foreign = write_file(tmp_path / "foreign.safetensors", mv.state_dict(net))
    for loaded in (path, foreign):
        with pytest.raises(ValueError, match="more than max_parameters=25"):
            mv.network_from_safetensors(loaded, activation=mv.Tanh, max_parameters=25)
        mv.network_from_safetensors(loaded, activation=mv.Tanh, max_parameters=26)


def test_a_layer_listed_twice_counts_once_against_the_limit():
    shared = mv.Linear(3, 3)  # 12 parameters
    description = mv.describe_network(mv.NeuralNetwork([shared, mv.ReLU(), shared, shared]))
    assert len(mv.network_from_description(description, max_parameters=12).layers) == 4


# Files without a layer list: positions ------------------------------------------------------


@pytest.mark.parametrize(
    "state, message",
    [
        ({"0.bias": np.ones(2)}, "holds 0.bias but no 0.weight"),
        (linear_state(0, 2, 2) | {"2.bias": np.ones(2)}, "holds 2.bias but no 2.weight"),
        (linear_state(0, 2, 2) | linear_state(3, 1, 2), "Linear layers at positions 0 and 3"),
        (linear_state(2, 2, 2), "the first Linear layer is at position 2"),
        ({"0.weight": np.ones((3, 2)), "0.bias": np.ones((1, 3))}, r"0.bias has shape \(1, 3\)"),
    ],
    ids=[
        "bias-alone", "later-bias-alone", "gap-of-two", "two-before-first",
        "bias-2d",
    ],
)  # fmt: skip
def test_positions_must_describe_whole_layers_with_small_gaps(tmp_path, state, message):
    path = write_file(tmp_path / "f.safetensors", state)
    with pytest.raises(ValueError, match=message):
        mv.network_from_safetensors(path, activation=mv.Tanh)


def test_one_activation_may_come_before_the_first_linear_layer(tmp_path):
    path = write_file(tmp_path / "f.safetensors", linear_state(1, 2, 3) | linear_state(3, 1, 2))
    net = mv.network_from_safetensors(path, activation=mv.Tanh)
    expected = "Tanh()\nLinear(3, 2)\nTanh()\nLinear(2, 1)\n"
    assert net.getNetworkArchitecture() == expected


# Malformed descriptions and metadata --------------------------------------------------------


def linear(in_dim=3, out_dim=2):
    return {"type": "Linear", "in_dim": in_dim, "out_dim": out_dim}


def described(*layers, state=None):
    return {"layers": list(layers), "state": {} if state is None else state}


SIZE = "must be a whole number from 0 to 2147483647"

MALFORMED = [
    ([], ValueError, "a network description must be a dict with 'layers' and 'state', not []"),
    ({"state": {}}, ValueError, "the network description lacks 'layers'"),
    ({"layers": []}, ValueError, "the network description lacks 'state'"),
    ({"layers": {}, "state": {}}, ValueError, "'layers' must be a list of layers, not {}"),
    ({"layers": None, "state": {}}, ValueError, "'layers' must be a list of layers, not None"),
    ({"layers": [], "state": []}, ValueError, "'state' must be a dict of arrays, not []"),
    (described(linear("5")), ValueError, f"layer 0: 'in_dim' {SIZE}, not '5'"),
    (described(linear(None)), ValueError, f"layer 0: 'in_dim' {SIZE}, not None"),
    (described(linear(True)), ValueError, f"layer 0: 'in_dim' {SIZE}, not True"),
    (described(linear(3.0)), ValueError, f"layer 0: 'in_dim' {SIZE}, not 3.0"),
    (described(linear(3, -1)), ValueError, f"layer 0: 'out_dim' {SIZE}, not -1"),
    (described(linear(2**31, 1)), ValueError, f"layer 0: 'in_dim' {SIZE}, not 2147483648"),
    (described(linear(3, [2])), ValueError, f"layer 0: 'out_dim' {SIZE}, not [2]"),
    (described(linear(10**5000)), ValueError, f"layer 0: 'in_dim' {SIZE}, not an int of 16610"),
    (described({"type": "ReLU"}, ["ReLU"]), ValueError, "layer 1 must be a dict with a 'type'"),
    (described({"type": 5}), ValueError, "layer 0 must be a dict with a 'type', not {'type': 5}"),
    (described({"type": "Conv2d"}), ValueError, "layer 0: unknown layer type 'Conv2d'"),
    (described({"type": "ReLU", "x": 1}), ValueError, "layer 0: a ReLU layer takes no 'x'"),
    (described({"type": "Linear", "in_dim": 3}), ValueError, "layer 0: a Linear layer lacks 'out"),
    (described({"type": "ReLU"}, {"type": "ELU"}), ValueError, "layer 1: an ELU layer lacks 'alp"),
    (
        described({"type": "ReLU"}, {"type": "LeakyReLU", "alpha": "0.1"}),
        ValueError,
        "layer 1: 'alpha' must be a real number, not '0.1'",
    ),
    (
        described({"type": "ELU", "alpha": True}),
        ValueError,
        "layer 0: 'alpha' must be a real number, not True",
    ),
    (
        described({"type": "ELU", "alpha": 10**400}),
        ValueError,
        "layer 0: 'alpha' must be a real number",
    ),
    (
        described({"type": "ReLU"}, {"type": "Repeat", "index": 1}),
        ValueError,
        "layer 1: Repeat of position 1, which is not an earlier layer",
    ),
    (
        described({"type": "Repeat", "index": -1}),
        ValueError,
        "layer 0: Repeat of position -1, which is not an earlier layer",
    ),
    (
        described({"type": "ReLU"}, {"type": "Repeat", "index": False}),
        ValueError,
        "layer 1: 'index' must be the position of an earlier layer, not False",
    ),
    (
        described({"type": "ReLU"}, {"type": "Repeat", "index": "0"}),
        ValueError,
        "layer 1: 'index' must be the position of an earlier layer, not '0'",
    ),
    (
        described(linear(2, 1), state={"0.weight": [[1.0], [2.0, 3.0]], "0.bias": [0.0]}),
        ValueError,
        "0.weight is not an array",
    ),
    (
        described(linear(2, 1), state={"0.weight": [["a", "b"]], "0.bias": [0.0]}),
        TypeError,
        "0.weight must hold real numbers",
    ),
    (
        described(linear(2, 1), state={"0.weight": np.ones((2, 1)), "0.bias": [0.0]}),
        ValueError,
        "0.weight has shape (2, 1), the network needs (1, 2)",
    ),
]


@pytest.mark.parametrize("description, error, message", MALFORMED)
def test_malformed_descriptions_name_the_field(description, error, message):
    with pytest.raises(error, match=re.escape(message)):
        mv.network_from_description(description)


@pytest.mark.parametrize(
    "layers, message",
    [
        ("Linear(3, 2)", "metadata 'morvane.layers' is not JSON"),
        ("[" * 100_000, "metadata 'morvane.layers' is not JSON"),
        ('{"type": "ReLU"}', "metadata 'morvane.layers' must be a JSON list of layers, not dict"),
        ("null", "metadata 'morvane.layers' must be a JSON list of layers, not None"),
        ('[{"type": "Linear", "in_dim": "3", "out_dim": 2}]', f"layer 0: 'in_dim' {SIZE}"),
        ('[{"type": "Linear", "in_dim": 3, "out_dim": null}]', f"layer 0: 'out_dim' {SIZE}"),
        ('[{"type": "Linear", "in_dim": 3, "out_dim": 2}, 7]', "layer 1 must be a dict"),
    ],
    ids=["not-json", "deep", "dict", "null", "string-size", "null-size", "number-layer"],
)
def test_malformed_metadata_names_the_field(tmp_path, layers, message):
    path = write_file(
        tmp_path / "f.safetensors", linear_state(0, 2, 3), metadata={"morvane.layers": layers}
    )
    with pytest.raises(ValueError, match=re.escape(message)):
        mv.network_from_safetensors(path)


def test_a_file_that_is_not_safetensors_is_a_value_error(tmp_path):
    path = tmp_path / "f.safetensors"
    path.write_bytes(b"\x10\x00\x00\x00\x00\x00\x00\x00{not json at all}")
    with pytest.raises(ValueError, match="is not a safetensors file"):
        mv.network_from_safetensors(path)


def test_layers_without_inputs_or_outputs_round_trip(tmp_path):
    # The engine builds Linear(0, n) and Linear(n, 0); a description or a file of one rebuilds it.
    net = mv.NeuralNetwork([mv.Linear(0, 3), mv.ReLU(), mv.Linear(3, 0)])
    again = mv.network_from_description(mv.describe_network(net))
    assert mv.describe_network(again)["layers"] == mv.describe_network(net)["layers"]
    path = tmp_path / "empty.safetensors"
    mv.save_safetensors(net, path)
    assert [layer.name for layer in mv.network_from_safetensors(path).layers] == [
        layer.name for layer in net.layers
    ]
