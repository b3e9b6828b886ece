// Texts and number formats of the settings dialog: relative times (rounded to
// the nearest unit), money, token counts, usage periods and the display names
// of usage keys. Pure functions; the clock is passed in.
import type { UsageRange } from "../../core/serviceInterface";

/** "never", "just now", "{n}m ago", "{h}h ago" or "{d}d ago", each rounded to the nearest. */
export function settingsTime(time: string | null | undefined, now: number): string {
  if (time === null || time === undefined || time === "") return "never";
  const at = Date.parse(time);
  if (Number.isNaN(at)) return "never";
  const minutes = Math.round((now - at) / 60_000);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.round(hours / 24)}d ago`;
}

/** "<$0.01" for a positive amount under a cent, else dollars with two decimals. */
export function money(value: number): string {
  if (value > 0 && value < 0.01) return "<$0.01";
  return `$${value.toFixed(2)}`;
}

const standardCount = new Intl.NumberFormat();
const compactCount = new Intl.NumberFormat(undefined, { notation: "compact" });

/** Locale number formatting, compact from one million up. */
export function count(value: number): string {
  return value >= 1_000_000 ? compactCount.format(value) : standardCount.format(value);
}

export const USAGE_PERIODS: readonly { key: UsageRange; label: string }[] = [
  { key: "today", label: "Today" },
  { key: "7d", label: "7 days" },
  { key: "30d", label: "30 days" },
  { key: "12m", label: "12 months" },
  { key: "all", label: "All time" },
];

export function periodLabel(period: UsageRange): string {
  return USAGE_PERIODS.find((entry) => entry.key === period)?.label ?? period;
}

const USAGE_KEY_NAMES: Readonly<Record<string, string>> = {
  interactive: "Interactive chat and consults",
  history_uploads: "Historical export uploads",
  device_sync: "Device sync — new sessions",
  conversation_updates: "Reprocessed conversation updates",
  captured_conversations: "App conversations captured into memory",
  unattributed_ingest: "Earlier ingest — attribution unavailable",
  unattributed: "No conversation source",
  chat: "Chat responses",
  consult: "Memory consults",
  digest: "Conversation digests",
  entities: "Entity extraction",
  rules: "Standing-rule mining",
  embedding: "Digest embeddings",
  search_embedding: "Search-query embeddings",
};

/** The display name of a workload, AI operation or source; unknown keys lose their underscores. */
export function usageKeyName(key: string): string {
  return Object.hasOwn(USAGE_KEY_NAMES, key)
    ? (USAGE_KEY_NAMES[key] as string)
    : key.replaceAll("_", " ");
}

/** Input as the user pays for it: fresh input plus cache reads and writes. */
export function inputTokens(row: {
  inputTokens: number;
  cacheReadTokens: number;
  cacheWriteTokens: number;
}): number {
  return row.inputTokens + row.cacheReadTokens + row.cacheWriteTokens;
}
