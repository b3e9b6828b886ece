// Prints "passed failed" for a JUnit XML report (CTest's --output-junit).
import { readFileSync } from "node:fs";

const xml = readFileSync(process.argv[2], "utf8");
let passed = 0;
let failed = 0;
for (const match of xml.matchAll(/<testcase\b[^>]*?(\/>|>([\s\S]*?)<\/testcase>)/g)) {
  const body = match[2] ?? "";
  if (/<(failure|error)\b/.test(body)) failed++;
  else if (/<skipped\b/.test(body) || /status="(notrun|disabled)"/.test(match[0])) continue;
  else passed++;
}
console.log(passed, failed);
