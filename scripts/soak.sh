#!/usr/bin/env bash
# Runs many training steps in one process and prints resident memory as it goes (see soak.py).
# Arguments go to scripts/soak.py. Not part of CI: it is a measurement, read by a person.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" >/dev/null
exec "$root/.venv/bin/python" "$root/scripts/soak.py" "$@"
