"""The wheel scripts/build_wheel.sh makes, installed where there is no compiler and no checkout.

The build reuses .venv/build, so it costs seconds; most of the test's half a minute is pip
installing numpy and scikit-learn (from its cache when it can) into a new venv.
(`pytest -m "not wheel"` leaves it out.)
"""

import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

pytestmark = pytest.mark.wheel

ROOT = Path(__file__).resolve().parent.parent
PYTHON312 = os.path.realpath(sys._base_executable)
COMPILERS = ["gcc", "cc", "g++", "c++", "clang", "clang++"]


def run(args, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, f"{args[:3]} failed:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return done.stdout


def test_wheel_installs_and_trains_without_a_compiler(tmp_path):
    out = run([str(ROOT / "scripts" / "build_wheel.sh"), str(tmp_path / "dist")])
    wheel = Path(out.strip().splitlines()[-1])
    assert wheel.parent == tmp_path / "dist" and wheel.is_file(), out
    assert "-manylinux_" in wheel.name, wheel.name
    with zipfile.ZipFile(wheel) as archive:
        (info,) = [n for n in archive.namelist() if n.endswith(".dist-info/WHEEL")]
        tags = archive.read(info).decode().splitlines()
    assert any(t.startswith("Tag: cp312-cp312-manylinux_") for t in tags), tags

    venv = tmp_path / "venv"
    run([PYTHON312, "-m", "venv", str(venv)])
    # A symlink to the venv's python would start the base interpreter: CPython finds the venv by
    # the pyvenv.cfg beside the path it was started by, not beside the link's target.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    python = bin_dir / "python"
    python.write_text(f'#!/bin/sh\nexec "{venv / "bin" / "python"}" "$@"\n')
    python.chmod(0o755)
    path = str(bin_dir)
    for compiler in COMPILERS:
        assert shutil.which(compiler, path=path) is None, compiler

    # pip keeps the caller's index settings and cache; nothing may be built from source, which
    # without a compiler could not work anyway.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "VIRTUAL_ENV"))}
    env |= {"PATH": path, "TQDM_DISABLE": "1"}
    for variable in ("CC", "CXX"):
        env.pop(variable, None)
    run(
        ["python", "-m", "pip", "install", "--quiet", "--disable-pip-version-check"]
        + ["--only-binary", ":all:", str(wheel), "numpy", "scikit-learn"],
        env=env,
        cwd=tmp_path,
    )

    # The example and its helper run from a folder of their own, so neither the checkout's
    # python/ nor its build output is on the import path.
    job = tmp_path / "job"
    job.mkdir()
    for name in ("train_digits.py", "cli_checks.py"):
        shutil.copy(ROOT / "examples" / name, job / name)
    found = run(
        [
            "python",
            "-c",
            "import _morvane, morvane, morvane._native as n, sys\n"
            "print(sys.prefix, _morvane.__file__, morvane.__file__, n.__file__, sep='\\n')",
        ],
        env=env,
        cwd=job,
    ).splitlines()
    assert found[0] == str(venv)
    site = venv / "lib" / "python3.12" / "site-packages"
    for module_file in found[1:]:
        assert Path(module_file).is_relative_to(site), found

    weights = tmp_path / "weights" / "digits.bin"
    log = run(
        ["python", "train_digits.py", "--epochs", "1", "--out", str(weights)], env=env, cwd=job
    )
    assert weights.is_file() and weights.stat().st_size > 0, log
    assert "predicts identically" in log, log
