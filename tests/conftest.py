"""Hypothesis profiles, chosen with HYPOTHESIS_PROFILE: "ci" (the default) keeps the whole suite
within its time budget, "sanitize" is smaller still for the instrumented build, and "stress" is
what scripts/stress.sh runs, round after round, for as long as it is given."""

import os

import heartbeat
import pytest
from hypothesis import HealthCheck, settings

_slow_ok = [HealthCheck.too_slow, HealthCheck.data_too_large]
settings.register_profile("ci", max_examples=60, deadline=None, suppress_health_check=_slow_ok)
settings.register_profile(
    "sanitize", max_examples=20, deadline=None, suppress_health_check=_slow_ok
)
settings.register_profile(
    "stress",
    max_examples=1_000,
    deadline=None,
    suppress_health_check=list(HealthCheck),
)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))

# Tests of a minute or so each (a wheel built and installed, set-up runs in scratch checkouts,
# mypy, the engine's state machine): collected first, so that with one process per core they
# start at once and the other process takes the rest, instead of one of them ending the run alone.
LONG_FIRST = (
    "test_wheel.py",
    "test_setup.py",
    "test_companion_types.py",
    "test_engine_model.py",
)


def pytest_collection_modifyitems(items):
    def rank(item):
        name = item.path.name
        return LONG_FIRST.index(name) if name in LONG_FIRST else len(LONG_FIRST)

    items.sort(key=rank)  # stable: the order within each file stays


@pytest.hookimpl(trylast=True)  # after the terminal reporter is made
def pytest_configure(config):
    heartbeat.register(config)
