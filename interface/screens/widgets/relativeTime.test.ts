import { describe, expect, test } from "vitest";
import { relativeTime } from "./relativeTime";

const NOW = Date.parse("2025-01-15T12:00:00.000Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

describe("relativeTime", () => {
  test.each([
    ["59 s", ago(59 * SECOND), "just now"],
    ["a time in the future", ago(-5 * MINUTE), "just now"],
    ["60 s", ago(MINUTE), "1m ago"],
    ["59 m 59 s", ago(59 * MINUTE + 59 * SECOND), "59m ago"],
    ["60 m", ago(HOUR), "1h ago"],
    ["23 h 59 m", ago(23 * HOUR + 59 * MINUTE), "23h ago"],
    ["24 h", ago(DAY), "1d ago"],
    ["6 d 23 h", ago(6 * DAY + 23 * HOUR), "6d ago"],
    ["7 d", ago(7 * DAY), "1w ago"],
    ["34 d", ago(34 * DAY), "4w ago"],
    ["unparseable", "yesterday-ish", ""],
    ["empty", "", ""],
  ])("%s → %j", (_name, updatedAt, expected) => {
    expect(relativeTime(updatedAt, NOW, "en-US")).toBe(expected);
  });

  test("35 days and more show the abbreviated local date", () => {
    const updated = new Date(NOW - 35 * DAY);
    const expected = updated.toLocaleDateString("en-US", { month: "short", day: "numeric" });
    expect(relativeTime(updated.toISOString(), NOW, "en-US")).toBe(expected);
    expect(expected).toMatch(/^[A-Z][a-z]{2} \d{1,2}$/);
  });
});
