"""Every loader and saver, given a named pipe, a device or a directory, fails at once with one line
that names the path (the module's own methods with their fixed text), and changes nothing.

Opening a pipe waits for its other end, so the calls run in a child with a timeout: a loader or
saver that opens one fails the test, naming the path it waits on, instead of hanging the suite."""

import json
import os
import stat
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("safetensors")

CHILD = textwrap.dedent(
    """
    import json, sys, warnings
    import morvane as mv
    import numpy as np

    warnings.simplefilter("ignore")
    X, Y = np.ones((6, 3)), np.zeros(6)
    for PATH in sys.argv[1:]:
        net = mv.NeuralNetwork([mv.Linear(3, 4), mv.Tanh(), mv.Linear(4, 1)])
        mv.seed_weights(net, 0)
        before = mv.state_dict(net)
        print(json.dumps(["trying", PATH]), flush=True)
        try:
            {call}
        except Exception as error:
            outcome = [type(error).__name__, str(error)]
        else:
            outcome = None
        unchanged = all(np.array_equal(v, mv.state_dict(net)[k]) for k, v in before.items())
        print(json.dumps([PATH, outcome, unchanged]), flush=True)
    """
)

FIT = "mv.fit(net, mv.Adam(net), X, Y, mv.MSELoss, verbose=0, checkpoint=PATH"
CALLS = {
    "loadWeights": "net.loadWeights(PATH)",
    "saveWeights": "net.saveWeights(PATH)",
    "load_safetensors": "mv.load_safetensors(net, PATH)",
    "save_safetensors": "mv.save_safetensors(net, PATH)",
    "network_from_safetensors": "mv.network_from_safetensors(PATH)",
    "load_checkpoint": "mv.load_checkpoint(PATH, net, mv.Adam(net))",
    "save_checkpoint": "mv.save_checkpoint(PATH, net, mv.Adam(net))",
    "fit checkpoint": FIT + ")",
    "fit resume": FIT + ", resume=True)",
}
FIXED_TEXT = {"loadWeights", "saveWeights"}  # _morvane's methods: their message is fixed


def kind(path):
    return stat.S_IFMT(os.stat(path).st_mode)


@pytest.mark.parametrize("call", CALLS)
def test_a_pipe_device_or_directory_fails_at_once_naming_the_path(tmp_path, call):
    os.mkfifo(tmp_path / "pipe")
    (tmp_path / "directory").mkdir()
    paths = [str(tmp_path / "pipe"), "/dev/null", str(tmp_path / "directory")]
    kinds = [kind(path) for path in paths]
    child = CHILD.format(call=CALLS[call])
    try:
        result = subprocess.run(
            [sys.executable, "-c", child, *paths], capture_output=True, text=True, timeout=60
        )
    except subprocess.TimeoutExpired as waited:
        lines = (waited.stdout or b"").decode().splitlines()
        pytest.fail(f"{call} waits on {json.loads(lines[-1])[1] if lines else 'a path'}")
    assert result.returncode == 0, result.stderr
    outcomes = [json.loads(line) for line in result.stdout.splitlines()[1::2]]
    assert [path for path, *_ in outcomes] == paths
    for path, outcome, unchanged in outcomes:
        assert outcome is not None, f"{call} accepted {path}"
        name, message = outcome
        if call in FIXED_TEXT:
            assert outcome == ["RuntimeError", "Failed to open file"], path
        else:
            assert path in message and "\n" not in message, outcome
            assert name in ("OSError", "IsADirectoryError"), outcome
        assert unchanged, f"{call} changed the weights before refusing {path}"
    assert [kind(path) for path in paths] == kinds
    assert os.listdir(tmp_path / "directory") == []
