#!/usr/bin/env bash
# Builds _morvane with AddressSanitizer and UndefinedBehaviorSanitizer into build/asan (nodes
# allocated one by one, not from the pool, so every node's lifetime is visible), then runs the
# whole test suite and one epoch of the digits training run against it with the ordinary .venv
# interpreter. Any sanitizer report aborts the process, so the run fails on the first one.
#
#   scripts/sanitize.sh                 # build, tests, training epoch
#   scripts/sanitize.sh -k weights      # arguments go to pytest; the training epoch still runs
#   MORVANE_SANITIZE_TRAIN=0 scripts/sanitize.sh   # tests only
#   scripts/sanitize.sh --build-only    # the build and the native tests, into a .venv that has
#                                       # the build tools already (scripts/setup.sh --deps-only):
#                                       # scripts/test.sh builds while it installs the rest
#
# Leaks: LeakSanitizer is off (detect_leaks=0). The interpreter keeps much of what it allocates
# until the process ends and frees little of it at exit, and every allocation of the module is made
# below interpreter frames, so no suppression can silence the interpreter's leaks without
# silencing ours (`python -c pass` alone leaves 1,555 blocks). Lost nodes show instead as growth
# in the memory soak (scripts/soak.sh), and valgrind over a no-pool build (scripts/memcheck.sh)
# reports leaks by the stack that allocated them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build_only=0
if [ "${1:-}" = "--build-only" ]; then
  build_only=1
  shift
else
  "$root/scripts/setup.sh" test examples --deps-only >/dev/null
fi
source "$root/scripts/heartbeat.sh"
py="$root/.venv/bin/python"
export PATH="$root/.venv/bin:$PATH"  # the venv's cmake and ninja
build="$root/build/asan"

# -O1 -g1 and unity batches: instrumented pybind11 code is slow to compile, and this build runs
# on every CI run; line tables are all a report needs.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_UNITY_BUILD=ON \
    -DCMAKE_UNITY_BUILD_BATCH_SIZE=4 -DMORVANE_SANITIZE=ON -DMORVANE_NODE_POOL=OFF \
    -DMORVANE_NATIVE_TESTS=ON \
    -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
fi
echo "Building the sanitized module in build/asan"
cmake -S "$root" -B "$build" -DMORVANE_NATIVE_TESTS=ON >/dev/null  # a build dir made before it
# A build from nothing takes minutes; only its errors are shown.
cmake --build "$build" -j 2 >/dev/null &
wait_saying $! "the sanitized build" "" "$heartbeat"
echo "Native tests under the sanitizers"
ctest --test-dir "$build" --output-on-failure >/dev/null &
wait_saying $! "the native tests" "" "$heartbeat" || {
  ctest --test-dir "$build" --output-on-failure | tail -n 20
  exit 1
}
# The package layout the wheel installs (both extension modules must share one core library),
# with the companion package's Python files taken from the checkout.
site="$build/site"
cmake --install "$build" --prefix "$site" >/dev/null
for file in "$root"/python/morvane/*; do
  ln -sfn "$file" "$site/morvane/"
done
[ "$build_only" = 0 ] || exit 0

runtimes="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export LD_PRELOAD="$runtimes"
export PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}"
# The interpreter's own allocator hides Python objects inside its arenas; plain malloc lets the
# sanitizer see overruns of the module's objects too.
export PYTHONMALLOC=malloc
# allocator_may_return_null: the suite asks for impossible sizes and expects MemoryError.
# detect_stack_use_after_return stays off: its fake stacks made long runs of the fuzzer tens of
# times slower, for the one kind of fault (stack use after return) it adds.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export HYPOTHESIS_PROFILE="${HYPOTHESIS_PROFILE:-sanitize}"

for module in _morvane morvane._native; do
  found="$("$py" -c "import $module; print($module.__file__)")"
  case "$found" in
    "$site"/*) ;;
    *) echo "error: imported $found instead of the sanitized build" >&2; exit 1 ;;
  esac
done

# Left out by default, all run in the plain pass:
# - the set-up script's tests, the static type checks and the test command's own progress
#   lines, which run no native code of ours;
# - tests whose cost is size, not a code path of their own (statistics over a million initial
#   weights, a 784x128 layer, a ten-million-node chain, graphs of 10^5 nodes read and drawn):
#   instrumented they take minutes, and the same paths run instrumented at small sizes;
# - the examples' command lines, run in child interpreters: the native paths they take are the
#   training run's, which runs instrumented once at the end of this script;
# - the tutorial notebook, run in a kernel: a second interpreter, running the paths the other
#   tests run, beside libraries that are not ours (ZeroMQ, the widgets);
# - the wheel's test, which builds the plain module and runs it in a venv of its own;
# - the tests that start Ray, which run in a private network after the plain pass;
# - the address-space-limit test: AddressSanitizer reserves its shadow and heap address space at
#   start-up, so a limit set later (ulimit -v) no longer bounds what an allocation can take.
size_only="not test_initial_weights_follow_the_scheme and not test_ten_million_step_chain"
size_only="$size_only and not test_linear_name_flag_and_shapes[784"
size_only="$size_only and not test_memory_of_a_call_that_ran_out_part_way_is_given_back"
size_only="$size_only and not test_a_big_graph_is_summarised_by_its_operations"
size_only="$size_only and not test_a_long_chain_is_returned_in_part_and_counted_whole"
plain_only=(--ignore=tests/test_setup.py --ignore=tests/test_wheel.py
  --ignore=tests/test_heartbeat.py
  --ignore=tests/companion/test_companion_types.py
  --ignore=tests/companion/test_companion_tutorial.py --ignore=tests/test_examples_cli.py
  --ignore=tests/companion/test_companion_examples.py --ignore=tests/distributed -k "$size_only")
echo "Test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
# The tests' temporary folders and the training run's files, removed at the end, pass or fail.
out="$(mktemp -d "${TMPDIR:-/tmp}/morvane-sanitize.XXXXXX")"
trap 'remove_saying "$out"' EXIT
status=0
if [ $# -eq 0 ]; then
  "$py" -m pytest -q -p no:cacheprovider -n auto --dist worksteal --basetemp="$out/pytest" \
    "${plain_only[@]}" || status=$?
else
  "$py" -m pytest -q -p no:cacheprovider --basetemp="$out/pytest" "$@" || status=$?
fi

if [ "${MORVANE_SANITIZE_TRAIN:-1}" != 0 ]; then
  echo "One epoch of the digits training run under the sanitizers"
  if TQDM_DISABLE=1 "$py" examples/train_digits.py --epochs 1 --out "$out/weights.bin" \
    </dev/null >"$out/log" 2>&1; then
    tail -n 3 "$out/log"
  else
    cat "$out/log"
    status=1
  fi
fi
[ "$status" = 0 ] && echo "Sanitizers: no report, no failure"
exit "$status"
