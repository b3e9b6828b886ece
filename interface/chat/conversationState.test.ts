import { describe, expect, it } from "vitest";
import type { ErrorPresentation } from "../core/failures";
import {
  type ActivityFold,
  type AssistantMessage,
  type ChatMessage,
  type ContentBlock,
  type ConversationEvent,
  type ConversationState,
  conversationReducer,
  foldAccepted,
  foldActivity,
  initialConversationState,
  newMessageId,
  startActivityFold,
  toolInputPreview,
  type UserMessage,
} from "./conversationState";
import type { ChatEvent } from "./eventStream";
import type { RunReference } from "./runAdapter";

function deepFreeze<T>(value: T): T {
  if (typeof value === "object" && value !== null && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const member of Object.values(value)) deepFreeze(member);
  }
  return value;
}

const referenceA: RunReference = {
  runId: "run-1",
  threadId: "thread-1",
  cursor: 3,
  idempotencyKey: "key-1",
  durability: "durable",
  transport: "durable-run-events",
};
const referenceB: RunReference = { ...referenceA, cursor: 9 };

const failure: ErrorPresentation = {
  kind: "retryable",
  whatHappened: "Lumenary could not complete this reply right now.",
  safety: "s",
  nextAction: "Try again in a moment.",
  retryable: true,
  actionLabel: "Try again",
  diagnostics: { rawCode: "HTTP_500", status: 500 },
};

const user: UserMessage = {
  id: "u1",
  role: "user",
  content: "hello",
  delivery: { state: "retryable", reference: referenceA, error: failure },
};
const assistant: AssistantMessage = {
  id: "a1",
  role: "assistant",
  blocks: [{ kind: "text", id: "text-1", content: "partial" }],
  isStreaming: false,
  replyToId: "u1",
  generatingPhase: {
    kind: "generating",
    callId: "generating",
    label: "Generated 5 tokens",
    active: false,
    startedAt: 1,
    completedAt: 2,
  },
  quotaNotice: { level: "info", message: "quota" },
  error: failure,
};
const otherUser: UserMessage = { id: "u0", role: "user", content: "earlier" };
const otherAssistant: AssistantMessage = {
  id: "a0",
  role: "assistant",
  blocks: [],
  isStreaming: false,
};

const state: ConversationState = deepFreeze({
  messages: [otherUser, otherAssistant, user, assistant],
});

function reduce(event: ConversationEvent): ConversationState {
  return conversationReducer(state, deepFreeze(event));
}

function message(result: ConversationState, id: string): ChatMessage | undefined {
  return result.messages.find((candidate) => candidate.id === id);
}

