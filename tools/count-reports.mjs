// Counts one suite's report for the test runner, trusting nothing it did not
// see: a missing, unparseable or empty report, a load or runtime error the
// tool lists outside its tests, a test that did not run, a skip that is not on
// the allow-list, and a non-zero exit with no failure counted all count as
// failures. A pass is only ever a test the report shows as passed.
//
// Command line: node tools/count-reports.mjs <kind> <report> <exit code>
//   kind: ctest (CTest's --output-junit), junit (node --test's junit reporter),
//         vitest (Vitest's json reporter), playwright (Playwright's json reporter)
// Prints "passed failed" on stdout and one line per problem on stderr.
import { existsSync, readFileSync } from "node:fs";
import { relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(fileURLToPath(new URL("..", import.meta.url)));
const allowListPath = resolve(root, "tools/allowed-skips.json");

/** The skips that may pass silently, each with the reason it is allowed. */
export function readAllowedSkips(path = allowListPath) {
  const list = JSON.parse(readFileSync(path, "utf8"));
  if (!Array.isArray(list)) throw new Error(`${path}: expected a list of skips`);
  for (const entry of list) {
    if (typeof entry?.suite !== "string" || typeof entry?.test !== "string") {
      throw new Error(`${path}: every skip names its suite and test`);
    }
    if (typeof entry.reason !== "string" || entry.reason.trim() === "") {
      throw new Error(`${path}: the skip of "${entry.test}" gives no reason`);
    }
  }
  return list;
}

const xmlText = (text) =>
  text
    .replaceAll("&lt;", "<")
    .replaceAll("&gt;", ">")
    .replaceAll("&quot;", '"')
    .replaceAll("&apos;", "'")
    .replaceAll("&amp;", "&");

const attribute = (tag, name) => {
  const match = new RegExp(`\\s${name}="([^"]*)"`).exec(tag);
  return match ? xmlText(match[1]) : undefined;
};

/** Test cases of a JUnit XML report: name, status, and the failure/skip text. */
function junitCases(xml) {
  if (!/<testsuites?\b/.test(xml)) throw new Error("not a JUnit report");
  const cases = [];
  for (const match of xml.matchAll(/<testcase\b([^>]*?)(\/>|>([\s\S]*?)<\/testcase>)/g)) {
    const tag = match[1];
    const body = match[3] ?? "";
    const skipped = /<skipped\b([^>]*)>/.exec(body);
    cases.push({
      name: attribute(tag, "name") ?? "",
      classname: attribute(tag, "classname") ?? "",
      status: attribute(tag, "status"),
      failed: /<(failure|error)\b/.test(body),
      skipped: skipped !== null,
      message: skipped ? (attribute(skipped[1], "message") ?? "") : "",
    });
  }
  // node --test reports a file that fails to load, or an error outside any
  // test, as a top-level failure too; a suite-level <failure> is counted once.
  const suiteErrors = [...xml.matchAll(/<testsuite\b[^>]*>\s*<(failure|error)\b/g)].length;
  return { cases, suiteErrors };
}

function countCtest(xml, allowed, result) {
  const { cases } = junitCases(xml);
  for (const test of cases) {
    if (test.failed || test.status === "fail") {
      result.failed++;
    } else if (test.status === "notrun" && !/^SKIP_/.test(test.message)) {
      // A missing executable, a missing required file or a failed fixture.
      result.failed++;
      result.problems.push(`${test.name} did not run (${test.message || "not run"})`);
    } else if (test.status === "notrun" || test.status === "disabled" || test.skipped) {
      skip(result, allowed, test.name);
    } else {
      result.passed++;
    }
  }
}

function countJunit(xml, allowed, result) {
  const { cases, suiteErrors } = junitCases(xml);
  for (const test of cases) {
    if (test.failed) result.failed++;
    else if (test.skipped) skip(result, allowed, `${test.classname} ${test.name}`.trim());
    else result.passed++;
  }
  if (suiteErrors > 0) {
    result.failed += suiteErrors;
    result.problems.push(`${suiteErrors} error(s) outside any test`);
  }
}

function countVitest(report, allowed, result) {
  if (!Array.isArray(report.testResults)) throw new Error("no testResults in the report");
  for (const file of report.testResults) {
    const name = relative(root, file.name ?? "");
    const tests = file.assertionResults ?? [];
    let fileFailures = 0;
    for (const test of tests) {
      if (test.status === "passed") result.passed++;
      else if (test.status === "failed") {
        result.failed++;
        fileFailures++;
      } else skip(result, allowed, `${name} › ${test.fullName}`);
    }
    // A file that fails to load, or fails in a hook outside its tests, is
    // marked failed with no failed test of its own.
    if (file.status === "failed" && fileFailures === 0) {
      result.failed++;
      const message = String(file.message ?? "").split("\n")[0];
      result.problems.push(`${name} failed outside its tests: ${message}`);
    }
  }
  const unhandled = report.unhandledErrors ?? report.errors ?? [];
  if (Array.isArray(unhandled) && unhandled.length > 0) {
    result.failed += unhandled.length;
    result.problems.push(`${unhandled.length} unhandled error(s)`);
  }
}

function countPlaywright(report, allowed, result) {
  if (!report.stats || !Array.isArray(report.suites)) throw new Error("no stats or suites");
  for (const error of report.errors ?? []) {
    result.failed++;
    const message = String(error.message ?? error.value ?? "").split("\n")[0];
    result.problems.push(`error outside any test: ${message}`);
  }
  const visit = (suite, path) => {
    for (const spec of suite.specs ?? []) {
      const title = [...path, spec.title].join(" › ");
      for (const test of spec.tests ?? []) {
        if (test.status === "expected" || test.status === "flaky") result.passed++;
        else if (test.status === "skipped") {
          skip(result, allowed, `${test.projectName} › ${spec.file} › ${title}`);
        } else {
          // unexpected, or interrupted by a failure elsewhere
          result.failed++;
        }
      }
    }
    for (const child of suite.suites ?? []) visit(child, [...path, child.title]);
  };
  for (const file of report.suites) visit(file, []);
}

function skip(result, allowed, test) {
  if (allowed.some((entry) => entry.suite === result.suite && entry.test === test)) {
    result.skipped++;
    return;
  }
  result.failed++;
  result.problems.push(`skipped, and not on the allow-list: ${test}`);
}

const counters = { ctest: countCtest, junit: countJunit, vitest: countVitest, playwright: countPlaywright };

/**
 * Counts one suite. `exitCode` is the tool's own exit status; `allowed` the
 * allow-listed skips. Returns {suite, passed, failed, skipped, problems}.
 */
export function countReport({ kind, path, exitCode, allowed = readAllowedSkips() }) {
  const counter = counters[kind];
  if (!counter) throw new Error(`unknown report kind ${kind}`);
  const result = { suite: kind, passed: 0, failed: 0, skipped: 0, problems: [] };
  if (!path || !existsSync(path)) {
    result.failed++;
    result.problems.push(`no report was written (${path})`);
  } else {
    const text = readFileSync(path, "utf8");
    try {
      const content = kind === "ctest" || kind === "junit" ? text : JSON.parse(text);
      counter(content, allowed, result);
    } catch (error) {
      result.failed++;
      result.problems.push(`the report cannot be read: ${error.message}`);
    }
    if (result.passed + result.failed + result.skipped === 0) {
      result.failed++;
      result.problems.push("the report holds no results");
    }
  }
  if (exitCode !== 0 && result.failed === 0) {
    result.failed++;
    result.problems.push(`the tool exited with ${exitCode} but the report counts no failure`);
  }
  return result;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const [kind, path, exitCode] = process.argv.slice(2);
  const code = Number(exitCode);
  const result = countReport({ kind, path, exitCode: Number.isInteger(code) ? code : 1 });
  for (const problem of result.problems) console.error(`${kind}: ${problem}`);
  console.log(result.passed, result.failed);
}
