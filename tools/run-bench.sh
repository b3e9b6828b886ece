#!/usr/bin/env bash
# Runs the benchmarks and prints their figures. Benchmarks report; they never
# fail the build on speed (only a benchmark that cannot run fails). The figures
# are ratios against an anchor measured in the same run.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build_dir=${1:-build}
bin_dir="$root/$build_dir/bin"
status=0

echo "== interface: streaming render and event reader"
npx vitest run --config bench/vitest.config.ts --reporter=dot --silent=false || status=1

echo "== local API: connections and replays"
python3 bench/serve_bench.py "$bin_dir" || status=1
# A private network namespace filled with TIME_WAIT sockets, where the
# machine allows unprivileged namespaces.
if unshare -rn true 2>/dev/null; then
  unshare -rn python3 bench/serve_bench.py "$bin_dir" --time-wait 10000 || status=1
else
  echo "  (skipped: unshare -rn is not permitted here, so no private namespace to fill)"
fi

echo "== local API: rule miner on the labelled history"
"$build_dir/bin/lumenary_rules_bench" || status=1

echo "== local API: provider stream"
"$build_dir/bin/lumenary_server_bench" || status=1

echo "== browser: a 4,000-token reply caught up at once in Chromium"
node bench/chromium-reply.mjs "$bin_dir" || status=1

echo "== history import: conversations.json out of a 100 MB export, server ingest"
LUMENARY_BIN_DIR="$bin_dir" node bench/export-import.mjs || status=1

echo "== desktop: cold start to first painted text"
python3 bench/cold_start.py "$bin_dir" || status=1
exit $status
