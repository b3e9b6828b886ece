// A resumed reply reads exactly like the uninterrupted one, whatever way the
// turn was found again (a pending turn in memory after a switch, a stored
// record after a reload, a record reconciled from the runs list at cursor 0)
// and whatever the service's history holds for the live run (no assistant,
// one folded up to the client's cursor, one folded further, a complete one).
// Also: how a restored turn is labelled, and a run the client lost sight of.
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import {
  type ChatHarness,
  durableReference,
  lastAssistant,
  lastUser,
  NAMESPACE,
  RUN,
  setUpChat,
  THREAD,
} from "../testing/chatHarness";
import type { RecordedRequest } from "../testing/fakeFetch";
import {
  acceptedFrame,
  doneFrame,
  type Frame,
  sequencedFrame,
  sse,
  stateFrame,
  tokenFrame,
} from "../testing/runFrames";
import type { AssistantMessage, ChatMessage, ContentBlock, UserMessage } from "./conversationState";
import { RECOVERY_KEY_PREFIX, readRecoveryRecords, savePendingTurn } from "./recoveryStore";
import { createRunAdapter } from "./runAdapter";

let h: ChatHarness;
beforeEach(() => {
  h = setUpChat();
});
afterEach(() => {
  h.tearDown();
});

const KEY = "key-1";
const QUESTION = "Say hello";

const toolStart = (seq: number) =>
  sequencedFrame(seq, "chat.tool_use_start", {
    type: "tool_use_start",
    callId: "call-1",
    name: "search",
    input: { q: "hello" },
  });
const toolEnd = (seq: number) =>
  sequencedFrame(seq, "chat.tool_use_end", {
    type: "tool_use_end",
    callId: "call-1",
    resultPreview: "found",
    durationMs: 12,
    resultBytes: 5,
  });

/** The run's committed log: "Hel", a tool call, "lo", " world", done, succeeded. */
const LOG: Frame[] = [
  acceptedFrame(1),
  stateFrame(2, "queued", "running", "execution_started"),
  tokenFrame(3, "Hel"),
  toolStart(4),
  toolEnd(5),
  tokenFrame(6, "lo"),
  tokenFrame(7, " world"),
  doneFrame(8, { model: "local", usage: { input: 3, output: 4 } }),
  stateFrame(9, "running", "succeeded", "execution_completed"),
];
/** What the client had applied when it lost the turn. */
const CLIENT_CURSOR = 3;
const FINAL_TEXT = ["Hel", "lo world"];

/** A real replay endpoint: every committed frame after the requested cursor. */
function routeRunLog() {
  h.net.route("GET", /\/runs\/run-1\/events\?after_seq=/, (request: RecordedRequest) => {
    const after = Number(new URL(request.url).searchParams.get("after_seq"));
    return { chunks: LOG.filter((frame) => (frame.seq as number) > after).map(sse) };
  });
}

const textBlock = (id: string, content: string): ContentBlock => ({ kind: "text", id, content });
const toolBlock = (active: boolean): ContentBlock => ({
  kind: "tool",
  id: "call-1",
  phase: {
    kind: "tool",
    callId: "call-1",
    label: 'search({"q":"hello"})',
    active,
    startedAt: 1,
    ...(active ? {} : { completedAt: 2 }),
    data: { tool: { name: "search", input: { q: "hello" } } },
  },
});

const historyUser: UserMessage = { id: `${RUN}:user`, role: "user", content: QUESTION };
const historyAssistant = (
  blocks: ContentBlock[],
  isStreaming: boolean,
  extra: Partial<AssistantMessage> = {},
): AssistantMessage => ({
  id: `${RUN}:assistant`,
  role: "assistant",
  blocks,
  isStreaming,
  replyToId: historyUser.id,
  ...extra,
});

/** What a service's history may hold for the live run when the conversation is opened again. */
const HISTORIES: [string, ChatMessage[]][] = [
  ["no assistant", [historyUser]],
  [
    "an assistant at the cursor",
    [historyUser, historyAssistant([textBlock("text-1", "Hel")], true)],
  ],
  [
    "an assistant ahead of the cursor",
    [
      historyUser,
      historyAssistant(
        [textBlock("text-1", "Hel"), toolBlock(false), textBlock("text-2", "lo")],
        true,
      ),
    ],
  ],
  [
    "a complete assistant",
    [
      historyUser,
      historyAssistant(
        [textBlock("text-1", "Hel"), toolBlock(false), textBlock("text-2", "lo world")],
        false,
        {
          generatingPhase: {
            kind: "generating",
            callId: "generating",
            label: "Generated 4 tokens",
            active: false,
            startedAt: 3,
          },
        },
      ),
    ],
  ],
];

