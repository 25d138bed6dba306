#!/usr/bin/env bash
# Builds _morvane into build/dev-NAME without installing it, for quick iteration:
#   scripts/dev-build.sh NAME && PYTHONPATH=build/dev-NAME .venv/bin/python -m pytest
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
name="${1:-local}"
"$root/scripts/setup.sh" dev --deps-only >/dev/null
py="$root/.venv/bin/python"
dir="$root/build/dev-$name"
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
fi
cmake --build "$dir" -j 2
