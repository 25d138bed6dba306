"""State dicts and safetensors checkpoints, in PyTorch's names and layouts."""

import os

import morvane as mv
import numpy as np
import pytest
from helpers import values


def make_net(seed=0):
    net = mv.NeuralNetwork(
        [mv.Linear(3, 5), mv.LeakyReLU(0.123456789), mv.Linear(5, 4), mv.ELU(0.7), mv.Linear(4, 2)]
    )
    mv.seed_weights(net, seed)
    for k, layer in enumerate(net.layers[::2]):  # non-zero biases, so a swapped bias shows
        for j in range(layer.b.cols):
            layer.b[0, j] = 0.1 * (k + 1) + 0.01 * j
    return net


X = np.random.default_rng(5).normal(size=(7, 3))


def test_names_shapes_and_layout_follow_pytorch():
    net = make_net()
    state = mv.state_dict(net)
    assert list(state) == ["0.weight", "0.bias", "2.weight", "2.bias", "4.weight", "4.bias"]
    layer = net.layers[2]
    assert state["2.weight"].shape == (4, 5)  # (out, in)
    assert state["2.weight"].tolist() == np.array(values(layer.W)).T.tolist()
    assert state["2.bias"].tolist() == values(layer.b)[0]
    assert all(a.dtype == np.float64 and a.flags.c_contiguous for a in state.values())


def test_load_into_a_fresh_network_reproduces_it_to_the_bit():
    source, target = make_net(0), make_net(1)
    mv.load_state_dict(target, mv.state_dict(source))
    assert mv.predict(target, X).tobytes() == mv.predict(source, X).tobytes()


def test_loading_writes_into_the_existing_weights():
    net = make_net(0)
    view = net.layers[0].W[1, 2]
    optimizer = mv.SGDOptimizer(0.1, net, momentum=0.9)
    mv.load_state_dict(net, mv.state_dict(make_net(1)))
    assert view.val == mv.state_dict(net)["0.weight"][2, 1]
    optimizer.optimize()  # still steps the same weights (all gradients are 0: nothing moves)
    assert view.val == mv.state_dict(net)["0.weight"][2, 1]


@pytest.mark.parametrize("dtype", [np.float32, np.int32, np.float16])
def test_other_real_dtypes_are_converted(dtype):
    net = make_net()
    state = {k: v.astype(dtype) for k, v in mv.state_dict(make_net(2)).items()}
    mv.load_state_dict(net, state)
    for key, array in mv.state_dict(net).items():
        assert np.array_equal(array, state[key].astype(np.float64))


def _broken(kind):
    state = dict(mv.state_dict(make_net(3)))
    if kind == "missing":
        del state["4.bias"]
    elif kind == "unexpected":
        state["6.weight"] = np.zeros((1, 2))
    elif kind == "shape":
        state["4.weight"] = np.zeros((4, 2))  # the transpose: (in, out)
    elif kind == "bias shape":
        state["4.bias"] = np.zeros((1, 2))
    elif kind == "complex":
        state["4.bias"] = np.zeros(2, dtype=complex)
    elif kind == "strings":
        state["4.bias"] = np.array(["a", "b"])
    return state


@pytest.mark.parametrize(
    "kind, error, message",
    [
        ("missing", ValueError, "missing 4.bias"),
        ("unexpected", ValueError, "unexpected 6.weight"),
        ("shape", ValueError, r"4.weight has shape \(4, 2\), the network needs \(2, 4\)"),
        ("bias shape", ValueError, r"4.bias has shape \(1, 2\)"),
        ("complex", TypeError, "4.bias must hold real numbers"),
        ("strings", TypeError, "4.bias must hold real numbers"),
    ],
)
def test_a_bad_state_changes_nothing(kind, error, message):
    net = make_net(0)
    before = mv.state_dict(net)
    with pytest.raises(error, match=message):
        mv.load_state_dict(net, _broken(kind))
    after = mv.state_dict(net)
    assert all(np.array_equal(before[k], after[k]) for k in before)


def test_nan_weights_load_as_they_are():
    net = make_net()
    state = mv.state_dict(net)
    state["0.bias"][1] = np.nan
    mv.load_state_dict(net, state)
    assert np.isnan(net.layers[0].b[0, 1].val)


def test_network_without_linear_layers_has_an_empty_state():
    net = mv.NeuralNetwork([mv.ReLU(), mv.Softmax()])
    assert mv.state_dict(net) == {}
    mv.load_state_dict(net, {})
    with pytest.raises(ValueError, match="unexpected 0.weight"):
        mv.load_state_dict(net, {"0.weight": np.zeros((1, 1))})


def test_a_layer_listed_twice_appears_at_both_positions():
    shared = mv.Linear(3, 3)
    net = mv.NeuralNetwork([shared, mv.Tanh(), shared])
    state = mv.state_dict(net)
    assert np.array_equal(state["0.weight"], state["2.weight"])
    state["2.weight"] = state["2.weight"] + 1.0  # the later position wins, as in loadWeights
    mv.load_state_dict(net, state)
    assert np.array_equal(mv.to_numpy(shared.W).T, state["2.weight"])


# safetensors ----------------------------------------------------------------------------------


safetensors_numpy = pytest.importorskip("safetensors.numpy")


