#!/usr/bin/env bash
# Sets everything up from nothing (see setup.sh) and runs the main job: a network trained on the
# handwritten digits that ship with scikit-learn. Arguments go to the example (try --help); it
# runs in the caller's directory, so relative paths such as --out and --plot mean what they say
# there (the weights go to ./out/digits_weights.bin by default).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" examples
exec "$root/.venv/bin/python" "$root/examples/train_digits.py" "$@"
