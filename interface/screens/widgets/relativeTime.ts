// How long ago a saved conversation was last active, as shown in its Recents
// row. Floor-based steps up to weeks, then the abbreviated local date. It is
// computed when the list is drawn; nothing redraws it on a timer.

const MINUTE_MS = 60_000;

export function relativeTime(updatedAt: string, now: number = Date.now(), locale?: string): string {
  const time = Date.parse(updatedAt);
  if (Number.isNaN(time)) return "";
  const minutes = Math.floor(Math.max(0, now - time) / MINUTE_MS);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  const days = Math.floor(hours / 24);
  if (days < 7) return `${days}d ago`;
  const weeks = Math.floor(days / 7);
  if (weeks < 5) return `${weeks}w ago`;
  return new Date(time).toLocaleDateString(locale, { month: "short", day: "numeric" });
}
