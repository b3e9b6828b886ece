// The Usage tab's cost chart: one column per bucket of the period, bars drawn
// as plain boxes scaled to the largest cost, every column titled with its
// exact figures and every bar named for assistive technology.
import type { UsageReport } from "../../core/serviceInterface";
import {
  axisLabel,
  barHeight,
  barName,
  chartTitle,
  fillSeries,
  hoverTitle,
  seriesMax,
  showsAxisLabel,
} from "./costChart";

export function CostChart({ usage }: { usage: UsageReport }) {
  const series = fillSeries(usage);
  if (series.length === 0) {
    return <p className="settings-hint usage-chart-empty">No recorded usage in this period.</p>;
  }
  const max = seriesMax(series);
  return (
    <div className="usage-chart">
      <div className="usage-chart-head">
        <span className="usage-chart-title">{chartTitle(usage.bucket)}</span>
        <span className="usage-chart-note">Hover a bar for calls, tokens, and exact cost</span>
      </div>
      <div className="usage-chart-scroll">
        <div className="usage-chart-plot" role="img" aria-label="Provider cost over time">
          {series.map((point, index) => (
            <div className="usage-chart-column" key={point.start} title={hoverTitle(point)}>
              <div className="usage-chart-bar-area">
                <div
                  className={point.costUsd > 0 ? "usage-chart-bar" : "usage-chart-bar empty"}
                  style={{ height: `${barHeight(point.costUsd, max)}px` }}
                  role="img"
                  aria-label={barName(point, usage.bucket)}
                />
              </div>
              <span className="usage-chart-label">
                {showsAxisLabel(index, series.length)
                  ? axisLabel(point.start, usage.bucket, series.length)
                  : ""}
              </span>
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
