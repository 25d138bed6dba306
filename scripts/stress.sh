#!/usr/bin/env bash
# Runs the model-based state machine and the gradient checks with the "stress" Hypothesis
# profile, round after round with fresh seeds, until the given number of minutes has passed, and
# stops at the first failure (Hypothesis keeps the shrunk example in .hypothesis/ and replays it
# first next time). The minutes bound the whole run, set-up included: a round still going at the
# deadline is interrupted, which is no failure. (Only a set-up that alone outlasts them, such as a
# first build, is let finish, as a build stopped half-way helps nobody.)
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
started=$(date +%s)
deadline=$(( started + $(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }') ))
"$root/scripts/setup.sh" test >/dev/null
cd "$root"
export HYPOTHESIS_PROFILE=stress
tests=(tests/safety/test_engine_model.py tests/safety/test_gradient_check.py)
rounds=0
stopped=""
while true; do
  left=$(( deadline - $(date +%s) ))
  [ "$left" -gt 0 ] || break  # (timeout 0 would mean no limit at all)
  seed="$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')"
  echo "round $((rounds + 1)), seed $seed"
  args=(-x -q "--hypothesis-seed=$seed" "${tests[@]}" "${pytest_args[@]}")
  if [ "$sanitized" = 1 ]; then
    round=(env MORVANE_SANITIZE_TRAIN=0 "$root/scripts/sanitize.sh" "${args[@]}")
  else
    round=("$root/.venv/bin/python" -m pytest "${args[@]}")
  fi
  # SIGINT lets pytest end the round as after Ctrl-C; whatever still runs 10 s later is killed.
  status=0
  timeout -s INT -k 10 "$left" "${round[@]}" || status=$?
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    stopped=", the last one stopped at the deadline"
    break
  fi
  [ "$status" = 0 ] || exit "$status"
  rounds=$((rounds + 1))
done
elapsed=$(( $(date +%s) - started ))
echo "stress: $rounds whole round(s)$stopped in $((elapsed / 60)) min $((elapsed % 60)) s" \
  "(budget $minutes minute(s)), no failure"
