// Accessibility check for end-to-end tests: runs axe-core inside the page and
// answers the serious and critical violations, one line each, so a failing
// expectation reads as the list of problems.
import { createRequire } from "node:module";
import type { Page } from "@playwright/test";

const require = createRequire(import.meta.url);
const axeSource = require("node:fs").readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

interface AxeViolation {
  id: string;
  impact: string | null;
  help: string;
  nodes: { target: unknown[] }[];
}

/** `within`: a selector to check only that part of the page (a dialog). */
export async function seriousAxeViolations(page: Page, within?: string): Promise<string[]> {
  await page.evaluate(axeSource);
  const violations = await page.evaluate(async (context) => {
    const axe = (
      window as unknown as {
        axe: { run(context?: unknown): Promise<{ violations: unknown[] }> };
      }
    ).axe;
    const result = context ? await axe.run(context) : await axe.run();
    return result.violations as AxeViolation[];
  }, within);
  return violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map(
      (v) => `${v.id} (${v.impact}): ${v.help} — ${JSON.stringify(v.nodes.map((n) => n.target))}`,
    );
}
