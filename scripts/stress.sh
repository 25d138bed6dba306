#!/usr/bin/env bash
# Runs the model-based state machine and the gradient checks with the "stress" Hypothesis
# profile, round after round with fresh seeds, until the given number of minutes has passed, and
# stops at the first failure (Hypothesis keeps the shrunk example in .hypothesis/ and replays it
# first next time).
#   scripts/stress.sh --minutes 30
#   scripts/stress.sh --minutes 30 --sanitized    # against the sanitizer build
#   scripts/stress.sh --minutes 5 -k softmax      # further arguments go to pytest
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
minutes=10
sanitized=0
pytest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --sanitized) sanitized=1; shift ;;
    *) pytest_args+=("$1"); shift ;;
  esac
done
"$root/scripts/setup.sh" test >/dev/null
cd "$root"
export HYPOTHESIS_PROFILE=stress
tests=(tests/safety/test_engine_model.py tests/safety/test_gradient_check.py)
deadline=$(( $(date +%s) + $(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }') ))
round=0
while [ "$(date +%s)" -lt "$deadline" ]; do
  round=$((round + 1))
  seed="$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')"
  echo "round $round, seed $seed"
  args=(-x -q "--hypothesis-seed=$seed" "${tests[@]}" "${pytest_args[@]}")
  if [ "$sanitized" = 1 ]; then
    MORVANE_SANITIZE_TRAIN=0 "$root/scripts/sanitize.sh" "${args[@]}"
  else
    "$root/.venv/bin/python" -m pytest "${args[@]}"
  fi
done
echo "stress: $round round(s) in $minutes minute(s), no failure"
