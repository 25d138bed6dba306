#!/usr/bin/env bash
# Sets everything up from nothing (see setup.sh) and runs the main job: a network trained on the
# handwritten digits that ship with scikit-learn. Arguments go to the example (try --help).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" examples
cd "$root"
exec "$root/.venv/bin/python" examples/train_digits.py "$@"
