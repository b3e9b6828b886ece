// The conversation title made from the first message of a new conversation:
// the first line's meaningful words (up to six, filler words dropped), or the
// line itself when fewer than two words remain, capitalised and cut to 60
// characters. Pure; lengths count Unicode code points, not UTF-16 units.

export const DEFAULT_TITLE = "New chat";

const MAX_WORDS = 6;
const MAX_LENGTH = 60;

const STOP_WORDS = new Set([
  "a",
  "an",
  "and",
  "are",
  "can",
  "check",
  "clicking",
  "could",
  "for",
  "from",
  "help",
  "i",
  "im",
  "in",
  "is",
  "it",
  "me",
  "my",
  "noticed",
  "noticing",
  "of",
  "on",
  "please",
  "quickly",
  "renders",
  "that",
  "the",
  "this",
  "to",
  "want",
  "were",
  "what",
  "whats",
  "when",
  "with",
  "would",
  "you",
  "your",
]);

const LEADING_NOISE = /^[^\p{L}\p{N}]+/u;
const TRAILING_NOISE = /[^\p{L}\p{N}+#.-]+$/u;
const LEADING_MARKUP = /^[-*#>\s]+/u;

function isStopWord(word: string): boolean {
  return STOP_WORDS.has(word.toLowerCase().replace(/[.’']/gu, ""));
}

function capitalise(text: string): string {
  const first = text.codePointAt(0);
  if (first === undefined) return text;
  const head = String.fromCodePoint(first);
  return head.toUpperCase() + text.slice(head.length);
}

/** The title for a conversation whose first message is `text`. */
export function titleFromMessage(text: string): string {
  const firstLine = text.trim().split(/\r?\n/u)[0] ?? "";
  const line = firstLine.replace(/\s+/gu, " ").replace(LEADING_MARKUP, "").trim();
  if (line === "") return DEFAULT_TITLE;

  const words: string[] = [];
  for (const raw of line.split(/\s+/u)) {
    const word = raw.replace(LEADING_NOISE, "").replace(TRAILING_NOISE, "");
    if (word === "" || isStopWord(word)) continue;
    words.push(word);
    if (words.length === MAX_WORDS) break;
  }

  const title = capitalise(words.length >= 2 ? words.join(" ") : line);
  const points = Array.from(title);
  if (points.length <= MAX_LENGTH) return title;
  return `${points
    .slice(0, MAX_LENGTH - 1)
    .join("")
    .trimEnd()}…`;
}
