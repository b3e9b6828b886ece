#!/usr/bin/env bash
# Runs the benchmarks and prints their figures. Benchmarks report; they never
# fail the build on speed (only a benchmark that cannot run fails).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

echo "== interface: streaming render"
npx vitest run --config bench/vitest.config.ts --reporter=dot --silent=false

echo "== local API: rule miner on the labelled history"
build_dir=${1:-build}
"$build_dir/bin/lumenary_rules_bench"
