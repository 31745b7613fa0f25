#!/usr/bin/env bash
# Runs every benchmark that was built; each prints its figures and the targets it is held to.
set -euo pipefail
build=${1:-build}
for b in "$build"/bin/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
