#!/usr/bin/env bash
# Installs the system programs that the drawing tests need: Graphviz's `dot`, which lays out
# mv.draw's pictures, and Chromium, which opens them headless to check what a person would see.
# PyPI has neither, so they come from Debian's packages, and only where this may install them:
# as root with apt-get. Elsewhere it says what is missing and the tests that need them skip.
#
# Exits 0 when both programs are there afterwards (scripts/test.sh then makes those tests fail
# instead of skip), 1 when one is missing. Does nothing when both are already installed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/heartbeat.sh"

missing=()
command -v dot >/dev/null 2>&1 || missing+=(graphviz)
command -v chromium >/dev/null 2>&1 || missing+=(chromium)
[ "${#missing[@]}" -eq 0 ] && exit 0

if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  echo "note: ${missing[*]} not installed (that needs root and apt-get); the tests that draw" \
    "with them will be skipped. On Debian: sudo apt-get install ${missing[*]}"
  exit 1
fi

echo "Installing ${missing[*]} with apt-get"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
export DEBIAN_FRONTEND=noninteractive
install() {
  apt-get install -y -q --no-install-recommends "${missing[@]}" >>"$log" 2>&1
}
# The package lists may be missing or stale on a fresh machine; refresh them only when needed,
# as that is most of the time an install takes.
{ install || { apt-get update -q >>"$log" 2>&1 && install; }; } &
if ! wait_saying $! "apt-get to install ${missing[*]}" "" "$heartbeat"; then
  cat "$log"
  echo "note: apt-get could not install ${missing[*]}; the tests that need them will be skipped."
  exit 1
fi
command -v dot >/dev/null 2>&1 && command -v chromium >/dev/null 2>&1
