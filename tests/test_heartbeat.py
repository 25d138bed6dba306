"""The test command keeps saying what it waits for: scripts/heartbeat.sh for the shell's waits,
tests/heartbeat.py for a test that runs long. A period of one second stands in for the minute."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
HELPER = TESTS.parent / "scripts" / "heartbeat.sh"


def bash(script, **env):
    return subprocess.run(
        ["bash", "-c", f'set -euo pipefail; source "{HELPER}"; {script}'],
        capture_output=True,
        text=True,
        env=os.environ | {"MORVANE_HEARTBEAT": "1"} | env,
        timeout=60,
    )


def test_a_wait_says_what_it_waits_for_every_period_and_keeps_the_status():
    run = bash(
        '(sleep 3.5; exit 3) & status=0; wait_saying $! "the sleep" || status=$?; '
        'echo "status $status"'
    )
    lines = run.stdout.splitlines()
    assert lines[-1] == "status 3", run.stderr
    assert lines[0] == "waiting for the sleep (0s so far)"
    # Once at the start, then every second: three or four lines in 3.5 s, never a flood.
    assert 3 <= len(lines[:-1]) <= 5, lines
    assert all(line.startswith("waiting for the sleep (") for line in lines[:-1])


def test_a_quick_removal_is_silent_and_a_slow_one_is_not(tmp_path):
    folder = tmp_path / "venvs"
    (folder / "a" / "b").mkdir(parents=True)
    run = bash(f'remove_saying "{folder}"')
    assert (run.returncode, run.stdout) == (0, "") and not folder.exists()
    # rm standing for a removal that takes seconds: it is named once the quiet three are over.
    slow = bash(f'rm() {{ sleep 5; command rm "$@"; }}; mkdir "{folder}"; remove_saying "{folder}"')
    said = slow.stdout.splitlines()
    assert said and said[0].startswith(f"waiting for {folder} to be removed ("), slow
    assert int(said[0].rsplit("(", 1)[1].split("s")[0]) >= 3
    assert not folder.exists()


SLOW_TESTS = """\
import sys, time

def test_quick():
    pass

def test_slow():
    print("captured, never shown")
    time.sleep(3.5)

def test_after():
    pass
"""


@pytest.mark.parametrize("workers", [[], ["-n", "2"]], ids=["one process", "xdist"])
def test_a_long_test_is_named_while_it_runs(tmp_path, workers):
    (tmp_path / "test_slow.py").write_text(SLOW_TESTS)
    env = {k: v for k, v in os.environ.items() if k != "PYTEST_ADDOPTS"}
    env |= {"MORVANE_HEARTBEAT": "1", "PYTHONPATH": str(TESTS)}
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-p",
            "heartbeat",
            "-q",
            "-p",
            "no:cacheprovider",
            f"--basetemp={tmp_path / 'base'}",
            *workers,
            "test_slow.py",
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    beats = [line for line in run.stdout.splitlines() if "still running" in line]
    # Lines of their own, naming the test and how long it has run, about once a second.
    assert 2 <= len(beats) <= 5, run.stdout
    assert all(line.startswith("still running: test_slow.py::test_slow (") for line in beats)
    assert "captured, never shown" not in run.stdout
    assert "3 passed" in run.stdout
