"""Networks as plain data: pickled, sent to another process, rebuilt identical."""

import copyreg
import multiprocessing
import pickle
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import morvane as mv
import numpy as np
import pytest

README = Path(__file__).resolve().parents[2] / "README.md"
X = np.random.default_rng(2).normal(size=(6, 3))


def every_layer_net():
    net = mv.NeuralNetwork(
        [
            mv.Linear(3, 6),
            mv.LeakyReLU(0.0123456789012345),
            mv.Linear(6, 6, "xavier"),
            mv.ELU(1.1),
            mv.Linear(6, 5),
            mv.SiLU(),
            mv.Sigmoid(),
            mv.Tanh(),
            mv.ReLU(),
            mv.Linear(5, 4),
            mv.Softmax(),
        ]
    )
    mv.seed_weights(net, 8)
    return net


def test_a_pickled_description_rebuilds_an_identical_network():
    net = every_layer_net()
    description = pickle.loads(pickle.dumps(mv.describe_network(net)))
    rebuilt = mv.network_from_description(description)
    assert rebuilt.getNetworkArchitecture() == net.getNetworkArchitecture()
    assert mv.predict(rebuilt, X).tobytes() == mv.predict(net, X).tobytes()
    assert description["layers"][1] == {
        "type": "LeakyReLU",
        "alpha": 0.0123456789012345,
    }  # not rounded


def test_description_holds_only_builtins_and_arrays():
    def plain(value):
        if isinstance(value, dict):
            return all(isinstance(k, str) and plain(v) for k, v in value.items())
        if isinstance(value, list):
            return all(plain(v) for v in value)
        return isinstance(value, str | int | float | np.ndarray)

    assert plain(mv.describe_network(every_layer_net()))


def test_clone_shares_nothing_with_the_original():
    net = every_layer_net()
    copy = mv.clone(net)
    before = mv.predict(net, X)
    optimizer = mv.GradientDescentOptimizer(0.5, copy)
    mv.fit(copy, optimizer, X, np.zeros((6, 4)), mv.MSELoss, epochs=2, batch_size=3, seed=0)
    assert not np.array_equal(mv.predict(copy, X), before)
    assert mv.predict(net, X).tobytes() == before.tobytes()


def test_a_layer_listed_twice_stays_one_layer():
    shared = mv.Linear(3, 3)
    net = mv.NeuralNetwork([shared, mv.Tanh(), shared, mv.Linear(3, 1)])
    description = mv.describe_network(net)
    assert description["layers"][2] == {"type": "Repeat", "index": 0}
    layers = mv.network_from_description(description).layers
    assert layers[0] is layers[2] and layers[0] is not shared


def predict_elsewhere(description):
    """Runs in a fresh interpreter: nothing but the description crosses over."""
    import morvane

    return morvane.predict(morvane.network_from_description(description), X)


def test_a_spawned_process_predicts_the_same_numbers():
    net = every_layer_net()
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(max_workers=1, mp_context=context) as pool:
        remote = pool.submit(predict_elsewhere, mv.describe_network(net)).result(timeout=120)
    assert remote.tobytes() == mv.predict(net, X).tobytes()


def test_the_modules_classes_stay_unpicklable():
    import morvane  # noqa: F401 (importing the companion must not register anything)

    net = every_layer_net()
    for obj in (net, net.layers[0], net.layers[0].W, mv.Var(1.0)):
        with pytest.raises(TypeError):
            pickle.dumps(obj)
    ours = {"_morvane", "morvane"}
    assert not [cls for cls in copyreg.dispatch_table if cls.__module__ in ours]


@pytest.mark.parametrize(
    "layers, message",
    [
        ([{"type": "Conv2d"}], "unknown layer type 'Conv2d'"),
        ([{"type": "Linear", "in_dim": 3}], "lacks 'out_dim'"),
        ([{"type": "LeakyReLU"}], "lacks 'alpha'"),
        ([{"type": "ReLU"}, {"type": "Repeat", "index": 1}], "Repeat of position 1"),
        ([{"type": "Repeat", "index": -1}], "Repeat of position -1"),
        (["ReLU"], "must be a dict with a 'type'"),
    ],
)
def test_malformed_descriptions_are_refused(layers, message):
    with pytest.raises(ValueError, match=message):
        mv.network_from_description({"layers": layers, "state": {}})


def test_description_state_is_checked_like_a_state_dict():
    description = mv.describe_network(every_layer_net())
    del description["state"]["9.bias"]
    with pytest.raises(ValueError, match="missing 9.bias"):
        mv.network_from_description(description)


def test_empty_network():
    description = mv.describe_network(mv.NeuralNetwork([]))
    assert description == {"layers": [], "state": {}}
    assert mv.network_from_description(description).getNetworkArchitecture() == "[]"


def test_the_readme_answers_the_pickling_error():
    """Searching for the error Python prints leads to the README's way round it."""
    program = "import pickle, morvane\npickle.dumps(morvane.NeuralNetwork([morvane.Linear(2, 1)]))"
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True)
    printed = result.stderr.strip().splitlines()[-1]
    assert printed.startswith("TypeError: cannot pickle")
    section = README.read_text().split("**Networks in other processes.**")[1].split("\n## ")[0]
    assert printed in section
    assert "describe_network" in section and "network_from_description" in section
