#!/usr/bin/env bash
# Prepares .venv with a CPython 3.12 interpreter, the build tools and the extras named as
# arguments (the optional-dependencies of pyproject.toml: test, examples, bench, dev), then builds
# and installs the _morvane module (unless --deps-only is given).
#
# Nothing is taken on trust from an earlier run: every run checks that the venv's python and pip
# work, that each requirement is installed with all its files, and that the installed module
# imports and was built from the current sources (scripts/setup_venv.py does these checks). Any
# state an interrupted or failed run leaves behind is repaired here; nothing is written when all
# is in order, so a read-only checkout that was already set up works as it is. Runs that do need
# to change something take a lock on the checkout, one after the other.
#
# MORVANE_PYTHON=/path/to/python3.12 names the interpreter for .venv; without it the first
# CPython 3.12 on PATH is used, then one installed by pyenv.
# `scripts/setup.sh --find-python` prints the interpreter a new .venv would be made with.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
venv="$root/.venv"
py="$venv/bin/python"
helper="$root/scripts/setup_venv.py"

extras=()
build_module=1
find_only=0
for arg in "$@"; do
  case "$arg" in
    --deps-only) build_module=0 ;;
    --find-python) find_only=1 ;;
    -*) echo "error: unknown option '$arg' (--deps-only, --find-python)" >&2; exit 2 ;;
    *) extras+=("$arg") ;;
  esac
done

# Prints the interpreter's base prefix if it is CPython 3.12, fails otherwise. Two venvs made
# from the same installation share the base prefix, which is how .venv is matched against
# MORVANE_PYTHON.
cpython312_prefix() {
  local prefix
  prefix="$("$1" -c 'import sys
if sys.implementation.name != "cpython" or sys.version_info[:2] != (3, 12):
    sys.exit(1)
print(sys.base_prefix)' 2>/dev/null)" && [ -n "$prefix" ] && echo "$prefix"
}

find_python312() {
  local candidate
  for candidate in python3.12 python3 python; do
    if command -v "$candidate" >/dev/null 2>&1 && cpython312_prefix "$candidate" >/dev/null; then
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
    if [ -x "$candidate" ] && cpython312_prefix "$candidate" >/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

requested_prefix=""
if [ -n "${MORVANE_PYTHON:-}" ]; then
  if ! requested_prefix="$(cpython312_prefix "$MORVANE_PYTHON")"; then
    if ! command -v "$MORVANE_PYTHON" >/dev/null 2>&1; then
      echo "error: MORVANE_PYTHON=$MORVANE_PYTHON is not an executable file." >&2
    else
      what="$("$MORVANE_PYTHON" -c 'import platform as p; print(p.python_implementation(), p.python_version())' 2>/dev/null || true)"
      what="${what:-not a Python interpreter}"
      echo "error: MORVANE_PYTHON=$MORVANE_PYTHON is $what; Morvane needs CPython 3.12." >&2
    fi
    exit 1
  fi
fi

# The interpreter a new .venv is made with, or the error that says none was found.
choose_python() {
  if [ -n "$requested_prefix" ]; then
    echo "$MORVANE_PYTHON"
  elif ! find_python312; then
    echo "error: Morvane needs CPython 3.12, and none was found on PATH or under pyenv." >&2
    echo "       Install Python 3.12 (for example 'pyenv install 3.12') and run this again," >&2
    echo "       or name one in MORVANE_PYTHON=/path/to/python3.12 for this command." >&2
    return 1
  fi
}

if [ "$find_only" = 1 ]; then
  choose_python
  exit
fi

# 0: nothing to do; 1: packages to install or the module to build; 2: .venv must be made anew.
# With "quiet" it says nothing, otherwise it says what is wrong.
venv_state() {
  local quiet="${1:-}" prefix rc=0
  if ! prefix="$(cpython312_prefix "$py")"; then
    [ -n "$quiet" ] || [ ! -e "$venv" ] || echo ".venv has no working CPython 3.12 interpreter"
    return 2
  fi
  if [ -n "$requested_prefix" ] && [ "$prefix" != "$requested_prefix" ]; then
    [ -n "$quiet" ] || echo ".venv was made from $prefix, not from MORVANE_PYTHON=$MORVANE_PYTHON"
    return 2
  fi
  local check=(check)
  [ "$build_module" = 0 ] || check+=(--module)
  if [ -n "$quiet" ]; then
    "$py" -I "$helper" "${check[@]}" --quiet -- ${extras[@]+"${extras[@]}"} 2>/dev/null || rc=$?
  else
    "$py" -I "$helper" "${check[@]}" -- ${extras[@]+"${extras[@]}"} || rc=$?
  fi
  case "$rc" in
    0) return 0 ;;
    10) return 1 ;;
    11) return 2 ;;
    # The check itself failed. Unlocked, that may be another run changing .venv under it: look
    # again under the lock, where a failure is real and says why.
    *) if [ -n "$quiet" ]; then return 1; else exit "$rc"; fi ;;
  esac
}

state=0
venv_state quiet || state=$?
[ "$state" != 0 ] || exit 0

# Something has to change: from here on, one run per checkout at a time. The lock is held on the
# checkout's directory itself, so there is no lock file to leave behind.
if [ ! -w "$root" ] || { [ -e "$venv" ] && [ ! -w "$venv" ]; }; then
  venv_state || true
  echo "error: .venv needs the changes above, but this checkout is read-only." >&2
  exit 1
fi
exec 9<"$root"
lock() {
  if command -v flock >/dev/null 2>&1; then
    flock "$@" 9
  else
    # Systems without util-linux: the lock belongs to the open descriptor, which this shell keeps
    # after the child that took it has exited.
    python3 -c 'import fcntl, sys
fcntl.flock(9, fcntl.LOCK_EX | (fcntl.LOCK_NB if sys.argv[1:] == ["-n"] else 0))' "$@"
  fi
}
if ! lock -n 2>/dev/null; then
  echo "Waiting for another set-up of this checkout to finish"
  lock
fi

# Another run may have done the work while this one waited.
state=0
venv_state || state=$?
[ "$state" != 0 ] || exit 0
if [ "$state" = 2 ]; then
  python312="$(choose_python)"
  echo "Creating .venv with $python312"
  rm -rf "$venv"
  if ! "$python312" -m venv "$venv"; then
    echo "error: $python312 could not create .venv; on Debian and Ubuntu the python3.12-venv" >&2
    echo "       package provides what is missing." >&2
    exit 1
  fi
  state=0
  venv_state quiet || state=$?
  if [ "$state" = 2 ]; then
    venv_state || true
    echo "error: the .venv just made with $python312 does not work." >&2
    exit 1
  fi
fi

"$py" -I "$helper" install -- ${extras[@]+"${extras[@]}"}
[ "$build_module" = 0 ] || "$py" -I "$helper" build
