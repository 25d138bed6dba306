"""NeuralNetwork: layer list, forward pass, architecture text and shared layers."""

import gc
import math

import pytest
from _morvane import (
    ELU,
    Layer,
    LeakyReLU,
    Linear,
    Matrix,
    NeuralNetwork,
    ReLU,
    Sigmoid,
    Softmax,
    Tanh,
)
from helpers import from_rows, linear_by_hand, values


def relu_by_hand(rows):
    return [[x if x > 0 else 0.0 for x in row] for row in rows]


X = [[0.5, -1.0], [2.0, 0.25], [-3.0, 1.5], [0.0, 0.0], [1.0, 1.0]]


# --- empty network -----------------------------------------------------------------------------


def test_empty_network():
    net = NeuralNetwork([])
    assert net.getLayers() == []
    assert net.layers == []
    assert net.getNetworkArchitecture() == "[]"
    assert repr(net) == "NeuralNetwork =\n[]"
    inp = from_rows([[1.5, -2.0, 3.0]])
    out = net.forward(inp)
    assert values(out) == [[1.5, -2.0, 3.0]]
    inp[0, 1].val = 7.0  # the result holds the input's own nodes
    assert out[0, 1].val == 7.0


# --- architecture and forward ------------------------------------------------------------------


def test_linear_relu_network():
    linear = Linear(2, 3)
    linear.b[0, 0] = -0.5
    linear.b[0, 2] = 0.125
    net = NeuralNetwork([linear, ReLU()])
    assert net.getNetworkArchitecture() == "Linear(2, 3)\nReLU()\n"
    assert repr(net) == "NeuralNetwork =\nLinear(2, 3)\nReLU()\n"
    out = net.forward(from_rows(X))
    assert (out.rows, out.cols) == (5, 3)
    assert values(out) == relu_by_hand(linear_by_hand(X, linear))
    assert all(v >= 0.0 for row in values(out) for v in row)


def test_three_layer_architecture_and_forward():
    first, second = Linear(2, 4), Linear(4, 1)
    net = NeuralNetwork((first, ReLU(), second))  # any sequence will do
    assert repr(net) == "NeuralNetwork =\nLinear(2, 4)\nReLU()\nLinear(4, 1)\n"
    hidden = relu_by_hand(linear_by_hand(X, first))
    assert values(net.forward(from_rows(X))) == linear_by_hand(hidden, second)


def test_add_layer_appends_and_is_applied():
    linear = Linear(2, 2)
    net = NeuralNetwork([linear])
    net.addLayer(Sigmoid())
    net.addLayer(layer=LeakyReLU(0.5))
    assert net.getNetworkArchitecture() == "Linear(2, 2)\nSigmoid()\nLeakyReLU(alpha=0.500000)\n"
    hidden = linear_by_hand(X, linear)
    expected = [[1.0 / (math.exp(-x) + 1.0) for x in row] for row in hidden]
    assert values(net.forward(from_rows(X))) == expected


def test_network_input_is_not_changed():
    inp = from_rows(X)
    NeuralNetwork([Linear(2, 2), Tanh(), Softmax()]).forward(inp)
    assert values(inp) == X


def test_same_layer_listed_twice_is_applied_twice():
    relu = ReLU()
    net = NeuralNetwork([relu, relu])
    assert net.getNetworkArchitecture() == "ReLU()\nReLU()\n"
    assert values(net.forward(from_rows(X))) == relu_by_hand(X)
    leaky = LeakyReLU(0.5)
    assert values(NeuralNetwork([leaky, leaky]).forward(from_rows([[-4.0, 2.0]]))) == [
        [-4.0 * 0.5 * 0.5, 2.0]
    ]
    square = Linear(2, 2)
    net = NeuralNetwork([square, ELU(1.0)])
    net.addLayer(square)
    assert net.getNetworkArchitecture() == "Linear(2, 2)\nELU(alpha=1.000000)\nLinear(2, 2)\n"
    hidden = [
        [x if x > 0 else (math.exp(x) - 1.0) * 1.0 for x in row]
        for row in linear_by_hand(X, square)
    ]
    assert values(net.forward(from_rows(X))) == linear_by_hand(hidden, square)


