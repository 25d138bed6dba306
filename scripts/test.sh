#!/usr/bin/env bash
# Sets everything up from nothing (see setup.sh) and runs the test suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" test
cd "$root"
exec "$root/.venv/bin/python" -m pytest "$@"
