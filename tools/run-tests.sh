#!/usr/bin/env bash
# Runs every suite (lint, the runner's own tests, CTest, Vitest, Playwright
# browser and desktop tests) and ends with one line "N passed, N failed"
# summed over all of them. Exits non-zero when anything failed.
#
# Only what a report shows as passed counts as a pass. Each suite's report is
# counted by tools/count-reports.mjs together with the tool's exit status: a
# missing, unreadable or empty report, an error outside the tests, a test
# that did not run, a skip not on tools/allowed-skips.json, and a non-zero
# exit without a counted failure all count as failures. A skip that has to stay
# is named in tools/allowed-skips.json ({suite, test, reason}) and its line
# carries "// biome-ignore lint/suspicious/noSkippedTests: <the reason>".
set -uo pipefail
build_dir=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
reports="$root/$build_dir/test-reports"
rm -rf "$reports"
mkdir -p "$reports"
passed=0
failed=0
problems="$reports/problems.txt"
: >"$problems"

count() { passed=$((passed + $1)); failed=$((failed + $2)); }

# tally <kind> <report> <exit status>: adds one suite's counted report.
tally() {
  local out p f notes="$reports/$1.problems"
  if out=$(node tools/count-reports.mjs "$1" "$2" "$3" 2>"$notes") &&
    read -r p f <<<"$out" && [[ "$p" =~ ^[0-9]+$ && "$f" =~ ^[0-9]+$ ]]; then
    cat "$notes" | tee -a "$problems"
    count "$p" "$f"
  else
    { cat "$notes"; echo "$1: the report could not be counted"; } | tee -a "$problems"
    count 0 1
  fi
}

# Every process the suites start inherits this marker; the ingest agent puts it
# in its User-Agent, so the stand-in below tells a test's agent that reached
# 3847 from a user's own agent calling its API.
LUMENARY_TEST_RUN_ID=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
export LUMENARY_TEST_RUN_ID

# The suites must never reach a user's own API on 127.0.0.1:3847. When nothing
# runs there, a stand-in takes the port for the whole run (logging each request
# as it arrives, before anything can refuse it), and afterwards it must still
# be running and have heard no request but a user's own agent's.
sentinel_pid=""
sentinel_dir=""
if ! (exec 3<>/dev/tcp/127.0.0.1/3847) 2>/dev/null; then
  sentinel_dir=$(mktemp -d "${TMPDIR:-/tmp}/lumenary-sentinel-XXXXXX")
  env -u LUMENARY_TEST_RUN_ID "$build_dir/bin/lumenary" serve --port 3847 \
    --data-dir "$sentinel_dir/data" --log-level debug >"$sentinel_dir/log" 2>&1 &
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
  # Request lines read "<time> debug METHOD /path (User-Agent)". A user's own
  # always-on agent ("lumenary-watch", no run marker) may call its API during
  # the run; every other request counts, a marked agent's included.
  local heard
  heard=$(tail -n +"$((sentinel_lines + 1))" "$sentinel_dir/log" |
    grep -E ' debug [A-Z]+ /' | grep -Ev ' \(lumenary-watch\)$' || true)
  if kill -0 "$sentinel_pid" 2>/dev/null && [ -z "$heard" ]; then
    echo "ok"
    count 1 0
  else
    echo "FAILED: the suites reached the API on 3847 (or it stopped):" | tee -a "$problems"
    printf '%s\n' "$heard" | head -20 | tee -a "$problems"
    count 0 1
  fi
  kill "$sentinel_pid" 2>/dev/null
  wait "$sentinel_pid" 2>/dev/null
  sentinel_pid=""
  rm -rf "$sentinel_dir"
}

echo "== lint"
if make --no-print-directory lint; then
  count 1 0
else
  echo "lint: failed" >>"$problems"
  count 0 1
fi

echo "== test runner (node --test)"
node --test --test-reporter=spec --test-reporter-destination=stdout \
  --test-reporter=junit --test-reporter-destination="$reports/runner.xml" tools/*.test.mjs
tally junit "$reports/runner.xml" $?

echo "== C++ (CTest)"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --output-junit "$reports/ctest.xml"
tally ctest "$reports/ctest.xml" $?

echo "== interface (Vitest)"
npx vitest run --config interface/vite.config.ts --reporter=default --reporter=json \
  --outputFile.json="$reports/vitest.json"
tally vitest "$reports/vitest.json" $?

echo "== end to end (Playwright: browser and desktop)"
LUMENARY_BIN_DIR="$root/$build_dir/bin" PLAYWRIGHT_JSON_OUTPUT_NAME="$reports/playwright.json" \
  npx playwright test -c e2e/playwright.config.ts --reporter=list,json
tally playwright "$reports/playwright.json" $?

check_sentinel

if [ -s "$problems" ]; then
  echo "== counted as failures"
  cat "$problems"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
