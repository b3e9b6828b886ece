import { afterEach, describe, expect, test, vi } from "vitest";
import type { UsageReport } from "../../core/serviceInterface";
import {
  axisLabel,
  axisStride,
  barHeight,
  barName,
  type ChartPoint,
  fillSeries,
  hoverTitle,
  seriesMax,
  showsAxisLabel,
} from "./costChart";

type Span = Pick<UsageReport, "timeline" | "bucket" | "periodStart" | "periodEnd">;

function point(start: string, costUsd: number, calls = 1): ChartPoint {
  return {
    start,
    calls,
    inputTokens: 100,
    outputTokens: 20,
    cacheReadTokens: 5,
    cacheWriteTokens: 0,
    costUsd,
    chargeableCostUsd: costUsd,
    lumenaryCostUsd: costUsd,
  };
}

// Local dates, so the tables read the same in every time zone.
const local = (y: number, m: number, d: number, h = 0) => new Date(y, m - 1, d, h).toISOString();

afterEach(() => {
  vi.unstubAllEnvs();
});

describe("the series is filled bucket by bucket in local time", () => {
  test("an empty timeline starting at time 0 is an empty series", () => {
    const span: Span = {
      timeline: [],
      bucket: "month",
      periodStart: new Date(0).toISOString(),
      periodEnd: local(2025, 3, 1),
    };
    expect(fillSeries(span)).toEqual([]);
  });

  test("a period starting before 2000 keeps the timeline as it is", () => {
    const timeline = [point(local(2024, 5, 1), 1), point(local(2025, 2, 1), 2)];
    expect(
      fillSeries({
        timeline,
        bucket: "month",
        periodStart: new Date(0).toISOString(),
        periodEnd: local(2025, 3, 1),
      }),
    ).toBe(timeline);
  });

  test("days: missing days become zero points and the recorded day keeps its figures", () => {
    const series = fillSeries({
      timeline: [point(local(2025, 3, 4, 0), 0.5)],
      bucket: "day",
      periodStart: local(2025, 3, 1),
      periodEnd: local(2025, 3, 8),
    });
    expect(series.map((p) => [new Date(p.start).getDate(), p.costUsd])).toEqual([
      [1, 0],
      [2, 0],
      [3, 0],
      [4, 0.5],
      [5, 0],
      [6, 0],
      [7, 0],
    ]);
  });

  test("months step by calendar month", () => {
    const series = fillSeries({
      timeline: [point(local(2025, 2, 1), 3)],
      bucket: "month",
      periodStart: local(2024, 4, 1),
      periodEnd: local(2025, 4, 1),
    });
    expect(series).toHaveLength(12);
    expect(series.map((p) => new Date(p.start).getMonth() + 1)).toEqual([
      4, 5, 6, 7, 8, 9, 10, 11, 12, 1, 2, 3,
    ]);
    expect(series[10]?.costUsd).toBe(3);
  });

  test("hours across the spring DST change have one point per local hour", () => {
    vi.stubEnv("TZ", "America/New_York");
    // 2025-03-09: 02:00 does not exist in New York; the day has 23 hours.
    const series = fillSeries({
      timeline: [point(new Date(2025, 2, 9, 3).toISOString(), 0.2)],
      bucket: "hour",
      periodStart: new Date(2025, 2, 9, 0).toISOString(),
      periodEnd: new Date(2025, 2, 10, 0).toISOString(),
    });
    expect(series).toHaveLength(23);
    const hours = series.map((p) => new Date(p.start).getHours());
    expect(hours.slice(0, 4)).toEqual([0, 1, 3, 4]);
    expect(series[2]?.costUsd).toBe(0.2);
  });

  test("hours across the autumn DST change never repeat a local hour", () => {
    vi.stubEnv("TZ", "America/New_York");
    const series = fillSeries({
      timeline: [],
      bucket: "hour",
      periodStart: new Date(2025, 10, 2, 0).toISOString(),
      periodEnd: new Date(2025, 10, 3, 0).toISOString(),
    });
    const hours = series.map((p) => new Date(p.start).getHours());
    expect(new Set(hours).size).toBe(hours.length);
    expect(hours).toEqual([...Array(24).keys()]);
  });

  test("a long period stops at 400 steps", () => {
    expect(
      fillSeries({
        timeline: [],
        bucket: "day",
        periodStart: local(2020, 1, 1),
        periodEnd: local(2025, 1, 1),
      }),
    ).toHaveLength(400);
  });
});

describe("bar heights", () => {
  test.each([
    ["all zeros draw 1 px bars", 0, 0, 1],
    ["the largest cost fills the bar area", 2, 2, 116],
    ["half the largest cost", 1, 2, 58],
    ["a tiny cost is at least 4 px", 0.0001, 5, 4],
    ["a zero among costs stays 1 px", 0, 5, 1],
  ])("%s", (_name, cost, max, px) => {
    expect(barHeight(cost, max)).toBe(px);
  });

  test("the scale is the largest cost, at least 0", () => {
    expect(seriesMax([])).toBe(0);
    expect(seriesMax([point(local(2025, 1, 1), 0.3), point(local(2025, 1, 2), 1.2)])).toBe(1.2);
  });
});

describe("axis labels", () => {
  test.each([
    [24, 4, [0, 4, 8, 12, 16, 20, 23]],
    [7, 1, [0, 1, 2, 3, 4, 5, 6]],
    [16, 1, [...Array(16).keys()]],
    [30, 5, [0, 5, 10, 15, 20, 25, 29]],
  ])("%i points: stride %i", (length, stride, shown) => {
    expect(axisStride(length)).toBe(stride);
    const labelled = [...Array(length).keys()].filter((i) => showsAxisLabel(i, length));
    expect(labelled).toEqual(shown);
  });

  test("labels follow the bucket and the series length", () => {
    vi.stubEnv("TZ", "UTC");
    const day = "2025-03-04T00:00:00.000Z";
    expect(axisLabel(day, "day", 7)).toBe("Tue");
    expect(axisLabel(day, "day", 30)).toBe("3/4");
    expect(axisLabel("2025-03-04T15:00:00.000Z", "hour", 24)).toBe("3 PM");
    expect(axisLabel(day, "month", 12)).toBe("Mar 25");
  });

  test("bars are named by cost and the numeric date; columns carry three lines", () => {
    vi.stubEnv("TZ", "UTC");
    const p = point("2025-03-04T00:00:00.000Z", 0.004, 3);
    expect(barName(p, "day")).toBe("<$0.01 on 3/4");
    expect(hoverTitle(p).split("\n")).toEqual([
      new Date(p.start).toLocaleString(),
      "<$0.01 · 3 calls",
      "105 input · 20 output tokens",
    ]);
  });
});
