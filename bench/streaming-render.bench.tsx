// Streaming cost of a long reply: a 20,000-token Markdown answer with code
// blocks is streamed token by token into the message list, and the time per
// token is measured near 1k and near 20k tokens. "memoized" is the real list
// (finished Markdown chunks keep their rendering; only the tail is parsed);
// "full" re-parses and re-renders the whole reply on every token. Prints the
// figures; never asserts on speed.
import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import { expect, it } from "vitest";
import type { ChatMessage } from "../interface/chat/conversationState";
import { loadMarkdownPipeline, MarkdownDocument } from "../interface/chat/view/Markdown";
import { MessageList } from "../interface/chat/view/MessageList";

const TOTAL_TOKENS = 20_000;

/** A deterministic pseudo-random sequence (mulberry32). */
function random(seed: number): () => number {
  let state = seed;
  return () => {
    state = (state + 0x6d2b79f5) | 0;
    let t = Math.imul(state ^ (state >>> 15), 1 | state);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const SECTIONS = [
  (n: number) =>
    `## Step ${n}\n\nThe **service** keeps a durable log of run events, so a dropped connection can be resumed after the last applied sequence without submitting the turn again. See [the notes](https://example.com/notes/${n}) for details.\n\n`,
  (n: number) =>
    `\`\`\`python\ndef apply_event(state, event):\n    # step ${n}: apply strictly in sequence\n    if event.seq <= state.cursor:\n        return state\n    return state.with_cursor(event.seq)\n\`\`\`\n\n`,
  (n: number) =>
    `- keep the cursor after every event (${n})\n- skip duplicates\n- stop on a gap\n\n`,
  (n: number) =>
    `\`\`\`typescript\nexport function backoff(attempt: number): number {\n  const base = Math.min(4000, 250 * 2 ** (attempt - 1));\n  return base * (0.75 + Math.random() / 2); // ${n}\n}\n\`\`\`\n\n`,
  (n: number) => `| step | result |\n|---|---|\n| ${n} | ok |\n| ${n + 1} | retried |\n\n`,
];

/** The reply as tokens of 1–6 characters, like a model's stream. */
function replyTokens(): string[] {
  const next = random(42);
  let text = "";
  for (let n = 0; text.length < TOTAL_TOKENS * 5; n += 1) {
    text += SECTIONS[n % SECTIONS.length]!(n);
  }
  const tokens: string[] = [];
  let at = 0;
  while (tokens.length < TOTAL_TOKENS) {
    const size = 1 + Math.floor(next() * 6);
    tokens.push(text.slice(at, at + size));
    at += size;
  }
  return tokens;
}

function messagesFor(reply: string): ChatMessage[] {
  return [
    {
      id: "u1",
      role: "user",
      content: "Explain the replay loop.",
      delivery: { state: "streaming" },
    },
    {
      id: "a1",
      role: "assistant",
      replyToId: "u1",
      isStreaming: true,
      blocks: [{ kind: "text", id: "text-1", content: reply }],
    },
  ];
}

/** The same list shape with the whole reply re-rendered on every token. */
function FullRerenderList({ reply }: { reply: string }) {
  return (
    <div className="message-list">
      <div className="message-column">
        <div className="message-row message-user">
          <div className="user-bubble">Explain the replay loop.</div>
        </div>
        <div className="message-row message-assistant">
          <MarkdownDocument text={reply} />
        </div>
      </div>
    </div>
  );
}

type Mode = "memoized" | "full";

function renderAt(root: Root, mode: Mode, reply: string): void {
  flushSync(() => {
    root.render(
      mode === "memoized" ? (
        <MessageList messages={messagesFor(reply)} isStreaming />
      ) : (
        <FullRerenderList reply={reply} />
      ),
    );
  });
}

/** Milliseconds per token while streaming `count` tokens that end at token `end`. */
function measure(tokens: string[], mode: Mode, end: number, count: number): number {
  const container = document.createElement("div");
  document.body.append(container);
  const root = createRoot(container);
  const start = end - count;
  let reply = tokens.slice(0, start).join("");
  renderAt(root, mode, reply);
  // Warm up on a few tokens so the first timed token pays no setup cost.
  for (let index = start; index < start + 3; index += 1) renderAt(root, mode, reply);
  const began = performance.now();
  for (let index = start; index < end; index += 1) {
    reply += tokens[index];
    renderAt(root, mode, reply);
  }
  const elapsed = performance.now() - began;
  root.unmount();
  container.remove();
  return elapsed / count;
}

const RUNS = 3;
const sorted = (values: number[]) => [...values].sort((a, b) => a - b);
const median = (values: number[]) => sorted(values)[Math.floor(values.length / 2)]!;

it("streaming a 20,000-token reply into the message list", async () => {
  await loadMarkdownPipeline();
  const tokens = replyTokens();
  const rows: { mode: Mode; at1k: number; at20k: number }[] = [];
  // The real list three times (its growth is the figure that matters), the
  // whole-reply reference once.
  for (const mode of ["memoized", "memoized", "memoized", "full"] as const) {
    const at1k = measure(tokens, mode, 1_000, mode === "memoized" ? 200 : 100);
    const at20k = measure(tokens, mode, TOTAL_TOKENS, mode === "memoized" ? 200 : 10);
    rows.push({ mode, at1k, at20k });
  }
  const memoRows = rows.filter((row) => row.mode === "memoized");
  const memo = memoRows[0]!;
  const full = rows.at(-1)!;
  const growth = memoRows.map((row) => row.at20k / row.at1k);
  const fmt = (ms: number) => `${ms.toFixed(3).padStart(9)} ms`;
  const lines = [
    "",
    "Streaming render cost per token (20,000-token Markdown reply with code blocks, jsdom)",
    `  reply length: ${tokens.join("").length.toLocaleString("en-US")} characters`,
    "  mode        at 1k tokens   at 20k tokens   growth 20k/1k",
    ...rows.map(
      (row) =>
        `  ${row.mode.padEnd(10)} ${fmt(row.at1k)}   ${fmt(row.at20k)}    ${(row.at20k / row.at1k).toFixed(1)}x`,
    ),
    `  full re-render / memoized: ${(full.at1k / memo.at1k).toFixed(1)}x at 1k, ${(full.at20k / memo.at20k).toFixed(1)}x at 20k`,
    `  ratio (memoized at 20k ÷ itself at 1k, ${RUNS} runs): min ${sorted(growth)[0]!.toFixed(2)}x median ${median(growth).toFixed(2)}x (goal <= 1.5x)`,
    "",
  ];
  console.log(lines.join("\n"));
  expect(rows).toHaveLength(RUNS + 1);
});
