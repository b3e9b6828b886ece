// @vitest-environment jsdom
// How a turn that was unsettled when the user left its conversation reads
// when the conversation is opened again: a turn that had failed keeps its
// failure, its error and its action; only a turn still in flight is "Queued"
// (and is then followed again).
import { render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { ErrorPresentation } from "../../core/failures";
import {
  type ChatHarness,
  durableReference,
  NAMESPACE,
  setUpChat,
  THREAD,
  transientReference,
} from "../../testing/chatHarness";
import type { ChatControllerState } from "../chatController";
import { type PendingTurn, savePendingTurn } from "../recoveryStore";
import { MessageList } from "./MessageList";

vi.mock("../../core/bridge", async (original) => ({
  ...(await original<typeof import("../../core/bridge")>()),
  openExternalUrl: async () => {},
}));

let h: ChatHarness;
beforeEach(() => {
  h = setUpChat();
});
afterEach(() => {
  h.tearDown();
});

const KEY = "key-1";
const QUESTION = "Say hello";

const retryable: ErrorPresentation = {
  kind: "retryable",
  whatHappened: "The connection was lost.",
  safety: "Your message was kept.",
  nextAction: "Try again.",
  retryable: true,
  actionLabel: "Try again",
  diagnostics: {},
};
const unavailable: ErrorPresentation = {
  ...retryable,
  kind: "unavailable",
  whatHappened: "The response provider is unavailable.",
  actionLabel: "Retry",
};

function heldTurn(changes: Partial<PendingTurn>, state: string, error?: ErrorPresentation) {
  const reference = changes.reference;
  const turn: PendingTurn = {
    version: 1,
    recoveryNamespace: NAMESPACE,
    conversationId: THREAD,
    submissionId: "submission-1",
    idempotencyKey: KEY,
    payload: { message: QUESTION, model: "local", threadId: THREAD, anonymous: false },
    acceptance: "not-accepted",
    user: {
      id: "msg-1",
      role: "user",
      content: QUESTION,
      delivery: {
        state: state as never,
        ...(reference ? { reference } : {}),
        ...(error ? { error } : {}),
      },
    },
    assistant: {
      id: "msg-2",
      role: "assistant",
      blocks: [],
      isStreaming: error === undefined,
      replyToId: "msg-1",
      ...(error ? { error } : {}),
    },
    updatedAt: Date.now(),
    ...changes,
  };
  return turn;
}

describe("a restored turn's label and action", () => {
  test.each<[string, PendingTurn, string, string | undefined, boolean]>([
    [
      "failed before acceptance",
      heldTurn({}, "retryable", retryable),
      "Needs attention",
      "Try again",
      false,
    ],
    [
      "failed with acceptance unknown",
      heldTurn({ acceptance: "unknown" }, "retryable", retryable),
      "Needs attention",
      "Try again",
      false,
    ],
    [
      "failed transient",
      heldTurn(
        { acceptance: "transient", reference: transientReference(KEY) },
        "unavailable",
        unavailable,
      ),
      "Reconnecting",
      "Retry",
      false,
    ],
    [
      "durable in flight",
      heldTurn({ acceptance: "durable", reference: durableReference(KEY, 2) }, "streaming"),
      "Queued",
      undefined,
      true,
    ],
  ])("%s", async (_name, turn, label, action, resumed) => {
    savePendingTurn(turn);
    h.net.route("GET", `/sessions/${THREAD}`, {
      json: { messages: [{ id: "run-1:user", role: "user", content: QUESTION }] },
    });
    const { controller, states } = h.controller({ initialThreadId: THREAD }, THREAD);
    await controller.connect();
    await h.settle(1000);

    // What the conversation showed once the turn was restored (before any resume).
    const restored = states.find((s: ChatControllerState) => s.messages.length === 2);
    if (!restored) throw new Error("nothing restored");
    const onRetry = vi.fn();
    render(<MessageList messages={restored.messages} isStreaming={false} onRetry={onRetry} />);
    expect(screen.getByRole("status").textContent).toBe(label);
    const buttons = screen.queryAllByRole("button");
    if (action) {
      const card = screen.getByRole("alert");
      within(card).getByRole("button", { name: action }).click();
      expect(onRetry).toHaveBeenCalledWith("run-1:user");
    } else {
      expect(buttons).toHaveLength(0);
    }
    expect(h.adapter.runs).toHaveLength(resumed ? 1 : 0);
    expect(controller.getSnapshot().isStreaming).toBe(resumed);
  });

  test("Try again on a restored failure before acceptance submits again with the same key", async () => {
    savePendingTurn(heldTurn({}, "retryable", retryable));
    h.net.route("GET", `/sessions/${THREAD}`, {
      json: { messages: [{ id: "run-1:user", role: "user", content: QUESTION }] },
    });
    const { controller } = h.controller({ initialThreadId: THREAD }, THREAD);
    await controller.connect();
    await h.settle();
    void controller.retryTurn("run-1:user");
    await h.settle();
    expect(h.adapter.last.request.idempotencyKey).toBe(KEY);
    expect(h.adapter.last.request.reference).toBeUndefined();
  });
});