function storeRecord(cursor: number) {
  const now = Date.now();
  h.storage.setItem(
    `${RECOVERY_KEY_PREFIX}${NAMESPACE}`,
    JSON.stringify([
      {
        version: 2,
        namespace: NAMESPACE,
        threadId: THREAD,
        runId: RUN,
        cursor,
        idempotencyKey: KEY,
        model: "local",
        updatedAt: now - 1000,
        expiresAt: now + 60_000,
      },
    ]),
  );
}

/** The turn as this client held it in memory when the user switched away: "Hel" at cursor 3. */
function holdPendingTurn() {
  const reference = durableReference(KEY, CLIENT_CURSOR);
  savePendingTurn({
    version: 1,
    recoveryNamespace: NAMESPACE,
    conversationId: "new-conversation",
    submissionId: "submission-1",
    idempotencyKey: KEY,
    payload: { message: QUESTION, model: "local", anonymous: false },
    acceptance: "durable",
    reference,
    user: {
      id: "msg-1",
      role: "user",
      content: QUESTION,
      delivery: { state: "streaming", reference },
    },
    assistant: {
      id: "msg-2",
      role: "assistant",
      blocks: [textBlock("text-1", "Hel")],
      isStreaming: true,
      replyToId: "msg-1",
      quotaNotice: { level: "info", message: "Quota is fine" },
    },
    updatedAt: Date.now(),
  });
}

const PATHS: [string, () => void][] = [
  ["a pending turn in memory", holdPendingTurn],
  ["a stored record after a reload", () => storeRecord(CLIENT_CURSOR)],
  ["a record reconciled at cursor 0", () => storeRecord(0)],
];

const CASES = PATHS.flatMap(([path, prepare]) =>
  HISTORIES.map(([history, messages]) => [path, history, prepare, messages] as const),
);

function phasesOf(message: AssistantMessage) {
  return [
    ...message.blocks.flatMap((block) => (block.kind === "tool" ? [block.phase] : [])),
    ...(message.generatingPhase ? [message.generatingPhase] : []),
  ];
}

describe("resuming an interrupted reply", () => {
  test.each(CASES)(
    "%s, history with %s: the reply reads exactly like the server's",
    async (_path, _history, prepare, messages) => {
      prepare();
      routeRunLog();
      h.net.route("GET", `/sessions/${THREAD}`, { json: { title: QUESTION, messages } });
      const adapter = createRunAdapter({ random: () => 0.5, sleep: async () => {} });
      const { controller, states } = h.controller(
        { runAdapter: adapter, initialThreadId: THREAD },
        THREAD,
      );
      await controller.connect();
      await h.settle(1000);

      const final = controller.getSnapshot();
      expect(final.messages.map((m) => m.role)).toEqual(["user", "assistant"]);
      const reply = lastAssistant(final);
      expect(reply.blocks.flatMap((b) => (b.kind === "text" ? [b.content] : []))).toEqual(
        FINAL_TEXT,
      );
      expect(reply.blocks.map((b) => b.id)).toEqual(["text-1", "call-1", "text-2"]);
      expect(phasesOf(reply).every((phase) => !phase.active)).toBe(true);
      expect(reply.generatingPhase?.label).toBe("Generated 4 tokens");
      expect(reply.isStreaming).toBe(false);
      expect(lastUser(final).delivery?.state).toBe("completed");
      expect(final.isStreaming).toBe(false);
      expect(h.net.requestsTo("/chat", "POST")).toHaveLength(0);
      expect(readRecoveryRecords(NAMESPACE)).toEqual([]);
      // Never more text on screen than the server's, at any moment of the resume.
      for (const state of states) {
        const shown = state.messages
          .flatMap((m) => (m.role === "assistant" ? m.blocks : []))
          .flatMap((b) => (b.kind === "text" ? [b.content] : []))
          .join("");
        expect(FINAL_TEXT.join("").startsWith(shown), shown).toBe(true);
      }
    },
  );

  test("a pending turn resumes after its own cursor and keeps its quota notice", async () => {
    holdPendingTurn();
    routeRunLog();
    h.net.route("GET", `/sessions/${THREAD}`, { json: { messages: HISTORIES[2]?.[1] } });
    const adapter = createRunAdapter({ random: () => 0.5, sleep: async () => {} });
    const { controller } = h.controller({ runAdapter: adapter, initialThreadId: THREAD }, THREAD);
    await controller.connect();
    await h.settle(1000);
    const replays = h.net.requestsTo(/\/runs\/run-1\/events/);
    expect(replays.map((r) => new URL(r.url).searchParams.get("after_seq"))).toEqual(["3"]);
    expect(lastAssistant(controller.getSnapshot()).quotaNotice).toEqual({
      level: "info",
      message: "Quota is fine",
    });
  });
});

