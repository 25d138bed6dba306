"""Hypothesis profiles, chosen with HYPOTHESIS_PROFILE: "ci" (the default) keeps the whole suite
within its time budget, "sanitize" is smaller still for the instrumented build, and "stress" is
what scripts/stress.sh runs, round after round, for as long as it is given."""

import os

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
