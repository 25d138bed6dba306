"""The README's programs run as pasted, and print what the README says they print."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[1] / "README.md"
BLOCK = re.compile(r"```python\n(.*?)```(?:\n\nIt prints `([^`]*)`)?", re.S)
PROGRAMS = BLOCK.findall(README.read_text())


def test_the_readme_has_programs():
    assert len(PROGRAMS) >= 2


@pytest.mark.parametrize(("source", "claimed"), PROGRAMS, ids=lambda p: p.split("\n")[0][:40])
def test_program_runs_as_pasted(tmp_path, source, claimed):
    program = tmp_path / "program.py"
    program.write_text(source)
    result = subprocess.run(
        [sys.executable, str(program)], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    if claimed:
        assert result.stdout.strip() == claimed
