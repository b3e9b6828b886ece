// The cost chart's numbers: the series filled bucket by bucket in local time
// (missing buckets become zero points, at most 400 steps), bar heights, axis
// label stride and labels, hover titles and accessible names. Pure; dates are
// formatted in the runtime's locale and time zone.
import type { UsageReport, UsageRow } from "../../core/serviceInterface";
import { count, inputTokens, money } from "./settingsFormat";

export type ChartPoint = UsageRow & { start: string };
export type Bucket = UsageReport["bucket"];

export const MAX_CHART_STEPS = 400;
export const BAR_AREA_PX = 116;
const MIN_BAR_PX = 4;
const EMPTY_BAR_PX = 1;

function zeroPoint(start: Date): ChartPoint {
  return {
    start: start.toISOString(),
    calls: 0,
    inputTokens: 0,
    outputTokens: 0,
    cacheReadTokens: 0,
    cacheWriteTokens: 0,
    costUsd: 0,
    chargeableCostUsd: 0,
    lumenaryCostUsd: 0,
  };
}

export function bucketKey(date: Date, bucket: Bucket): string {
  const month = `${date.getFullYear()}-${date.getMonth()}`;
  if (bucket === "month") return month;
  const day = `${month}-${date.getDate()}`;
  return bucket === "hour" ? `${day}-${date.getHours()}` : day;
}

function step(date: Date, bucket: Bucket): Date {
  const next = new Date(date);
  if (bucket === "hour") next.setHours(next.getHours() + 1);
  else if (bucket === "day") next.setDate(next.getDate() + 1);
  else next.setMonth(next.getMonth() + 1);
  return next;
}

/** The chart's series: the timeline with every bucket of the period present. */
export function fillSeries(
  usage: Pick<UsageReport, "timeline" | "bucket" | "periodStart" | "periodEnd">,
): ChartPoint[] {
  const start = new Date(usage.periodStart);
  if (usage.timeline.length === 0 && start.getTime() === 0) return [];
  if (Number.isNaN(start.getTime()) || start.getFullYear() < 2000) return usage.timeline;
  const byKey = new Map<string, ChartPoint>();
  for (const point of usage.timeline) {
    byKey.set(bucketKey(new Date(point.start), usage.bucket), point);
  }
  const end = new Date(usage.periodEnd).getTime();
  const series: ChartPoint[] = [];
  for (
    let cursor = start;
    cursor.getTime() < end && series.length < MAX_CHART_STEPS;
    cursor = step(cursor, usage.bucket)
  ) {
    series.push(byKey.get(bucketKey(cursor, usage.bucket)) ?? zeroPoint(cursor));
  }
  return series;
}

/** The largest cost of the series, at least 0. */
export function seriesMax(series: readonly ChartPoint[]): number {
  return series.reduce((max, point) => Math.max(max, point.costUsd), 0);
}

export function barHeight(cost: number, max: number): number {
  if (max > 0 && cost > 0) return Math.max(MIN_BAR_PX, (cost / max) * BAR_AREA_PX);
  return EMPTY_BAR_PX;
}

export function axisStride(length: number): number {
  return length > 16 ? Math.ceil(length / 7) : 1;
}

export function showsAxisLabel(index: number, length: number): boolean {
  return index % axisStride(length) === 0 || index === length - 1;
}

export function axisLabel(start: string, bucket: Bucket, length: number): string {
  const date = new Date(start);
  if (bucket === "hour") return date.toLocaleTimeString(undefined, { hour: "numeric" });
  if (bucket === "day") {
    return length > 8
      ? date.toLocaleDateString(undefined, { month: "numeric", day: "numeric" })
      : date.toLocaleDateString(undefined, { weekday: "short" });
  }
  return date.toLocaleDateString(undefined, { month: "short", year: "2-digit" });
}

/** The label in the form that bars are named by: numeric month and day for days. */
export function numericLabel(start: string, bucket: Bucket): string {
  if (bucket === "day") {
    return new Date(start).toLocaleDateString(undefined, { month: "numeric", day: "numeric" });
  }
  return axisLabel(start, bucket, 0);
}

export function chartTitle(bucket: Bucket): string {
  if (bucket === "month") return "Monthly provider cost";
  if (bucket === "hour") return "Hourly provider cost";
  return "Daily provider cost";
}

export function hoverTitle(point: ChartPoint): string {
  return [
    new Date(point.start).toLocaleString(),
    `${money(point.costUsd)} · ${point.calls} calls`,
    `${count(inputTokens(point))} input · ${count(point.outputTokens)} output tokens`,
  ].join("\n");
}

export function barName(point: ChartPoint, bucket: Bucket): string {
  return `${money(point.costUsd)} on ${numericLabel(point.start, bucket)}`;
}
