#!/usr/bin/env bash
# Fuzzes the weights-file reader for as long as asked, keeping a corpus in fuzz-corpus/ (ignored
# by git). Arguments go to tests/safety/fuzz_weights.py:
#   scripts/fuzz.sh --minutes 30             # structure-aware mutator
#   scripts/fuzz.sh --minutes 30 --atheris   # coverage-guided, byte-level (atheris)
# Set MORVANE_FUZZ_SANITIZED=1 to fuzz the sanitizer build (scripts/sanitize.sh builds it).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" test
cd "$root"
if [ "${MORVANE_FUZZ_SANITIZED:-0}" = 1 ]; then
  MORVANE_SANITIZE_TRAIN=0 "$root/scripts/sanitize.sh" -q tests/safety/test_weights_fuzz.py
  export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
  export PYTHONPATH="$root/build/asan" PYTHONMALLOC=malloc
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi
exec "$root/.venv/bin/python" tests/safety/fuzz_weights.py "$@"
