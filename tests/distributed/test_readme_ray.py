"""The programs of README.md and docs/*.md that start Ray (their ```python ray blocks) run as
pasted, in a fresh interpreter in this private network, and print what the text says they
print."""

import subprocess
import sys

import pytest
from doc_programs import programs


def test_the_documents_show_programs_on_ray():
    assert programs("python ray")


@pytest.mark.parametrize("block", programs("python ray"))
def test_program_runs_as_pasted(tmp_path, block):
    program = tmp_path / "program.py"
    program.write_text(block.source)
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
    if block.claimed:
        assert result.stdout.strip() == block.claimed
