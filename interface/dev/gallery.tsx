// Development page: one conversation with every kind of row (Markdown with
// code, a tool row, a failure card, a live build card) on canned data, for
// looking at the theme in a browser (`npm run dev`, then /dev/gallery.html).
import { createRoot } from "react-dom/client";
import type { ChatMessage } from "../chat/conversationState";
import { WorkOperationsContext } from "../chat/view/BuildCard";
import { Composer } from "../chat/view/Composer";
import { MessageList } from "../chat/view/MessageList";
import type { WorkEventRecord, WorkOperations } from "../chat/workThreads";
import "../assets/styles.css";

const started = Date.now() - 95_000;

const operations: WorkOperations = {
  async *streamEvents(): AsyncGenerator<WorkEventRecord> {
    yield {
      type: "status",
      status: {
        status: "running",
        task: { identifier: "ENG-142", title: "Retry replay on dropped connections" },
        phase: "running tests",
        startedAt: started,
        usage: { input: 48_200, output: 6_100, cacheRead: 120_000, costUsd: 0.42 },
      },
    };
    yield { type: "trace", event: { actor: "worker", title: "Read interface/chat/runAdapter.ts" } };
    yield {
      type: "trace",
      event: {
        actor: "worker",
        title: "Edited replay loop",
        body: "+ backoff with jitter\n+ stop on gap",
      },
    };
    yield { type: "trace", event: { title: "Started test run" } };
    await new Promise(() => {});
  },
  interrupt: async () => ({ ok: true, note: "" }),
  loadThread: async () => undefined,
  now: () => Date.now(),
};

const reply = `Here is the replay loop, resumed after the last applied sequence:

\`\`\`typescript
export async function replay(runId: string, after: number): Promise<number> {
  let cursor = after;
  for await (const frame of readFrames(runId, cursor)) {
    if (frame.seq <= cursor) continue; // duplicate
    if (frame.seq !== cursor + 1) throw new Error("gap");
    cursor = frame.seq;
  }
  return cursor;
}
\`\`\`

| Attempt | Backoff |
|---|---|
| 1 | 250 ms |
| 2 | 500 ms |

Raw <b>HTML</b> stays literal, and [links](https://example.com) open in the browser.`;

const messages: ChatMessage[] = [
  {
    id: "u1",
    role: "user",
    content: "How does the client resume a run?",
    delivery: { state: "completed" },
  },
  {
    id: "a1",
    role: "assistant",
    isStreaming: false,
    replyToId: "u1",
    blocks: [
      { kind: "text", id: "text-1", content: reply },
      {
        kind: "tool",
        id: "call-1",
        phase: {
          kind: "tool",
          callId: "call-1",
          label: 'spawn_worker({"task":"ENG-142"})',
          active: false,
          startedAt: started,
          completedAt: started + 1200,
          data: {
            tool: {
              name: "spawn_worker",
              input: { task: "ENG-142" },
              resultPreview: '{"build_id":"bld_7f3a"}',
              resultBytes: 24,
              durationMs: 1200,
            },
          },
        },
      },
    ],
    generatingPhase: {
      kind: "generating",
      callId: "generating",
      label: "Generated 1,284 tokens",
      active: false,
      startedAt: started,
      data: {
        tokenUsage: {
          model: "claude-sonnet-4-20250514",
          inputTokens: 12_840,
          outputTokens: 1_284,
          cacheReadTokens: 9_000,
          costUsd: 0.061,
        },
      },
    },
  },
  {
    id: "u2",
    role: "user",
    content: "And if the provider is down?",
    delivery: { state: "retryable" },
  },
  {
    id: "a2",
    role: "assistant",
    isStreaming: false,
    replyToId: "u2",
    blocks: [],
    error: {
      kind: "unavailable",
      whatHappened: "The response provider is unavailable.",
      safety: "This message was not accepted. It is still here and ready to retry.",
      nextAction: "Keep this message and retry when the provider is available.",
      retryable: true,
      actionLabel: "Retry",
      diagnostics: { requestId: "req_91ab", rawCode: "HTTP_503", status: 503 },
    },
  },
];

function Gallery() {
  return (
    <WorkOperationsContext.Provider value={operations}>
      <div style={{ flex: 1, minHeight: 0 }}>
        <MessageList messages={messages} isStreaming={false} openAtLatest onRetry={() => {}} />
      </div>
      <Composer
        onSend={() => {}}
        models={[
          { id: "sonnet", displayName: "Claude Sonnet", provider: "Anthropic", available: true },
        ]}
        selectedModelId="sonnet"
        onToggleAnonymous={() => {}}
        draftKey="gallery"
      />
    </WorkOperationsContext.Provider>
  );
}

const root = document.getElementById("root");
if (root) createRoot(root).render(<Gallery />);
