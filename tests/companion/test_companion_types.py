"""Types: the shipped stubs match the modules, and mypy sees what a user's program does."""

import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

USER_PROGRAM = """
import numpy as np

import _morvane
import morvane as mv
from _morvane import operations


def train() -> float:
    a, b = _morvane.Var(0.5), _morvane.Var(2.0)
    f = (a * b).sin() + operations.exp(a) / b - a**3
    f.grad = 1.0
    f.backward()
    m: _morvane.Matrix = mv.to_matrix([[1.0, 2.0], [3.0, 4.0]]).tanh() @ mv.Matrix(2, 2)
    net = mv.NeuralNetwork([mv.Linear(2, 8), mv.ReLU(), mv.Linear(8, 1), mv.Sigmoid()])
    mv.seed_weights(net, 0, init=["he", "xavier"])
    optimizer = mv.SGDOptimizer(0.1, net, momentum=0.9)
    x = np.random.default_rng(0).normal(size=(32, 2))
    y = (x[:, 0] > 0).astype(float)
    history = mv.fit(
        net, optimizer, x, y, mv.BCELoss, epochs=2, batch_size=8, seed=0,
        metrics={"accuracy": mv.accuracy}, lr_schedule=lambda epoch: 0.1 / (epoch + 1),
    )
    probs: np.ndarray = mv.predict(net, x, batch_size=16)
    state = mv.state_dict(net)
    mv.load_state_dict(net, state)
    copy = mv.network_from_description(mv.describe_network(net))
    mv.set_learning_rate(optimizer, mv.learning_rate(optimizer) / 2)
    assert mv.gradcheck(lambda v, w: (v * w).tanh(), [0.3, -0.2])
    assert mv.to_numpy(m).shape == (2, 2) and m[0, 0].val == 0.0
    return history["loss"][-1] + float(probs.sum()) + len(copy.layers) + a.grad


def misuses() -> None:
    net = mv.NeuralNetwork([mv.Linear(2, 1)])
    net.forward([[1.0, 2.0]])  # planted: arg-type
    mv.to_numpy(np.zeros((2, 2)))  # planted: arg-type
    mv.Linear(2, 3, init=5)  # planted: arg-type
    operations.sin("x")  # planted: call-overload
    mv.fit(net, net, [[1.0, 2.0]], [1.0], mv.MSELoss)  # planted: arg-type
    mv.seed_weights(net, seed="0")  # planted: arg-type
    label: str = mv.predict(net, [[1.0, 2.0]])  # planted: assignment
    mv.Var(1.0).val = "high"  # planted: assignment


if __name__ == "__main__":
    print(f"ran: {train():.3f}")
"""


def run(args, cwd):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    pytest.importorskip("mypy")
    return tmp_path_factory.mktemp("mypy-cache")


def test_mypy_catches_each_planted_misuse_and_nothing_else(tmp_path, mypy_cache):
    program = tmp_path / "user_program.py"
    program.write_text(textwrap.dedent(USER_PROGRAM))
    planted = {
        (number, match.group(1))
        for number, line in enumerate(program.read_text().splitlines(), start=1)
        if (match := re.search(r"# planted: ([a-z-]+)", line))
    }
    # From a scratch directory, so only the installed packages and their stubs are seen.
    result = run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(mypy_cache), program.name],
        cwd=tmp_path,
    )
    error = re.compile(r"^user_program\.py:(\d+): error: .*\[([a-z-]+)\]$", re.M)
    reported = {(int(m.group(1)), m.group(2)) for m in error.finditer(result.stdout)}
    assert reported == planted, result.stdout
    # The part mypy accepts also runs.
    ran = run([sys.executable, program.name], cwd=tmp_path)
    assert ran.returncode == 0 and ran.stdout.startswith("ran: "), ran.stderr


def test_the_package_passes_strict_mypy(mypy_cache):
    result = run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(mypy_cache), "-p", "morvane"],
        cwd=ROOT / "python",
    )
    assert result.returncode == 0, result.stdout


def stubs_generated_now(module, out):
    result = run(
        [sys.executable, "-m", "pybind11_stubgen", module, "--root-suffix=-stubs", "--exit-code",
         "-o", str(out)],
        cwd=out,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr


# Paragraphs the shipped stubs add beneath a docstring of the module's own (which stays as it
# is): they open with a blank line and run to the docstring's end.
NOTES_BELOW = ["Perofrm backpropagation from the current variable, and accumulate gradients."]


def without_notes(text):
    for line in NOTES_BELOW:
        if line in text:
            text, found = re.subn(
                rf"({re.escape(line)}\n)\n(?: +\S[^\n]*\n)+?(?= +\"\"\")", r"\1", text
            )
            assert found == 1, f"no note below {line!r}"
    return text


def test_shipped_stubs_are_what_the_generator_makes_now(tmp_path):
    pytest.importorskip("pybind11_stubgen")
    stubs_generated_now("_morvane", tmp_path)
    stubs_generated_now("morvane._native", tmp_path)
    pairs = [
        (tmp_path / "_morvane-stubs" / name, ROOT / "python" / "_morvane-stubs" / name)
        for name in ("__init__.pyi", "operations.pyi")
    ]
    pairs.append((tmp_path / "morvane-stubs" / "_native.pyi", ROOT / "python/morvane/_native.pyi"))
    assert sorted(p.name for p in (tmp_path / "_morvane-stubs").iterdir()) == [
        "__init__.pyi",
        "operations.pyi",
    ]
    for fresh, kept in pairs:
        assert fresh.read_text() == without_notes(kept.read_text()), (
            f"{kept.relative_to(ROOT)} is stale: run pybind11-stubgen (_morvane or "
            "morvane._native) --root-suffix=-stubs -o OUT and copy the result over it"
        )
