import { expect, test } from "vitest";
import { costTitle, formatCost } from "./costChip";

test.each([
  [0, "$0.00"],
  [0.0042, "$0.0042"],
  [0.00999, "$0.0100"],
  [0.01, "$0.01"],
  [1.234, "$1.23"],
  [12, "$12.00"],
  [undefined, "$0.00"],
  [Number.NaN, "$0.00"],
])("cost %s → %s", (cost, text) => {
  expect(formatCost(cost)).toBe(text);
});

test.each([
  [undefined, "0 model calls · 0 tokens, including memory consults"],
  [
    { calls: 3, inputTokens: 800, outputTokens: 150, cacheReadTokens: 40, cacheWriteTokens: 10 },
    "3 model calls · 1K tokens, including memory consults",
  ],
  [
    { inputTokens: 1_200_000, outputTokens: 300_000 },
    "0 model calls · 1.5M tokens, including memory consults",
  ],
  [{ calls: 1, inputTokens: 950 }, "1 model calls · 950 tokens, including memory consults"],
])("hover title of %j", (usage, title) => {
  expect(costTitle(usage, "en-US")).toBe(title);
});
