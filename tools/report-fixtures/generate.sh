#!/usr/bin/env bash
# Regenerates the report fixtures of count-reports.test.mjs from real runs of
# our own tool versions (CTest, Vitest, Playwright, node --test), each on a
# tiny throw-away project that fails, skips or breaks in one particular way.
# Writes <case>.<xml|json> and each run's exit status to exit-codes.json.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out="$root/tools/report-fixtures"
# Inside the repository, so the projects resolve our node_modules.
scratch=$(mktemp -d "$root/build/report-fixtures-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
codes=()
record() { codes+=("\"$1\": $2"); }

# --- CTest: a pass, a failure, a missing executable, a skip.
ctest_case() {
  local name=$1 body=$2 dir="$scratch/ctest-$1"
  mkdir -p "$dir"
  printf 'cmake_minimum_required(VERSION 3.20)\nproject(fixture NONE)\nenable_testing()\n%s\n' \
    "$body" >"$dir/CMakeLists.txt"
  cmake -S "$dir" -B "$dir/build" >/dev/null
  ctest --test-dir "$dir/build" --output-junit "$out/$name.xml" >/dev/null 2>&1
  record "$name" $?
}
ctest_case ctest-pass 'add_test(NAME first COMMAND true)
add_test(NAME second COMMAND true)'
ctest_case ctest-fail 'add_test(NAME works COMMAND true)
add_test(NAME breaks COMMAND false)'
ctest_case ctest-notrun 'add_test(NAME works COMMAND true)
add_test(NAME missing COMMAND /nonexistent/fixture_tests)'
ctest_case ctest-skip 'add_test(NAME works COMMAND true)
add_test(NAME skipped COMMAND sh -c "exit 77")
set_tests_properties(skipped PROPERTIES SKIP_RETURN_CODE 77)'

# --- Vitest: a pass, an unhandled error, a file that fails to load, a
# stray .only, a skip, and a run that finds no tests.
vitest_case() {
  local name=$1 dir="$scratch/$1"
  shift
  mkdir -p "$dir"
  printf 'export default { test: { include: ["**/*.test.mjs"] } };\n' >"$dir/vitest.config.mjs"
  while [ $# -gt 0 ]; do
    printf '%s\n' "$2" >"$dir/$1"
    shift 2
  done
  (cd "$dir" && npx vitest run --config vitest.config.mjs --passWithNoTests \
    --reporter=json --outputFile.json="$out/$name.json" >/dev/null 2>&1)
  record "$name" $?
}
passing='import { expect, test } from "vitest";
test("adds", () => expect(1 + 1).toBe(2));'
vitest_case vitest-pass a.test.mjs "$passing"
vitest_case vitest-unhandled a.test.mjs 'import { expect, test } from "vitest";
test("leaves a timer behind", () => {
  setTimeout(() => { throw new Error("late failure"); }, 0);
  expect(true).toBe(true);
});
test("waits", () => new Promise((done) => setTimeout(done, 50)));'
vitest_case vitest-load-error a.test.mjs "$passing" b.test.mjs 'import { gone } from "./missing.mjs";
import { test } from "vitest";
test("uses it", () => gone());'
vitest_case vitest-only a.test.mjs 'import { expect, test } from "vitest";
test.only("the one", () => expect(1).toBe(1));
test("the other", () => expect(2).toBe(2));'
vitest_case vitest-skip a.test.mjs 'import { expect, test } from "vitest";
test("runs", () => expect(1).toBe(1));
test.skip("hidden", () => expect(1).toBe(2));'
vitest_case vitest-empty

# --- Playwright: a pass, a file that fails to load, a stray .only (with
# forbidOnly), a skip, a failure. No browser is started.
playwright_case() {
  local name=$1 dir="$scratch/$1"
  shift
  mkdir -p "$dir"
  printf 'import { defineConfig } from "@playwright/test";\nexport default defineConfig({ testMatch: "**/*.e2e.mjs", forbidOnly: true, workers: 1 });\n' \
    >"$dir/playwright.config.mjs"
  while [ $# -gt 0 ]; do
    printf '%s\n' "$2" >"$dir/$1"
    shift 2
  done
  (cd "$dir" && PLAYWRIGHT_JSON_OUTPUT_NAME="$out/$name.json" \
    npx playwright test -c playwright.config.mjs --reporter=json >/dev/null 2>&1)
  record "$name" $?
}
e2e_passing='import { expect, test } from "@playwright/test";
test("adds", () => expect(1 + 1).toBe(2));'
playwright_case playwright-pass a.e2e.mjs "$e2e_passing"
playwright_case playwright-load-error a.e2e.mjs "$e2e_passing" b.e2e.mjs 'import { gone } from "./missing.mjs";
import { test } from "@playwright/test";
test("uses it", () => gone());'
playwright_case playwright-only a.e2e.mjs 'import { expect, test } from "@playwright/test";
test.only("the one", () => expect(1).toBe(1));
test("the other", () => expect(2).toBe(2));'
playwright_case playwright-skip a.e2e.mjs 'import { expect, test } from "@playwright/test";
test("runs", () => expect(1).toBe(1));
test("hidden", () => { test.skip(true, "not today"); });'
playwright_case playwright-fail a.e2e.mjs 'import { expect, test } from "@playwright/test";
test("runs", () => expect(1).toBe(1));
test("breaks", () => expect(1).toBe(2));'

# --- node --test (the runner's own tests): a file that fails to load.
mkdir -p "$scratch/node"
printf 'import "./missing.mjs";\n' >"$scratch/node/broken.test.mjs"
printf 'import test from "node:test";\ntest("runs", () => {});\n' >"$scratch/node/fine.test.mjs"
(cd "$scratch/node" && node --test --test-reporter=junit \
  --test-reporter-destination="$out/junit-load-error.xml" broken.test.mjs fine.test.mjs >/dev/null 2>&1)
record junit-load-error $?

# Reports name the scratch folder; keep them stable across regenerations.
for file in "$out"/*.xml "$out"/*.json; do
  sed -i "s#$scratch#/tmp/fixture#g; s#$root#/repo#g" "$file"
done
{
  echo "{"
  (IFS=$'\n'; echo "${codes[*]}") | sed '$!s/$/,/; s/^/  /'
  echo "}"
} >"$out/exit-codes.json"
