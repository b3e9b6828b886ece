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

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