def test_safetensors_round_trip_rebuilds_every_layer(tmp_path):
    net = make_net()
    path = tmp_path / "net.safetensors"
    mv.save_safetensors(net, path)
    rebuilt = mv.network_from_safetensors(path)
    assert rebuilt.getNetworkArchitecture() == net.getNetworkArchitecture()
    assert mv.predict(rebuilt, X).tobytes() == mv.predict(net, X).tobytes()
    other = make_net(9)
    mv.load_safetensors(other, str(path))
    assert mv.predict(other, X).tobytes() == mv.predict(net, X).tobytes()


def test_saved_file_holds_plain_tensors_and_the_layer_list(tmp_path):
    path = tmp_path / "net.safetensors"
    mv.save_safetensors(make_net(), path)
    from safetensors import safe_open

    with safe_open(str(path), framework="np") as f:
        assert f.metadata()["format"] == "pt"
        assert '"alpha": 0.123456789' in f.metadata()["morvane.layers"]
        assert f.get_tensor("2.weight").shape == (4, 5)
    assert os.listdir(tmp_path) == ["net.safetensors"]


def test_a_failed_save_leaves_the_old_file_and_no_partial_one(tmp_path):
    path = tmp_path / "net.safetensors"
    mv.save_safetensors(make_net(0), path)
    old = path.read_bytes()
    (tmp_path / "blocked").mkdir()
    with pytest.raises(OSError):
        mv.save_safetensors(make_net(1), tmp_path / "blocked")  # a directory is in the way
    assert path.read_bytes() == old
    assert sorted(os.listdir(tmp_path)) == ["blocked", "net.safetensors"]


def foreign_file(tmp_path, state):
    """A file as another program writes it: tensors only, no layer list."""
    path = tmp_path / "foreign.safetensors"
    safetensors_numpy.save_file(state, str(path))
    return path


def test_file_without_layer_list_needs_the_activation(tmp_path):
    net = make_net()
    path = foreign_file(tmp_path, mv.state_dict(net))
    with pytest.raises(ValueError, match="which layer sits at position 1"):
        mv.network_from_safetensors(path)
    rebuilt = mv.network_from_safetensors(path, activation=mv.Tanh)
    assert rebuilt.getNetworkArchitecture() == "Linear(3, 5)\nTanh()\nLinear(5, 4)\nTanh()\n" + (
        "Linear(4, 2)\n"
    )
    assert mv.state_dict(rebuilt)["4.weight"].tobytes() == mv.state_dict(net)["4.weight"].tobytes()


def test_file_of_linear_layers_only_needs_no_activation(tmp_path):
    state = {"0.weight": np.ones((4, 2)), "0.bias": np.zeros(4), "1.weight": np.ones((1, 4))}
    state["1.bias"] = np.array([0.5])
    net = mv.network_from_safetensors(foreign_file(tmp_path, state))
    assert mv.predict(net, [[1.0, 2.0]]).tolist() == [[12.5]]


@pytest.mark.parametrize(
    "state, message",
    [
        ({"layer.0.weight": np.ones((2, 2))}, "not a '<position>.weight'"),
        ({"0.weight": np.ones((2, 2))}, "holds 0.weight but no 0.bias"),
        (
            {"0.weight": np.ones((3, 2)), "0.bias": np.ones(3), "1.weight": np.ones((1, 4))}
            | {"1.bias": np.ones(1)},
            "1.weight takes 4 inputs, but the layer before gives 3",
        ),
        ({"0.weight": np.ones(3), "0.bias": np.ones(3)}, r"shape \(3,\), not \(out, in\)"),
    ],
)
def test_foreign_file_errors_name_the_tensor(tmp_path, state, message):
    with pytest.raises(ValueError, match=message):
        mv.network_from_safetensors(foreign_file(tmp_path, state))


# PyTorch, where installed ---------------------------------------------------------------------


def test_pytorch_sequential_loads_a_saved_file_as_it_is(tmp_path):
    torch = pytest.importorskip("torch")
    import safetensors.torch

    net = mv.NeuralNetwork([mv.Linear(3, 5), mv.ReLU(), mv.Linear(5, 2)])
    mv.seed_weights(net, 4)
    path = tmp_path / "net.safetensors"
    mv.save_safetensors(net, path)
    model = torch.nn.Sequential(torch.nn.Linear(3, 5), torch.nn.ReLU(), torch.nn.Linear(5, 2))
    model.double().load_state_dict(safetensors.torch.load_file(str(path)))  # strict
    with torch.no_grad():
        expected = model(torch.from_numpy(X)).numpy()
    np.testing.assert_allclose(mv.predict(net, X), expected, rtol=1e-12, atol=1e-14)


def test_a_file_saved_from_pytorch_builds_the_same_network(tmp_path):
    torch = pytest.importorskip("torch")
    import safetensors.torch

    torch.manual_seed(0)
    model = torch.nn.Sequential(
        torch.nn.Linear(3, 8), torch.nn.Sigmoid(), torch.nn.Linear(8, 8), torch.nn.Sigmoid(),
        torch.nn.Linear(8, 2),
    )  # fmt: skip
    path = tmp_path / "torch.safetensors"
    safetensors.torch.save_file(model.state_dict(), str(path))  # float32, no layer list
    net = mv.network_from_safetensors(path, activation=mv.Sigmoid)
    with torch.no_grad():
        expected = model(torch.from_numpy(X).float()).double().numpy()
    np.testing.assert_allclose(mv.predict(net, X), expected, rtol=1e-5, atol=1e-6)
