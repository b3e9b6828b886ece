// Text formats of the conversation view: delivery labels and the figures of a
// phase row's details. Pure functions so the tables can be tested directly.
import type { DeliveryState, TokenUsage } from "../conversationState";

export interface DeliveryLabel {
  label: string;
  color: string;
}

const ACCENT = "var(--accent)";

const DELIVERY_LABELS: Partial<Record<DeliveryState, DeliveryLabel>> = {
  sending: { label: "Sending", color: "#d97706" },
  "server-accepted": { label: "Queued", color: "#60a5fa" },
  waiting: { label: "Queued", color: "#d97706" },
  streaming: { label: "Working", color: ACCENT },
  reconnecting: { label: "Reconnecting", color: "#f59e0b" },
  unavailable: { label: "Reconnecting", color: "#f59e0b" },
  "needs-attention": { label: "Needs attention", color: "#f59e0b" },
  retryable: { label: "Needs attention", color: "#fb923c" },
  failed: { label: "Needs attention", color: "#ef4444" },
};

/** The label under a user's bubble; none when completed, unknown or absent. */
export function deliveryLabel(state: string | undefined): DeliveryLabel | undefined {
  if (state === undefined || !Object.hasOwn(DELIVERY_LABELS, state)) return undefined;
  return DELIVERY_LABELS[state as DeliveryState];
}

/** Model id without a trailing date suffix ("-202" followed by digits). */
export function displayModelId(model: string): string {
  return model.replace(/-202\d+$/, "");
}

/** Dollars with 4 decimals under 0.01, 3 under 1, otherwise 2. */
export function formatUsageCost(costUsd: number): string {
  const decimals = costUsd < 0.01 ? 4 : costUsd < 1 ? 3 : 2;
  return `$${costUsd.toFixed(decimals)}`;
}

export function formatDurationSeconds(durationMs: number): string {
  return `${(durationMs / 1000).toFixed(2)}s`;
}

export function formatGrouped(value: number, locale?: string): string {
  return value.toLocaleString(locale);
}

/** The usage line before its cost: "model: 1,234 in / 56 out · 7 cached (+8 written)". */
export function formatUsageCounts(usage: TokenUsage, locale?: string): string {
  const cacheRead = usage.cacheReadTokens ?? 0;
  const cacheWrite = usage.cacheWriteTokens ?? 0;
  let line = `${displayModelId(usage.model)}: ${formatGrouped(usage.inputTokens, locale)} in / ${formatGrouped(usage.outputTokens, locale)} out`;
  if (cacheRead > 0 || cacheWrite > 0) {
    line += ` · ${formatGrouped(cacheRead, locale)} cached`;
    if (cacheWrite > 0) line += ` (+${formatGrouped(cacheWrite, locale)} written)`;
  }
  return line;
}
