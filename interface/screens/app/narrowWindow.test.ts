import { expect, test } from "vitest";
import { collapsedAfterResize, isNarrowWindow } from "./narrowWindow";

test.each([
  [599, true],
  [600, true],
  [601, false],
  [1280, false],
])("a window %i px wide starts collapsed: %s", (width, collapsed) => {
  expect(isNarrowWindow(width)).toBe(collapsed);
});

test.each([
  ["narrowing to 600 collapses", false, 600, true],
  ["narrowing below stays collapsed", true, 320, true],
  ["widening leaves it collapsed", true, 1400, true],
  ["widening leaves it expanded", false, 1400, false],
  ["601 does not collapse", false, 601, false],
])("%s", (_name, collapsed, width, expected) => {
  expect(collapsedAfterResize(collapsed, width)).toBe(expected);
});
