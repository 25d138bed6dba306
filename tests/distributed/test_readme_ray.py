"""The README's programs that start Ray (its ```python ray blocks) run as pasted, in a fresh
interpreter in this private network, and print what the README says they print."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"
BLOCK = re.compile(r"```python ray\n(.*?)```(?:\n\nIt prints `([^`]*)`)?", re.S)
PROGRAMS = BLOCK.findall(README.read_text())


def test_the_readme_shows_a_program_on_ray():
    assert PROGRAMS


@pytest.mark.parametrize(("source", "claimed"), PROGRAMS, ids=lambda p: p.split("\n")[0][:40])
def test_program_runs_as_pasted(tmp_path, source, claimed):
    program = tmp_path / "program.py"
    program.write_text(source)
    # A short TMPDIR: Ray's socket paths under it must stay within 107 characters.
    env = {"TMPDIR": "/tmp", "PATH": "/usr/bin:/bin", "HOME": str(tmp_path)}
    result = subprocess.run(
        [sys.executable, str(program)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=180,
        env=env,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    if claimed:
        assert result.stdout.strip() == claimed
