#!/usr/bin/env bash
# Runs valgrind memcheck over a tour of every class and method and a short training run
# (scripts/memcheck_tour.py) against a build of _morvane with debug information and without the
# node pool (build/memcheck), so that every node is a heap block valgrind tracks. Reports only
# errors and leaks with a frame of the module in their stack (scripts/memcheck_filter.py); exits
# non-zero when there is one. Not part of CI: it takes a few minutes.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
"$root/scripts/setup.sh" test --deps-only >/dev/null
command -v valgrind >/dev/null || { echo "error: valgrind is not installed (apt-get install valgrind)" >&2; exit 1; }
py="$root/.venv/bin/python"
export PATH="$root/.venv/bin:$PATH"  # the venv's cmake and ninja
build="$root/build/memcheck"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DMORVANE_NODE_POOL=OFF \
    -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
fi
cmake --build "$build" -j 2 >/dev/null
report="$build/memcheck.xml"
# The interpreter's small-object arenas would hide the module's Python objects from valgrind.
PYTHONMALLOC=malloc PYTHONPATH="$build" valgrind --tool=memcheck --xml=yes --xml-file="$report" \
  --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
  --track-origins=yes --num-callers=40 "$py" scripts/memcheck_tour.py "$@"
"$py" scripts/memcheck_filter.py "$report"