describe("conversationReducer", () => {
  it.each<
    [
      string,
      ConversationEvent,
      Partial<UserMessage> | undefined,
      Partial<AssistantMessage> | undefined,
    ]
  >([
    [
      "turn-status without a reference keeps the previous one and drops the error",
      { type: "turn-status", userId: "u1", state: "streaming" },
      { delivery: { state: "streaming", reference: referenceA } },
      undefined,
    ],
    [
      "turn-status with a reference replaces it",
      { type: "turn-status", userId: "u1", state: "waiting", reference: referenceB },
      { delivery: { state: "waiting", reference: referenceB } },
      undefined,
    ],
    [
      "turn-retried resets both messages",
      { type: "turn-retried", userId: "u1", assistantId: "a1" },
      { delivery: { state: "sending" } },
      {
        id: "a1",
        role: "assistant",
        blocks: [],
        isStreaming: true,
        replyToId: "u1",
        quotaNotice: { level: "info", message: "quota" },
      },
    ],
    [
      "turn-reconnect-started keeps the blocks",
      { type: "turn-reconnect-started", userId: "u1", assistantId: "a1", reference: referenceB },
      { delivery: { state: "reconnecting", reference: referenceB } },
      {
        id: "a1",
        role: "assistant",
        blocks: assistant.blocks,
        isStreaming: true,
        replyToId: "u1",
        generatingPhase: assistant.generatingPhase,
        quotaNotice: assistant.quotaNotice,
      },
    ],
    [
      "turn-failed keeps the reference and sets both errors",
      { type: "turn-failed", userId: "u1", assistantId: "a1", state: "failed", error: failure },
      { delivery: { state: "failed", reference: referenceA, error: failure } },
      { ...assistant, error: failure, isStreaming: false },
    ],
    [
      "turn-completed keeps the reference and clears the assistant's error",
      { type: "turn-completed", userId: "u1", assistantId: "a1" },
      { delivery: { state: "completed", reference: referenceA } },
      {
        id: "a1",
        role: "assistant",
        blocks: assistant.blocks,
        isStreaming: false,
        replyToId: "u1",
        generatingPhase: assistant.generatingPhase,
        quotaNotice: assistant.quotaNotice,
      },
    ],
    [
      "assistant-patched replaces only the fields present",
      { type: "assistant-patched", assistantId: "a1", patch: { isStreaming: true, blocks: [] } },
      undefined,
      { ...assistant, isStreaming: true, blocks: [] },
    ],
  ])("%s", (_name, event, expectedUser, expectedAssistant) => {
    const result = reduce(event);
    expect(result.messages).toHaveLength(4);
    if (expectedUser)
      expect(message(result, "u1")).toEqual({ ...user, delivery: undefined, ...expectedUser });
    else expect(message(result, "u1")).toBe(user);
    if (expectedAssistant) expect(message(result, "a1")).toStrictEqual(expectedAssistant);
    else expect(message(result, "a1")).toBe(assistant);
    // Untouched messages are carried over as the same objects.
    expect(result.messages[0]).toBe(otherUser);
    expect(result.messages[1]).toBe(otherAssistant);
  });

  it.each<[string, ConversationEvent]>([
    ["turn-status for an unknown id", { type: "turn-status", userId: "nope", state: "waiting" }],
    [
      "turn-status aimed at an assistant id",
      { type: "turn-status", userId: "a1", state: "waiting" },
    ],
    [
      "assistant-patched aimed at a user id",
      { type: "assistant-patched", assistantId: "u1", patch: { isStreaming: true } },
    ],
    ["turn-completed for unknown ids", { type: "turn-completed", userId: "x", assistantId: "y" }],
  ])("%s leaves the messages as they were", (_name, event) => {
    expect(reduce(event)).toBe(state);
  });

  it("pending-restored replaces old copies and appends the pair once, at the end", () => {
    const restoredUser: UserMessage = {
      id: "u1",
      role: "user",
      content: "hello",
      delivery: { state: "waiting" },
    };
    const restoredAssistant: AssistantMessage = {
      id: "a1",
      role: "assistant",
      blocks: [],
      isStreaming: true,
    };
    const first = reduce({
      type: "pending-restored",
      user: restoredUser,
      assistant: restoredAssistant,
    });
    expect(first.messages.map((m) => m.id)).toEqual(["u0", "a0", "u1", "a1"]);
    expect(message(first, "u1")).toBe(restoredUser);
    const moved = conversationReducer(
      deepFreeze({ messages: [user, assistant, otherUser, otherAssistant] }),
      { type: "pending-restored", user: restoredUser, assistant: restoredAssistant },
    );
    expect(moved.messages.map((m) => m.id)).toEqual(["u0", "a0", "u1", "a1"]);
  });

  it("turn-started appends, history-loaded replaces, auth-reset empties", () => {
    const newUser: UserMessage = {
      id: "u2",
      role: "user",
      content: "next",
      delivery: { state: "sending" },
    };
    const newAssistant: AssistantMessage = {
      id: "a2",
      role: "assistant",
      blocks: [],
      isStreaming: true,
      replyToId: "u2",
    };
    const started = reduce({ type: "turn-started", user: newUser, assistant: newAssistant });
    expect(started.messages.map((m) => m.id)).toEqual(["u0", "a0", "u1", "a1", "u2", "a2"]);
    const loaded = reduce({ type: "history-loaded", messages: [otherUser] });
    expect(loaded.messages).toEqual([otherUser]);
    expect(reduce({ type: "auth-reset" })).toEqual(initialConversationState);
  });

  it("turn-failed then turn-retried returns the pair to a fresh send", () => {
    const failed = reduce({
      type: "turn-failed",
      userId: "u1",
      assistantId: "a1",
      state: "retryable",
      error: failure,
    });
    const retried = conversationReducer(deepFreeze(failed), {
      type: "turn-retried",
      userId: "u1",
      assistantId: "a1",
    });
    expect(message(retried, "u1")).toEqual({ ...user, delivery: { state: "sending" } });
    const retriedAssistant = message(retried, "a1") as AssistantMessage;
    expect(retriedAssistant.blocks).toEqual([]);
    expect(retriedAssistant.isStreaming).toBe(true);
    expect("generatingPhase" in retriedAssistant).toBe(false);
    expect("error" in retriedAssistant).toBe(false);
  });

  it("makes message ids from a counter and the time", () => {
    const first = newMessageId(1000);
    const second = newMessageId(1000);
    expect(first).toMatch(/^msg-\d+-1000$/);
    const number = (id: string) => Number(id.split("-")[1]);
    expect(number(second)).toBe(number(first) + 1);
  });
});

