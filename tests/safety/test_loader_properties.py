"""Descriptions and state dicts under Hypothesis: random networks go through describe, build and
describe again identical to the bit; a state dict that does not fit changes nothing; and a
description broken at a random place fails with ValueError or TypeError naming that place,
never with any other exception."""

import struct

import morvane as mv
import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

PLAIN = ["ReLU", "Sigmoid", "Tanh", "SiLU", "Softmax"]


@st.composite
def layer_lists(draw):
    """Layer descriptions as describe_network writes them: Repeats of earlier non-Repeat layers.
    Widths need not chain: building and describing never run the network."""
    layers = []
    for position in range(draw(st.integers(0, 6))):
        kind = draw(st.sampled_from(["Linear", "Linear", "alpha", "plain", "Repeat"]))
        own = [k for k, layer in enumerate(layers) if layer["type"] != "Repeat"]
        if kind == "Repeat" and own:
            layers.append({"type": "Repeat", "index": draw(st.sampled_from(own))})
        elif kind == "Linear":
            sizes = st.integers(1, 4)
            layers.append({"type": "Linear", "in_dim": draw(sizes), "out_dim": draw(sizes)})
        elif kind == "alpha":
            name = draw(st.sampled_from(["LeakyReLU", "ELU"]))
            layers.append({"type": name, "alpha": draw(st.floats())})
        else:
            layers.append({"type": draw(st.sampled_from(PLAIN))})
        assert len(layers) == position + 1
    return layers


@st.composite
def descriptions(draw):
    """A valid description: its layers, and arrays of any doubles (NaN, -0.0, subnormals)."""
    layers = draw(layer_lists())
    arrays = {}  # one set per Linear layer, shown at every position that lists it
    state = {}
    for position, layer in enumerate(layers):
        own = layer["index"] if layer["type"] == "Repeat" else position
        if layers[own]["type"] != "Linear":
            continue
        if own not in arrays:
            out_dim, in_dim = layers[own]["out_dim"], layers[own]["in_dim"]
            weight = draw(hnp.arrays(np.float64, (out_dim, in_dim)))
            arrays[own] = (weight, draw(hnp.arrays(np.float64, (out_dim,))))
        state[f"{position}.weight"], state[f"{position}.bias"] = arrays[own]
    return {"layers": layers, "state": state}


def bits(description):
    """The description with every float as its bit pattern, so NaN and -0.0 compare exactly."""
    layers = [
        {k: struct.pack("<d", v) if k == "alpha" else v for k, v in layer.items()}
        for layer in description["layers"]
    ]
    state = {k: (v.dtype, v.shape, v.tobytes()) for k, v in description["state"].items()}
    return layers, state


@given(descriptions())
def test_describe_build_describe_is_identical_to_the_bit(description):
    once = mv.describe_network(mv.network_from_description(description))
    assert bits(once) == bits(description)
    twice = mv.describe_network(mv.network_from_description(once))
    assert bits(twice) == bits(once)


# A state dict that does not fit --------------------------------------------------------------

WRONG_ARRAYS = st.one_of(
    hnp.arrays(np.float64, hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=5)),
    hnp.arrays(st.sampled_from([np.complex128, np.bool_, "U3"]), st.just((2, 2))),
    st.just(np.array([object()])),
)


@given(descriptions(), st.data())
def test_a_state_that_does_not_fit_changes_nothing(description, data):
    net = mv.network_from_description(description)
    before = mv.state_dict(net)
    state = dict(before)
    kind = data.draw(st.sampled_from(["drop", "add", "replace"] if state else ["add"]))
    if kind == "drop":
        del state[data.draw(st.sampled_from(sorted(state)))]
    elif kind == "add":
        position = data.draw(st.integers(0, 10**6))
        state[f"{position}.{data.draw(st.sampled_from(['weight', 'bias']))}"] = np.zeros(1)
        if all(k in before for k in state):  # the name was already there: nothing is wrong
            return
    else:
        key = data.draw(st.sampled_from(sorted(state)))
        state[key] = data.draw(WRONG_ARRAYS)
        if state[key].dtype.kind == "f" and state[key].shape == before[key].shape:
            return  # an array that fits
    with pytest.raises((ValueError, TypeError)):
        mv.load_state_dict(net, state)
    assert bits({"layers": [], "state": mv.state_dict(net)}) == bits(
        {"layers": [], "state": before}
    )


# Descriptions broken at one place -----------------------------------------------------------

JUNK = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=5),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=5), inner),
    max_leaves=6,
)


@st.composite
def broken_descriptions(draw):
    """A valid description with one change, and the names the error must mention: a layer's
    position (as "layer 3" or as its tensors "3.weight"), or the top-level key."""
    description = draw(descriptions())
    layers, state = description["layers"], description["state"]
    where = draw(st.sampled_from(["layer", "field", "state", "top"] if layers else ["top"]))
    if where == "top":
        key = draw(st.sampled_from(["layers", "state"]))
        if draw(st.booleans()):
            del description[key]
        else:
            description[key] = draw(JUNK)
        return description, ("layers", "state", "network description", "layer ")
    position = draw(st.integers(0, len(layers) - 1))
    names = (f"layer {position}", f"{position}.")
    if where == "layer":
        layers[position] = draw(JUNK)
    elif where == "field":
        layer = layers[position]
        key = draw(st.sampled_from(sorted(layer) + ["extra"]))
        if key != "type" and draw(st.booleans()):
            layer.pop(key, None)
        else:
            layer[key] = draw(JUNK)
    else:
        key = draw(st.sampled_from([f"{position}.weight", f"{position}.bias"]))
        state[key] = draw(JUNK)
    # A later Repeat of the changed layer may be where the state stops fitting.
    names += tuple(
        f"{k}." for k, layer in enumerate(layers) if k > position and layer.get("index") == position
    )
    return description, names


@given(broken_descriptions())
def test_a_broken_description_names_the_place(case):
    description, names = case
    try:
        mv.network_from_description(description, max_parameters=10_000)
    except (ValueError, TypeError) as error:
        assert any(name in str(error) for name in names), (str(error), names)
