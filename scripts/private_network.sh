#!/usr/bin/env bash
# Runs a command in network and process namespaces of its own, with only loopback up:
#
#   scripts/private_network.sh .venv/bin/python -m pytest tests/distributed
#
# Whatever it starts (Ray's head, raylets, workers, a second node in a namespace of its own) can
# listen on every address it likes and still reach, and be reached from, nothing outside. All its
# processes end with it: the shell that runs the command is the namespace's first process, and
# the kernel ends the rest when it exits. MORVANE_PRIVATE_NETWORK=1 tells the tests where they are.
# Needs root, or unprivileged user namespaces (then the command runs as root of its own namespace).
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi
flags=(--net --pid --fork --mount-proc)
if [ "$(id -u)" != 0 ]; then
  flags+=(--map-root-user)
fi
exec unshare "${flags[@]}" sh -c 'ip link set lo up && MORVANE_PRIVATE_NETWORK=1 "$@"' sh "$@"