// ---------------------------------------------------------------------------
// A turn held in memory in a given state

type Held = Parameters<typeof savePendingTurn>[0];

function heldTurn(changes: Partial<Held>, state: string): Held {
  return {
    version: 1,
    recoveryNamespace: NAMESPACE,
    conversationId: THREAD,
    submissionId: "submission-1",
    idempotencyKey: KEY,
    payload: { message: QUESTION, model: "local", threadId: THREAD, anonymous: false },
    acceptance: "not-accepted",
    user: { id: "msg-1", role: "user", content: QUESTION, delivery: { state: state as never } },
    assistant: {
      id: "msg-2",
      role: "assistant",
      blocks: [],
      isStreaming: true,
      replyToId: "msg-1",
    },
    updatedAt: Date.now(),
    ...changes,
  };
}

// ---------------------------------------------------------------------------
// Runs the client lost sight of

const liveRun = (idempotencyKey: string) => ({
  id: RUN,
  threadId: THREAD,
  state: "running",
  idempotencyKey,
  selectedModel: "local",
});

describe("a run the client lost sight of", () => {
  test.each<[string, boolean, string | undefined]>([
    ["left while its submission was in flight", true, undefined],
    ["never seen, the history's reply still streaming", false, undefined],
    ["never seen, the app knows a live run of the thread", false, "running"],
  ])("%s: followed from cursor 0 to the exact text", async (_name, pending, appState) => {
    if (pending) savePendingTurn(heldTurn({}, "sending"));
    routeRunLog();
    h.net.route("GET", /\/runs\?limit=/, { json: { runs: [liveRun(KEY)] } });
    const streamingHistory =
      appState === undefined
        ? [historyUser, historyAssistant([textBlock("text-1", "Hel")], true)]
        : [historyUser];
    h.net.route("GET", `/sessions/${THREAD}`, { json: { messages: streamingHistory } });
    const adapter = createRunAdapter({ random: () => 0.5, sleep: async () => {} });
    const { controller } = h.controller(
      {
        runAdapter: adapter,
        initialThreadId: THREAD,
        runStateOfThread: (threadId) => (threadId === THREAD ? appState : undefined),
      },
      THREAD,
    );
    await controller.connect();
    await h.settle(1000);

    const final = controller.getSnapshot();
    const reply = lastAssistant(final);
    expect(reply.blocks.flatMap((b) => (b.kind === "text" ? [b.content] : []))).toEqual(FINAL_TEXT);
    expect(reply.isStreaming).toBe(false);
    expect(lastUser(final).delivery?.state).toBe("completed");
    expect(final.messages).toHaveLength(2);
    const replays = h.net.requestsTo(/\/runs\/run-1\/events/);
    expect(new URL(replays[0]?.url ?? "").searchParams.get("after_seq")).toBe("0");
    expect(h.net.requestsTo("/chat", "POST")).toHaveLength(0);
  });

  test("a finished history and no live run in the app ask the service nothing", async () => {
    savePendingTurn(heldTurn({}, "sending"));
    const complete = HISTORIES[3]?.[1] ?? [];
    h.net.route("GET", `/sessions/${THREAD}`, { json: { messages: complete } });
    const { controller } = h.controller({ initialThreadId: THREAD }, THREAD);
    await controller.connect();
    await h.settle(1000);
    expect(h.net.requestsTo(/\/runs\?limit=/)).toHaveLength(0);
    // The turn settled while the client was away: no "Queued" label under a finished reply.
    expect(lastUser(controller.getSnapshot()).delivery).toBeUndefined();
    expect(h.adapter.runs).toHaveLength(0);
  });
});
