#!/usr/bin/env bash
# Sets everything up from nothing (see setup.sh) and runs the test suite. Arguments go to pytest.
# Without arguments (as CI runs it) the suite is then run again against the sanitizer build
# (scripts/sanitize.sh) together with one training epoch; MORVANE_SANITIZE=0 skips that step, and
# MORVANE_SANITIZE=1 runs it also when arguments are given. Without arguments the tests that start
# Ray run too, in a private network of their own (scripts/private_network.sh), beside the rest.
# The programs the drawing tests need (Graphviz's dot, Chromium) are installed first where the
# machine allows it (scripts/system_tools.sh); once they surely are, those tests may not skip.
# Nothing goes quiet for a minute: a wait on work whose output is held back says what it waits
# for (scripts/heartbeat.sh), and pytest names a test that runs long (tests/heartbeat.py).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source "$root/scripts/heartbeat.sh"
sanitize="${MORVANE_SANITIZE:-$([ $# -eq 0 ] && echo 1 || echo 0)}"
status=0
# Everything the run writes outside the checkout goes into one folder, removed when the run ends,
# pass or fail: the logs held back and each pytest run's temporary folders (--basetemp), where
# the set-up tests make checkouts with venvs of their own. pytest's own folders under
# /tmp/pytest-of-$USER would be kept for three runs and then deleted, slowly and silently, at the
# start of a later one.
scratch="$(mktemp -d "${TMPDIR:-/tmp}/morvane-test.XXXXXX")"
trap 'remove_saying "$scratch"' EXIT
asan_log="$scratch/sanitize-build.log"
ray_log="$scratch/ray.log"
# The sanitized build needs only the build tools: it compiles while the rest is installed, which
# keeps a core busy that the installer leaves idle. Its output waits until the sanitizer pass.
asan_pid=""
if [ "$sanitize" = 1 ]; then
  "$root/scripts/setup.sh" --deps-only
  "$root/scripts/sanitize.sh" --build-only >"$asan_log" 2>&1 &
  asan_pid=$!
  asan_started=$SECONDS
fi
"$root/scripts/setup.sh" test
if "$root/scripts/system_tools.sh"; then
  export MORVANE_REQUIRE_TOOLS=1
fi
# The tests that start Ray skip in the main suite; they run in a private network of their own,
# where nothing else can reach them. They mostly wait on processes starting, so they run beside
# the main suite and the sanitizer pass (their output comes last).
ray_pid=""
if [ $# -eq 0 ]; then
  "$root/scripts/private_network.sh" "$root/.venv/bin/python" -m pytest tests/distributed \
    --basetemp="$scratch/ray" >"$ray_log" 2>&1 &
  ray_pid=$!
  ray_started=$SECONDS
fi
# The Ray tests mostly wait on processes starting, and each wait is as long as the cores are busy:
# the main suite and the sanitizer pass, which only compute, yield the cores to them (nice), so
# that the Ray tests, not the computing, stay off the end of the run.
polite=()
[ -z "$ray_pid" ] || polite=(nice -n 10)
if [ $# -eq 0 ]; then
  # One test process per core (pytest-xdist), the long tests first (tests/conftest.py); a process
  # that runs out of tests takes some of the other's.
  "${polite[@]}" "$root/.venv/bin/python" -m pytest -n auto --dist worksteal \
    --basetemp="$scratch/main" || status=$?
else
  "$root/.venv/bin/python" -m pytest --basetemp="$scratch/main" "$@" || status=$?
fi
ray_tests="the Ray tests in tests/distributed"
if [ -n "$ray_pid" ] && [ "$sanitize" != 1 ]; then
  wait_saying "$ray_pid" "$ray_tests" "$ray_started" || status=$?
fi
if [ "$sanitize" = 1 ]; then
  if ! wait_saying "$asan_pid" "the sanitized build in build/asan" "$asan_started"; then
    cat "$asan_log"
    status=1
  fi
  # Run also after failures: a crash under the sanitizers says more than the failure alone.
  "${polite[@]}" "$root/scripts/sanitize.sh" "$@" || status=$?
  [ -z "$ray_pid" ] || wait_saying "$ray_pid" "$ray_tests" "$ray_started" || status=$?
fi
if [ -n "$ray_pid" ]; then
  echo "Tests that start Ray, in a private network (tests/distributed)"
  cat "$ray_log"
fi
exit "$status"
