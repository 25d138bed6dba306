"""The examples written with the companion run, and a seed makes a run repeatable."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def run_example(name, *args, cwd):
    return subprocess.run(
        [sys.executable, str(EXAMPLES / name), *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_moons_learns_and_plots(tmp_path):
    plot = ["--plot", "moons.png"] if importlib.util.find_spec("matplotlib") else ["--no-plot"]
    result = run_example("moons.py", "--epochs", "30", *plot, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    accuracy = float(result.stdout.split("points: ")[1].split("%")[0])
    assert accuracy >= 95.0
    if "--plot" in plot:
        assert (tmp_path / "moons.png").read_bytes()[:4] == b"\x89PNG"


def test_digits_run_is_repeatable_with_one_seed(tmp_path):
    pytest.importorskip("sklearn")
    pytest.importorskip("tqdm")
    weights = []
    for k in range(2):
        out = tmp_path / f"run{k}.bin"
        result = run_example("train_digits.py", "--epochs", "1", "--out", str(out), cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        weights.append(out.read_bytes())
    assert weights[0] == weights[1]
