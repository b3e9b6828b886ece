import { describe, expect, test } from "vitest";
import { count, money, settingsTime, usageKeyName } from "./settingsFormat";

const NOW = Date.parse("2025-03-10T12:00:00.000Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const MIN = 60_000;

describe("settings times round to the nearest unit", () => {
  test.each([
    [null, "never"],
    [undefined, "never"],
    ["not a date", "never"],
    [ago(29_999), "just now"],
    [ago(30_000), "1m ago"],
    [ago(-5 * MIN), "just now"],
    [ago(59 * MIN + 29_000), "59m ago"],
    [ago(59 * MIN + 30_000), "1h ago"],
    [ago(89 * MIN), "1h ago"],
    [ago(90 * MIN), "2h ago"],
    [ago(23 * 60 * MIN + 29 * MIN), "23h ago"],
    [ago(23 * 60 * MIN + 30 * MIN), "1d ago"],
    [ago(36 * 60 * MIN), "2d ago"],
  ])("%s → %s", (time, shown) => {
    expect(settingsTime(time, NOW)).toBe(shown);
  });
});

describe("money", () => {
  test.each([
    [0, "$0.00"],
    [0.004, "<$0.01"],
    [0.009999, "<$0.01"],
    [0.01, "$0.01"],
    [0.005001, "<$0.01"],
    [1.235, "$1.24"],
    [1234.5, "$1234.50"],
  ])("%s → %s", (value, shown) => {
    expect(money(value)).toBe(shown);
  });
});

describe("counts are compact from one million", () => {
  test.each([
    [0, "0"],
    [999_999, "999,999"],
    [1_000_000, "1M"],
    [1_250_000, "1.3M"],
    [42_000_000, "42M"],
  ])("%s → %s", (value, shown) => {
    expect(count(value)).toBe(shown);
  });
});

test("usage keys have display names; unknown keys lose their underscores", () => {
  expect(usageKeyName("device_sync")).toBe("Device sync — new sessions");
  expect(usageKeyName("search_embedding")).toBe("Search-query embeddings");
  expect(usageKeyName("some_new_workload")).toBe("some new workload");
  expect(usageKeyName("constructor")).toBe("constructor");
});
