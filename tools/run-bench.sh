#!/usr/bin/env bash
# Runs the benchmarks and prints their figures. Benchmarks report; they never
# fail the build on speed (only a benchmark that cannot run fails).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

echo "== interface: streaming render"
npx vitest run --config bench/vitest.config.ts --reporter=dot --silent=false

echo "== history import: conversations.json out of a 100 MB export, server ingest"
LUMENARY_BIN_DIR="${LUMENARY_BIN_DIR:-$root/${1:-build}/bin}" node bench/export-import.mjs
