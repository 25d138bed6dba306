"""How every benchmark here takes its figures, written once.

- `alternate`: wall time of several contenders measured in turns, round after round, in one
  process, so that load from other processes falls on all of them alike; figures are medians over
  rounds and ratios are taken per round.
- `best`: the least of repeated timings, for short calls whose noise is one-sided.
- `instructions`: what valgrind's callgrind counts for a whole command, which no load changes;
  per step as the difference of two runs, so that start-up cancels.
- `resident_bytes`, `minor_faults`: the process's own memory figures.
"""

import gc
import os
import re
import resource
import statistics
import subprocess
import sys
import time


def machine():
    """One line saying where the figures come from."""
    load = ", ".join(f"{v:.2f}" for v in os.getloadavg())
    return f"Python {sys.version.split()[0]}, {os.cpu_count()} cores, load average {load}"


def timed(fn, collector=True):
    """(seconds, result) of one call of fn; with collector=False the cyclic garbage collector is
    paused meanwhile."""
    paused = not collector and gc.isenabled()
    if paused:
        gc.disable()
    try:
        start = time.perf_counter()
        result = fn()
        return time.perf_counter() - start, result
    finally:
        if paused:
            gc.enable()


def best(fn, repeats, collector=False):
    """The least of `repeats` timings of fn, in seconds."""
    return min(timed(fn, collector)[0] for _ in range(repeats))


def alternate(contenders, rounds):
    """Each round calls every contender once, in the order given; a contender returns its own
    figure (seconds, or seconds per unit). Returns {name: [figure per round]}."""
    figures = {name: [] for name in contenders}
    for _ in range(rounds):
        for name, measure in contenders.items():
            figures[name].append(measure())
    return figures


def median(values):
    return statistics.median(values)


def ratios(numerators, denominators):
    """Per-round ratios of two contenders' figures."""
    return [a / b for a, b in zip(numerators, denominators, strict=True)]


def spread(values):
    """'median (rounds lo-hi)' of ratios, for a report line."""
    return f"{median(values):.2f}x (rounds {min(values):.2f}-{max(values):.2f}x)"


def verdict(ratio, target):
    return f"target <= {target}x: {'met' if ratio <= target else 'MISSED'}"


def instructions(command, env=None):
    """Instructions a whole command executes, as callgrind counts them."""
    run = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *command],
        capture_output=True,
        text=True,
        env=dict(os.environ, PYTHONHASHSEED="0", **(env or {})),
        check=True,
    )
    found = re.search(r"Collected : (\d+)", run.stderr)
    if not found:
        raise SystemExit(f"no instruction count in callgrind's output:\n{run.stderr}")
    return int(found.group(1))


def run_counted_steps(workload, extra_steps):
    """What a counted command runs: 1 + extra_steps steps of workload. The cyclic collector is off,
    so that a collection falling in one of the two runs and not in the other does not count as
    part of every step."""
    gc.collect()
    gc.disable()
    for _ in range(1 + extra_steps):
        workload.step()


def instructions_per_step(command_for_steps, extra_steps):
    """Per step: runs of 1 + extra_steps and of 1 step, their difference divided by extra_steps.
    command_for_steps(n) is the command that runs n steps."""
    more = instructions(command_for_steps(1 + extra_steps))
    one = instructions(command_for_steps(1))
    return (more - one) / extra_steps


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt
