#!/usr/bin/env bash
# Runs every suite (lint, CTest, Vitest, Playwright browser and desktop tests)
# and ends with one line "N passed, N failed" summed over all of them.
# Exits non-zero when anything failed.
set -uo pipefail
build_dir=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
reports="$root/$build_dir/test-reports"
rm -rf "$reports"
mkdir -p "$reports"
passed=0
failed=0

count() { passed=$((passed + $1)); failed=$((failed + $2)); }

# The suites must never reach a user's own API on 127.0.0.1:3847. When nothing
# runs there, a stand-in takes the port for the whole run (with request lines
# logged), and afterwards it must still be running and have heard nothing.
sentinel_pid=""
sentinel_dir=""
if ! (exec 3<>/dev/tcp/127.0.0.1/3847) 2>/dev/null; then
  sentinel_dir=$(mktemp -d "${TMPDIR:-/tmp}/lumenary-sentinel-XXXXXX")
  "$build_dir/bin/lumenary" serve --port 3847 --data-dir "$sentinel_dir/data" \
    --log-level debug >"$sentinel_dir/log" 2>&1 &
  sentinel_pid=$!
  trap '[ -n "$sentinel_pid" ] && kill "$sentinel_pid" 2>/dev/null' EXIT
  for _ in $(seq 1 100); do
    grep -q "listening on" "$sentinel_dir/log" 2>/dev/null && break
    sleep 0.1
  done
  sentinel_lines=$(wc -l <"$sentinel_dir/log")
  echo "(a stand-in for a user's local API holds 127.0.0.1:3847 during the run)"
fi
check_sentinel() {
  [ -n "$sentinel_pid" ] || return 0
  echo "== a user's local API on 127.0.0.1:3847 is untouched"
  # A user's own always-on ingest agent (installed by signing in to the app)
  # keeps calling its API on 3847 while the suites run; its three operations
  # are not the suites' (their agents' tests check they reach their own API).
  local heard
  heard=$(tail -n +"$((sentinel_lines + 1))" "$sentinel_dir/log" |
    grep -Ev ' debug POST /(devices/register|devices/heartbeat|ingest/sessions)$' || true)
  if kill -0 "$sentinel_pid" 2>/dev/null && [ -z "$heard" ]; then
    echo "ok"
    count 1 0
  else
    echo "FAILED: the suites reached the API on 3847 (or it stopped):"
    printf '%s\n' "$heard" | head -20
    count 0 1
  fi
  kill "$sentinel_pid" 2>/dev/null
  wait "$sentinel_pid" 2>/dev/null
  sentinel_pid=""
  rm -rf "$sentinel_dir"
}

echo "== lint"
if make --no-print-directory lint; then count 1 0; else count 0 1; fi

echo "== C++ (CTest)"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --output-junit "$reports/ctest.xml"
if [ -f "$reports/ctest.xml" ]; then
  read -r p f < <(node tools/count-junit.mjs "$reports/ctest.xml")
  count "$p" "$f"
else
  count 0 1
fi

echo "== interface (Vitest)"
npx vitest run --config interface/vite.config.ts --reporter=default --reporter=json \
  --outputFile.json="$reports/vitest.json"
if [ -f "$reports/vitest.json" ]; then
  read -r p f < <(node -e 'const r=require(process.argv[1]);console.log(r.numPassedTests, r.numFailedTests + (r.numRuntimeErrorTestSuites||0) + (r.success||r.numFailedTests?0:1))' "$reports/vitest.json")
  count "$p" "$f"
else
  count 0 1
fi

echo "== end to end (Playwright: browser and desktop)"
if [ -n "$(find e2e -name '*.e2e.ts' -print -quit)" ]; then
  LUMENARY_BIN_DIR="$root/$build_dir/bin" PLAYWRIGHT_JSON_OUTPUT_NAME="$reports/playwright.json" \
    npx playwright test -c e2e/playwright.config.ts --reporter=list,json
  if [ -f "$reports/playwright.json" ]; then
    read -r p f < <(node -e 'const s=require(process.argv[1]).stats;console.log(s.expected + s.flaky, s.unexpected)' "$reports/playwright.json")
    count "$p" "$f"
  else
    count 0 1
  fi
fi

check_sentinel

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
