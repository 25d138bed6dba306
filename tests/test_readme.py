"""The programs of README.md and docs/*.md run as pasted, and print what the text says they
print (tests/doc_programs.py says how blocks are read; those that start Ray run in
tests/distributed/test_readme_ray.py)."""

import subprocess
import sys

import pytest
from doc_programs import KINDS, blocks, programs, python_blocks


def test_every_python_block_runs_somewhere_or_says_why_not():
    unaccounted = [
        f"{b.where} (```{b.info})"
        for b in python_blocks()
        if b.not_run is None and b.info not in KINDS
    ]
    assert not unaccounted, (
        f"blocks no test runs: {unaccounted}; make them ```python or ```python ray programs, "
        "or put <!-- not run: reason --> on the line before"
    )
    # The reader still finds the blocks of the pages that have them.
    pages = {b.where.split(":")[0] for b in python_blocks()}
    assert {"README.md", "docs/companion.md", "docs/sweeps.md"} <= pages


def test_the_reader_is_not_fooled(tmp_path):
    """A marker belongs to the block right after it, fences of other languages are no programs,
    and the claimed output is the paragraph right after the block."""
    page = tmp_path / "page.md"
    page.write_text(
        "<!-- not run: a fragment -->\n```python\nx + 1\n```\n\n"
        "```python\nprint(1)\n```\n\nIt prints `1`\n\n"
        "```bash\nls\n```\n\n```py\nprint(2)\n```\n"
    )
    found = blocks(page)
    assert [(b.info, b.source, b.claimed, b.not_run) for b in found] == [
        ("python", "x + 1\n", None, "a fragment"),
        ("python", "print(1)\n", "1", None),
        ("bash", "ls\n", None, None),
        ("py", "print(2)\n", None, None),
    ]


@pytest.mark.parametrize("block", programs("python"))
def test_program_runs_as_pasted(tmp_path, block):
    program = tmp_path / "program.py"
    program.write_text(block.source)
    result = subprocess.run(
        [sys.executable, str(program)], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    if block.claimed:
        assert result.stdout.strip() == block.claimed
