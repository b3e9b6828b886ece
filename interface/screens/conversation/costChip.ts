// Texts of the conversation header's cost chip: the running cost of the open
// conversation and, on hover, what it was spent on.

export interface CostFigures {
  costUsd?: number;
  calls?: number;
  inputTokens?: number;
  outputTokens?: number;
  cacheReadTokens?: number;
  cacheWriteTokens?: number;
}

/** "$" with four decimals for a cost above 0 and below a cent, else two. */
export function formatCost(costUsd: number | undefined): string {
  const cost = typeof costUsd === "number" && Number.isFinite(costUsd) ? costUsd : 0;
  return `$${cost > 0 && cost < 0.01 ? cost.toFixed(4) : cost.toFixed(2)}`;
}

function count(value: number | undefined): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

/** "{calls} model calls · {tokens} tokens, including memory consults", tokens compact. */
export function costTitle(usage: CostFigures | undefined, locale?: string): string {
  const tokens =
    count(usage?.inputTokens) +
    count(usage?.outputTokens) +
    count(usage?.cacheReadTokens) +
    count(usage?.cacheWriteTokens);
  const compact = new Intl.NumberFormat(locale, { notation: "compact" }).format(tokens);
  return `${count(usage?.calls)} model calls · ${compact} tokens, including memory consults`;
}
