#!/usr/bin/env bash
# Prepares .venv with a CPython 3.12 interpreter, the build tools and the extras named as
# arguments (test, examples, bench, dev), then builds and installs the _morvane module
# (unless --deps-only is given). Every step is skipped when already up to date.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

is_python312() {
  "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 12) else 1)' >/dev/null 2>&1
}

find_python312() {
  local candidate
  for candidate in python3.12 python3 python; do
    if command -v "$candidate" >/dev/null 2>&1 && is_python312 "$candidate"; then
      command -v "$candidate"
      return 0
    fi
  done
  # pyenv keeps interpreters that its shims do not expose unless selected.
  local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
  if command -v pyenv >/dev/null 2>&1; then
    pyenv_root="$(pyenv root)"
  fi
  for candidate in "$pyenv_root"/versions/3.12*/bin/python3.12; do
    if [ -x "$candidate" ] && is_python312 "$candidate"; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

venv="$root/.venv"
if [ ! -x "$venv/bin/python" ] || ! is_python312 "$venv/bin/python"; then
  if ! python312="$(find_python312)"; then
    echo "error: Morvane needs CPython 3.12, and none was found on PATH or under pyenv." >&2
    echo "       Install Python 3.12 (for example 'pyenv install 3.12') and run this again." >&2
    exit 1
  fi
  echo "Creating .venv with $python312"
  rm -rf "$venv"
  "$python312" -m venv "$venv"
fi
py="$venv/bin/python"

# Python packages: build tools always, extras on request.
requirements=("scikit-build-core>=0.10" "pybind11>=3,<4" "cmake>=3.20" "ninja")
build_module=1
for extra in "$@"; do
  case "$extra" in
    --deps-only) build_module=0 ;;
    test) requirements+=("pytest>=8" "hypothesis>=6.100" "atheris>=2.3") ;;
    examples) requirements+=("scikit-learn" "tqdm" "matplotlib") ;;
    bench) requirements+=("micrograd==0.1.0" "numpy") ;;
    dev) requirements+=("ruff" "pytest>=8") ;;
    *) echo "error: unknown extra '$extra' (test, examples, bench, dev)" >&2; exit 2 ;;
  esac
done
req_stamp="$venv/.morvane-requirements"
mkdir -p "$venv"
touch "$req_stamp"
missing=()
for req in "${requirements[@]}"; do
  grep -qxF "$req" "$req_stamp" || missing+=("$req")
done
if [ "${#missing[@]}" -gt 0 ]; then
  "$py" -m pip install --quiet --disable-pip-version-check "${missing[@]}"
  printf '%s\n' "${missing[@]}" >>"$req_stamp"
fi

# The module: rebuilt and reinstalled only when a source or build file changed.
[ "$build_module" = 1 ] || exit 0
build_stamp="$venv/.morvane-build"
source_hash="$(cat pyproject.toml CMakeLists.txt $(find src -type f | LC_ALL=C sort) | sha256sum | cut -d' ' -f1)"
if [ "$(cat "$build_stamp" 2>/dev/null)" != "$source_hash" ] || ! "$py" -c 'import _morvane' >/dev/null 2>&1; then
  echo "Building _morvane"
  CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}" \
    "$py" -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps .
  echo "$source_hash" >"$build_stamp"
fi
