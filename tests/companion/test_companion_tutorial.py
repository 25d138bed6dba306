"""The tutorial notebook runs top to bottom in a real kernel, as a newcomer would run it.

The kernel talks to this process over Unix sockets in a temporary folder: nothing listens on the
network. A failing cell
fails the test with that cell's error; the cells check their own results (the engine's gradients
against the hand-computed ones, the trained network's accuracy).
"""

import sys
from pathlib import Path

import nbformat
from jupyter_client.manager import KernelManager
from nbclient import NotebookClient

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def test_the_tutorial_runs_top_to_bottom(tmp_path):
    notebook = nbformat.read(EXAMPLES / "tutorial.ipynb", as_version=4)
    # A kernel of this very interpreter, so of the installed package.
    kernel = KernelManager(kernel_name="python3", transport="ipc", ip=str(tmp_path / "kernel"))
    kernel.kernel_spec.argv[0] = sys.executable
    client = NotebookClient(
        notebook,
        km=kernel,
        timeout=300,
        resources={"metadata": {"path": str(EXAMPLES)}},
    )
    client.execute()
    outputs = [out for cell in notebook.cells if cell.cell_type == "code" for out in cell.outputs]
    assert not [out for out in outputs if out.output_type == "error"]
    # What the notebook shows as pictures and tables, not as text only.
    shown = [out for out in outputs if out.output_type in ("display_data", "execute_result")]
    kinds = {kind for out in shown for kind in out.get("data", {})}
    assert {"image/svg+xml", "text/html", "image/png"} <= kinds, kinds
    # fit shows one display for its 60 epochs, which the saved notebook keeps in its last state.
    texts = [out["data"].get("text/plain", "") for out in shown]
    (progress,) = [text for text in texts if "epoch 1/60" in text]
    assert progress.splitlines()[-1].startswith("epoch 60/60: loss ")
    assert len(progress.splitlines()) == 60 and "%" not in progress
    assert any(text.startswith("SGDOptimizer(lr=0.1, momentum=0.9") for text in texts)
    # The neuron's drawing names its variables.
    svgs = [out["data"]["image/svg+xml"] for out in shown if "image/svg+xml" in out["data"]]
    assert all(f">{name}<" in svgs[0] for name in ("x1", "w1", "x2", "w2", "b", "o"))
