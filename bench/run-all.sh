#!/usr/bin/env bash
# Runs every benchmark that was built; each prints its figures and the targets it is held to.
set -euo pipefail
build=${1:-build}
for b in "$build"/bin/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
if command -v node >/dev/null && [ -d "$(dirname "$0")/../tests/e2e/node_modules" ]; then
  for page in compare_open library_open page_start translate_open; do
    echo "== $page"
    node "$(dirname "$0")/$page.mjs" "$build"
  done
fi
if command -v node >/dev/null; then
  echo "== window_start"
  node "$(dirname "$0")/window_start.mjs" "$build"
fi
