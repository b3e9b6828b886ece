// The runner's counting, fed real reports of our own tool versions (made by
// report-fixtures/generate.sh): every way a suite can fail, break or not run
// must count as a failure, and a pass is only a test the report shows passing.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, test } from "node:test";
import { countReport, readAllowedSkips } from "./count-reports.mjs";

const here = new URL(".", import.meta.url).pathname;
const fixtures = join(here, "report-fixtures");
const exitCodes = JSON.parse(readFileSync(join(fixtures, "exit-codes.json"), "utf8"));
const fixture = (name) => join(fixtures, name);

// name, kind, report file, passed, failed, the problem it must name (or none)
const cases = [
  ["ctest: all pass", "ctest", "ctest-pass.xml", 2, 0, null],
  ["ctest: a failure", "ctest", "ctest-fail.xml", 1, 1, null],
  [
    "ctest: a missing executable is Not Run",
    "ctest",
    "ctest-notrun.xml",
    1,
    1,
    /^missing did not run \(Unable to find executable\)$/,
  ],
  ["ctest: a skip", "ctest", "ctest-skip.xml", 1, 1, /not on the allow-list: skipped$/],
  ["vitest: all pass", "vitest", "vitest-pass.json", 1, 0, null],
  [
    "vitest: an unhandled error (the report says success)",
    "vitest",
    "vitest-unhandled.json",
    2,
    1,
    /^the tool exited with 1 but the report counts no failure$/,
  ],
  [
    "vitest: a file that fails to load",
    "vitest",
    "vitest-load-error.json",
    1,
    1,
    /b\.test\.mjs failed outside its tests: Cannot find module '\.\/missing\.mjs'/,
  ],
  ["vitest: a stray .only", "vitest", "vitest-only.json", 1, 1, /allow-list: .* › the other$/],
  ["vitest: a skip", "vitest", "vitest-skip.json", 1, 1, /allow-list: .* › hidden$/],
  ["vitest: no tests found", "vitest", "vitest-empty.json", 0, 1, /^the report holds no results$/],
  ["playwright: all pass", "playwright", "playwright-pass.json", 1, 0, null],
  [
    "playwright: a file that fails to load runs nothing",
    "playwright",
    "playwright-load-error.json",
    0,
    1,
    /^error outside any test: Error: Cannot find module/,
  ],
  [
    "playwright: a stray .only under forbidOnly",
    "playwright",
    "playwright-only.json",
    0,
    1,
    /^error outside any test: Error: item focused with '\.only' is not allowed/,
  ],
  ["playwright: a skip", "playwright", "playwright-skip.json", 1, 1, /allow-list: .* › hidden$/],
  ["playwright: a failure", "playwright", "playwright-fail.json", 1, 1, null],
  ["node --test: a file that fails to load", "junit", "junit-load-error.xml", 1, 1, null],
];

describe("each real report counts what it shows, and every break as a failure", () => {
  for (const [name, kind, file, passed, failed, problem] of cases) {
    test(name, () => {
      const exitCode = exitCodes[file.replace(/\.\w+$/, "")];
      assert.equal(typeof exitCode, "number", `no exit code recorded for ${file}`);
      const result = countReport({ kind, path: fixture(file), exitCode, allowed: [] });
      assert.deepEqual([result.passed, result.failed], [passed, failed]);
      if (problem) assert.ok(result.problems.some((line) => problem.test(line)), result.problems);
      else assert.deepEqual(result.problems, []);
    });
  }
});

describe("reports that are missing, empty or not reports", () => {
  const scratch = mkdtempSync(join(tmpdir(), "count-reports-"));
  process.on("exit", () => rmSync(scratch, { recursive: true, force: true }));
  const write = (name, text) => {
    const path = join(scratch, name);
    writeFileSync(path, text);
    return path;
  };
  const broken = [
    ["no report at all", "playwright", join(scratch, "absent.json"), /^no report was written/],
    ["an empty file", "vitest", write("empty.json", ""), /^the report cannot be read/],
    ["cut off mid-way", "playwright", write("cut.json", '{"stats":{'), /cannot be read/],
    ["an empty JUnit file", "ctest", write("empty.xml", ""), /cannot be read: not a JUnit/],
    ["JSON of another shape", "playwright", write("other.json", "{}"), /no stats or suites/],
    [
      "a JUnit report without test cases",
      "ctest",
      write("none.xml", '<?xml version="1.0"?><testsuite tests="0"></testsuite>'),
      /^the report holds no results$/,
    ],
  ];
  for (const [name, kind, path, problem] of broken) {
    test(name, () => {
      const result = countReport({ kind, path, exitCode: 0, allowed: [] });
      assert.equal(result.passed, 0);
      assert.equal(result.failed, 1);
      assert.ok(result.problems.some((line) => problem.test(line)), result.problems);
    });
  }
});

describe("the allow-list", () => {
  test("lets a named skip pass with its suite, and only that one", () => {
    const allowed = [{ suite: "ctest", test: "skipped", reason: "needs a GPU" }];
    const result = countReport({
      kind: "ctest",
      path: fixture("ctest-skip.xml"),
      exitCode: 0,
      allowed,
    });
    assert.deepEqual([result.passed, result.failed, result.skipped], [1, 0, 1]);
    const other = countReport({
      kind: "vitest",
      path: fixture("vitest-skip.json"),
      exitCode: 0,
      allowed: [{ suite: "ctest", test: "hidden", reason: "another suite's" }],
    });
    assert.equal(other.failed, 1);
  });

  test("a Not Run is never excused by the allow-list", () => {
    const allowed = [{ suite: "ctest", test: "missing", reason: "tried to excuse it" }];
    const result = countReport({
      kind: "ctest",
      path: fixture("ctest-notrun.xml"),
      exitCode: exitCodes["ctest-notrun"],
      allowed,
    });
    assert.equal(result.failed, 1);
  });

  test("the project's list names a suite, a test and a reason for every skip", () => {
    assert.doesNotThrow(() => readAllowedSkips());
  });

  test("an entry without a reason is refused", () => {
    const scratch = mkdtempSync(join(tmpdir(), "count-reports-"));
    const path = join(scratch, "skips.json");
    writeFileSync(path, JSON.stringify([{ suite: "ctest", test: "x", reason: " " }]));
    assert.throws(() => readAllowedSkips(path), /gives no reason/);
    rmSync(scratch, { recursive: true, force: true });
  });
});

test("the command line prints the counts and names each problem", () => {
  const run = spawnSync(
    process.execPath,
    [join(here, "count-reports.mjs"), "ctest", fixture("ctest-notrun.xml"), "8"],
    { encoding: "utf8" },
  );
  assert.equal(run.status, 0);
  assert.equal(run.stdout, "1 1\n");
  assert.equal(run.stderr, "ctest: missing did not run (Unable to find executable)\n");
});