def test_failing_layer_leaves_network_usable():
    net = NeuralNetwork([Linear(3, 2), ReLU()])
    with pytest.raises(RuntimeError, match=r"Dimension mismatch .* \(1, 2\) @ \(3, 2\)"):
        net.forward(Matrix(1, 2))
    assert net.getNetworkArchitecture() == "Linear(3, 2)\nReLU()\n"
    assert net.forward(Matrix(4, 3)).rows == 4


def test_forward_of_graph_reaches_the_weights():
    linear = Linear(2, 1)
    net = NeuralNetwork([linear, Sigmoid()])
    out = net.forward(from_rows([[2.0, -3.0]]))
    y = out[0, 0]
    y.grad = 1.0
    y.backward()
    s = y.val
    slope = (1.0 - s) * s
    assert [linear.W[0, 0].grad, linear.W[1, 0].grad] == [slope * 2.0, slope * -3.0]
    assert linear.b[0, 0].grad == slope


# --- the layer list ----------------------------------------------------------------------------


def test_layer_lists_are_fresh_copies_of_the_same_objects():
    linear, relu = Linear(2, 3), ReLU()
    given = [linear, relu]
    net = NeuralNetwork(given)
    given.append(Sigmoid())
    given[0] = Tanh()

    first, second = net.layers, net.getLayers()
    assert first is not second
    assert first[0] is linear and first[1] is relu
    assert second[0] is linear and second[1] is relu
    first.append(Sigmoid())
    second.clear()
    second.append(relu)
    assert net.layers == [linear, relu]
    assert net.getNetworkArchitecture() == "Linear(2, 3)\nReLU()\n"


def test_listed_layer_keeps_its_type_and_identity_without_other_holders():
    net = NeuralNetwork([Linear(2, 3), ELU(0.5)])
    gc.collect()
    linear, elu = net.layers
    assert type(linear) is Linear and type(elu) is ELU
    assert (linear.W.rows, linear.W.cols) == (2, 3)
    assert net.getLayers()[0] is linear  # same Python object while one is alive
    assert elu.name == "ELU(alpha=0.500000)"


def test_change_through_a_listed_layer_is_seen_by_the_network():
    linear = Linear(2, 1)
    net = NeuralNetwork([linear])
    net.layers[0].W[0, 0] = 10.0
    assert linear.W[0, 0].val == 10.0
    assert values(net.forward(from_rows(X))) == linear_by_hand(X, linear)


def test_layer_shared_by_two_networks():
    shared = Linear(2, 2)
    first = NeuralNetwork([shared, ReLU()])
    second = NeuralNetwork([shared])
    before = values(second.forward(from_rows(X)))
    for m in (shared.W, shared.b):
        for i in range(m.rows):
            for j in range(m.cols):
                m[i, j].grad = 1.0
    first.layers[0].optimizeWeights(0.5)
    after = values(second.forward(from_rows(X)))
    assert after != before
    assert after == linear_by_hand(X, shared)


def test_layers_survive_their_network():
    net = NeuralNetwork([Linear(2, 2)])
    linear = net.layers[0]
    del net
    gc.collect()
    assert values(NeuralNetwork([linear]).forward(from_rows(X))) == linear_by_hand(X, linear)


def test_python_override_is_not_run_by_the_network():
    class Loud(Linear):
        def forward(self, input):
            raise AssertionError("the network must run the native forward")

    layer = Loud(2, 1)
    net = NeuralNetwork([layer])
    assert net.layers[0] is layer
    assert values(net.forward(from_rows(X))) == linear_by_hand(X, layer)


# --- rejected arguments ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args",
    [(), ([None],), ([ReLU(), None],), (None,), ([ReLU(), 1.0],), (ReLU(),), ("ReLU()",)],
    ids=["missing", "none-entry", "none-second", "none-list", "number", "bare-layer", "str"],
)
def test_constructor_rejects_non_layers(args):
    with pytest.raises(TypeError):
        NeuralNetwork(*args)


@pytest.mark.parametrize("bad", [None, 1, "ReLU()", [ReLU()], NeuralNetwork([])])
def test_add_layer_rejects_non_layers(bad):
    net = NeuralNetwork([ReLU()])
    with pytest.raises(TypeError):
        net.addLayer(bad)
    assert net.getNetworkArchitecture() == "ReLU()\n"
    assert all(isinstance(layer, Layer) for layer in net.layers)


def test_layers_property_is_read_only():
    net = NeuralNetwork([ReLU()])
    with pytest.raises(AttributeError):
        net.layers = []
    assert len(net.layers) == 1
    assert not isinstance(net, Layer)
