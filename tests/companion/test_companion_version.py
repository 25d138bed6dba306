"""The version a user reads at run time is the one the distribution was built with."""

import tomllib
from importlib.metadata import version
from pathlib import Path

import morvane

ROOT = Path(__file__).resolve().parents[2]


def test_version_is_the_projects():
    declared = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    assert morvane.__version__ == declared == version("morvane")
    assert "__version__" in morvane.__all__
