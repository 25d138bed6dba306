"""The tutorial notebook runs top to bottom in a real kernel, as a newcomer would run it, and shows
what it stores: its saved outputs are those of a fresh run (scripts/tutorial_outputs.py).

The kernel talks to this process over Unix sockets in a temporary folder: nothing listens on the
network. A failing cell fails the test with that cell's error; the cells check their own results
(the engine's gradients against the hand-computed ones, the trained network's accuracy).
"""

import importlib.util
import json
import re
from pathlib import Path

import nbformat
import pytest

ROOT = Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location(
    "tutorial_outputs", ROOT / "scripts" / "tutorial_outputs.py"
)
tutorial_outputs = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tutorial_outputs)


@pytest.fixture(scope="module")
def fresh():
    return tutorial_outputs.executed()


def shown(notebook):
    outputs = [out for cell in notebook.cells if cell.cell_type == "code" for out in cell.outputs]
    assert not [out for out in outputs if out.output_type == "error"]
    return [out for out in outputs if out.output_type in ("display_data", "execute_result")]


def test_the_tutorial_runs_top_to_bottom(fresh):
    outputs = shown(fresh)
    # What the notebook shows as pictures and tables, not as text only.
    kinds = {kind for out in outputs for kind in out.get("data", {})}
    assert {"image/svg+xml", "text/html", "image/png"} <= kinds, kinds
    # fit shows one display for its 60 epochs, which the saved notebook keeps in its last state.
    texts = [out["data"].get("text/plain", "") for out in outputs]
    (progress,) = [text for text in texts if "epoch 1/60" in text]
    assert progress.splitlines()[-1].startswith("epoch 60/60: loss ")
    assert len(progress.splitlines()) == 60 and "%" not in progress
    assert any(text.startswith("SGDOptimizer(lr=0.1, momentum=0.9") for text in texts)
    # The neuron's drawing names its variables.
    svgs = [out["data"]["image/svg+xml"] for out in outputs if "image/svg+xml" in out["data"]]
    assert all(f">{name}<" in svgs[0] for name in ("x1", "w1", "x2", "w2", "b", "o"))


def test_the_players_show_the_neuron_and_the_blocked_pass(fresh):
    pages = [out["data"]["text/html"] for out in shown(fresh) if "morvane-player" in str(out)]
    assert len(pages) == 3
    frames = [json.loads(re.search(r"const frames = (.*);\n", page)[1]) for page in pages]
    neuron, blocked, through = frames
    assert len(neuron) == 6 and neuron[1]["caption"].startswith("Step 1 of 5: expand o: n += ")
    never = "Never expanded (each still waits for a consumer): h, node 3 (multiply)."
    assert blocked[-1]["caption"].endswith(never) and blocked[-1]["stuck"]
    assert not through[-1]["stuck"] and "expand h:" in str(through)


def test_the_stored_outputs_are_those_of_a_fresh_run(fresh):
    stored = nbformat.read(tutorial_outputs.TUTORIAL, as_version=4)
    assert tutorial_outputs.comparable(stored) == tutorial_outputs.comparable(fresh), (
        "examples/tutorial.ipynb's outputs are stale: run scripts/tutorial_outputs.py"
    )