// ---------------------------------------------------------------------------

const usage = { input: 100, output: 12345, cacheRead: 7 };

function foldAll(fold: ActivityFold, events: readonly ChatEvent[], now = 50) {
  let current = deepFreeze(fold);
  const patches = [];
  for (const event of events) {
    const step = foldActivity(current, deepFreeze(event), now, "en-US");
    current = deepFreeze(step.fold);
    patches.push(step.patch);
  }
  return { fold: current, patches };
}

describe("activity fold", () => {
  it("builds text and tool blocks in arrival order, numbering text blocks", () => {
    const { fold, patches } = foldAll(startActivityFold({ model: "sonnet" }), [
      { type: "token", delta: "Hel" },
      { type: "token", delta: "lo" },
      {
        type: "step_usage",
        step: 1,
        usage: { input: 1, output: 2, costUsd: 0.5 },
        cumulative: usage,
      },
      { type: "tool_use_start", callId: "c1", name: "search", input: { q: "x" } },
      { type: "token", delta: "after" },
      {
        type: "tool_use_end",
        callId: "c1",
        resultPreview: "found",
        durationMs: 12,
        resultBytes: 99,
      },
    ]);
    expect(fold.blocks).toEqual([
      { kind: "text", id: "text-1", content: "Hello" },
      {
        kind: "tool",
        id: "c1",
        phase: {
          kind: "tool",
          callId: "c1",
          label: 'search({"q":"x"})',
          active: false,
          startedAt: 50,
          completedAt: 50,
          data: {
            tool: {
              name: "search",
              input: { q: "x" },
              resultPreview: "found",
              resultBytes: 99,
              durationMs: 12,
            },
            tokenUsage: { model: "sonnet", inputTokens: 1, outputTokens: 2, costUsd: 0.5 },
          },
        },
      },
      { kind: "text", id: "text-2", content: "after" },
    ]);
    expect(fold.stepCount).toBe(1);
    expect(fold.lastStepUsage).toBeUndefined();
    // step_usage publishes nothing; every other content event publishes blocks.
    expect(patches.map((patch) => patch !== undefined)).toEqual([
      true,
      true,
      false,
      true,
      true,
      true,
    ]);
    expect(patches[5]).toEqual({ blocks: fold.blocks, generatingPhase: undefined });
  });

  it("a resumed turn continues after the highest text block number", () => {
    const blocks: ContentBlock[] = [
      { kind: "text", id: "text-1", content: "a" },
      {
        kind: "tool",
        id: "c",
        phase: { kind: "tool", callId: "c", label: "t()", active: false, startedAt: 1 },
      },
      { kind: "text", id: "text-3", content: "b" },
      {
        kind: "tool",
        id: "d",
        phase: { kind: "tool", callId: "d", label: "t()", active: false, startedAt: 1 },
      },
    ];
    const resumed = startActivityFold({
      model: "m",
      resumeFrom: { id: "a", role: "assistant", blocks, isStreaming: true },
    });
    const { fold, patches } = foldAll(resumed, [{ type: "token", delta: "c" }]);
    expect(fold.blocks.at(-1)).toEqual({ kind: "text", id: "text-4", content: "c" });
    expect(patches[0]?.blocks).toHaveLength(5);
    // A fresh turn starts empty whatever the message held.
    expect(startActivityFold({ model: "m" }).blocks).toEqual([]);
  });

  it("uses the accepted model for step usage", () => {
    const accepted = foldAccepted(startActivityFold({ model: "chosen" }), "served");
    const { fold } = foldAll(accepted, [
      { type: "step_usage", step: 1, usage: { input: 1, output: 1 }, cumulative: usage },
    ]);
    expect(fold.lastStepUsage).toEqual({ model: "served", inputTokens: 1, outputTokens: 1 });
  });

  it("done makes the generating phase with grouped digits and zero defaults", () => {
    const { fold, patches } = foldAll(
      startActivityFold({ model: "m" }),
      [{ type: "done", threadId: "t", model: "opus", usage, turn: { user: 1, assistant: 2 } }],
      77,
    );
    expect(fold.generatingPhase).toEqual({
      kind: "generating",
      callId: "generating",
      label: "Generated 12,345 tokens",
      active: false,
      startedAt: 77,
      completedAt: 77,
      data: {
        tokenUsage: {
          model: "opus",
          inputTokens: 100,
          outputTokens: 12345,
          cacheReadTokens: 7,
          cacheWriteTokens: 0,
          costUsd: 0,
        },
      },
    });
    expect(patches[0]).toEqual({ blocks: [], generatingPhase: fold.generatingPhase });
  });

  it.each<[string, ChatEvent]>([
    [
      "tool end for an unknown call",
      { type: "tool_use_end", callId: "nope", resultPreview: "", durationMs: 1, resultBytes: 1 },
    ],
    ["session", { type: "session", threadId: "t", model: "m" }],
    ["error", { type: "error", message: "x" }],
    ["an unknown type", { type: "thinking" } as unknown as ChatEvent],
  ])("%s changes nothing", (_name, event) => {
    const fold = deepFreeze(startActivityFold({ model: "m" }));
    expect(foldActivity(fold, event, 1)).toEqual({ fold });
  });

  it("a quota notice is its own patch and stays with the fold, also across a resume", () => {
    const fold = deepFreeze(startActivityFold({ model: "m" }));
    const quotaNotice = { level: "warning", message: "Low" } as const;
    const step = foldActivity(
      fold,
      { type: "quota_notice", level: "warning", message: "Low", degraded: true },
      1,
    );
    expect(step).toEqual({ fold: { ...fold, quotaNotice }, patch: { quotaNotice } });
    const resumed = startActivityFold({
      model: "m",
      resumeFrom: { id: "a", role: "assistant", blocks: [], isStreaming: true, quotaNotice },
    });
    expect(resumed.quotaNotice).toEqual(quotaNotice);
  });

  it.each([
    ["exactly 80 characters is shown whole", { k: "x".repeat(72) }, 80, false],
    ["81 characters is cut to 77 and ...", { k: "x".repeat(73) }, 80, true],
  ])("tool input preview: %s", (_name, input, length, cut) => {
    const text = JSON.stringify(input);
    const preview = toolInputPreview(input);
    expect(preview).toHaveLength(length);
    expect(preview).toBe(cut ? `${text.slice(0, 77)}...` : text);
  });
});
