import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { ApiClientError } from "../core/apiClient";
import {
  activateSession,
  type ChatHarness,
  deliveryTrail,
  durableReference,
  lastAssistant,
  lastUser,
  NAMESPACE,
  SERVICE_USAGE,
  setUpChat,
  THREAD,
  transientReference,
} from "../testing/chatHarness";
import type { FakeAdapterEvent } from "../testing/fakeRunAdapter";
import type { ChatControllerOptions } from "./chatController";
import type { DeliveryState } from "./conversationState";
import type { RunState } from "./eventStream";
import { pendingForConversation, readRecoveryRecords } from "./recoveryStore";
import type { RunReference } from "./runAdapter";

let h: ChatHarness;

beforeEach(() => {
  h = setUpChat();
});

afterEach(() => {
  h.tearDown();
});

// Event builders; `ref` is the reference the adapter would attach at that point.
const accepted = (ref: RunReference, model = "sonnet"): FakeAdapterEvent => ({
  type: "accepted",
  model,
  reference: ref,
});
const runState = (ref: RunReference, state: RunState, reasonCode?: string): FakeAdapterEvent =>
  ({
    type: "run-state",
    state,
    reference: ref,
    ...(reasonCode !== undefined ? { reasonCode } : {}),
  }) as FakeAdapterEvent;
const token = (ref: RunReference, delta: string): FakeAdapterEvent => ({
  type: "activity",
  event: { type: "token", delta },
  reference: ref,
});
const stepUsage = (ref: RunReference, step: number): FakeAdapterEvent => ({
  type: "activity",
  event: {
    type: "step_usage",
    step,
    usage: { input: 1, output: 1 },
    cumulative: { input: step, output: step },
  },
  reference: ref,
});
const done = (ref: RunReference, usage = { input: 10, output: 20 }): FakeAdapterEvent => ({
  type: "activity",
  event: {
    type: "done",
    threadId: ref.threadId,
    model: "sonnet",
    usage,
    turn: { user: 1, assistant: 2 },
  },
  reference: ref,
});
const heartbeat = (ref: RunReference): FakeAdapterEvent => ({ type: "heartbeat", reference: ref });
const reconnecting = (ref: RunReference, attempt = 1): FakeAdapterEvent => ({
  type: "reconnecting",
  attempt,
  reference: ref,
});
const providerError = (
  ref: RunReference | undefined,
  message: string,
  code?: string,
): FakeAdapterEvent => ({
  type: "provider-error",
  message,
  ...(code !== undefined ? { code } : {}),
  ...(ref !== undefined ? { reference: ref } : {}),
});

async function startTurn(
  text = "Why does the build fail",
  options: Partial<ChatControllerOptions> = {},
) {
  const chat = h.controller(options);
  const settled = chat.controller.sendMessage(text);
  await h.settle();
  const run = h.adapter.last;
  const key = run.request.idempotencyKey;
  const ref = (cursor = 0) => durableReference(key, cursor);
  const snapshot = () => chat.controller.getSnapshot();
  return { ...chat, run, key, ref, settled, snapshot };
}

describe("delivery states", () => {
  type Script = (ref: (cursor?: number) => RunReference) => FakeAdapterEvent[];
  test.each<[string, Script, DeliveryState, boolean]>([
    ["accepted", (r) => [accepted(r())], "server-accepted", true],
    ["run queued", (r) => [accepted(r()), runState(r(1), "queued")], "waiting", true],
    ["run running", (r) => [accepted(r()), runState(r(1), "running")], "streaming", true],
    ["run paused", (r) => [accepted(r()), runState(r(1), "paused")], "needs-attention", true],
    [
      "waiting for a device",
      (r) => [accepted(r()), runState(r(1), "waiting_for_device")],
      "needs-attention",
      true,
    ],
    [
      "waiting for input",
      (r) => [accepted(r()), runState(r(1), "waiting_for_input")],
      "needs-attention",
      true,
    ],
    ["first reply activity", (r) => [accepted(r()), token(r(1), "Hi")], "streaming", true],
    [
      "first tool call",
      (r) => [
        accepted(r()),
        {
          type: "activity",
          event: { type: "tool_use_start", callId: "c1", name: "search", input: {} },
          reference: r(1),
        },
      ],
      "streaming",
      true,
    ],
    [
      "reconnecting",
      (r) => [accepted(r()), runState(r(1), "running"), reconnecting(r(1))],
      "reconnecting",
      true,
    ],
    [
      "heartbeat after reconnecting, last state running",
      (r) => [accepted(r()), runState(r(1), "running"), reconnecting(r(1)), heartbeat(r(1))],
      "streaming",
      true,
    ],
    [
      "heartbeat after reconnecting, last state waiting for approval",
      (r) => [
        accepted(r()),
        runState(r(1), "waiting_for_approval"),
        reconnecting(r(1)),
        heartbeat(r(1)),
      ],
      "needs-attention",
      true,
    ],
    [
      "heartbeat after reconnecting, last state queued",
      (r) => [accepted(r()), runState(r(1), "queued"), reconnecting(r(1)), heartbeat(r(1))],
      "waiting",
      true,
    ],
    [
      "first activity after reconnecting",
      (r) => [accepted(r()), token(r(1), "a"), reconnecting(r(1)), token(r(2), "b")],
      "streaming",
      true,
    ],
    [
      "reply complete and run succeeded",
      (r) => [accepted(r()), token(r(1), "a"), done(r(2)), runState(r(3), "succeeded")],
      "completed",
      false,
    ],
    [
      "run succeeded without a done event",
      (r) => [accepted(r()), runState(r(1), "succeeded")],
      "completed",
      false,
    ],
    ["run failed", (r) => [accepted(r()), runState(r(1), "failed")], "retryable", false],
    [
      "provider unavailable",
      (r) => [accepted(r()), providerError(r(), "The provider is unavailable")],
      "unavailable",
      false,
    ],
    [
      "provider error without a known cause",
      (r) => [accepted(r()), providerError(r(), "boom")],
      "retryable",
      false,
    ],
    [
      "replay safety stop",
      (r) => [accepted(r()), providerError(r(), "gap", "canonical_replay_safety_conflict")],
      "failed",
      false,
    ],
  ])("%s → %s", async (_name, script, expected, inFlight) => {
    const t = await startTurn();
    t.run.emit(...script(t.ref));
    await h.settle();
    const user = lastUser(t.snapshot());
    expect(user.delivery?.state).toBe(expected);
    expect(t.snapshot().isStreaming).toBe(inFlight);
    expect(lastAssistant(t.snapshot()).isStreaming).toBe(expected !== "completed" && inFlight);
  });

  test("a durable turn goes through every open state in order and completes", async () => {
    const t = await startTurn();
    const user = lastUser(t.snapshot());
    t.run.emit(accepted(t.ref()), runState(t.ref(1), "queued"), runState(t.ref(2), "running"));
    t.run.emit(
      token(t.ref(3), "Hel"),
      reconnecting(t.ref(3)),
      heartbeat(t.ref(3)),
      token(t.ref(4), "lo"),
    );
    t.run.emit(done(t.ref(5)), runState(t.ref(6), "succeeded"));
    await t.settled;
    expect(deliveryTrail(t.states, user.id)).toEqual([
      "sending",
      "server-accepted",
      "waiting",
      "streaming",
      "reconnecting",
      "streaming",
      "completed",
    ]);
    const assistant = lastAssistant(t.snapshot());
    expect(assistant.blocks).toEqual([{ kind: "text", id: "text-1", content: "Hello" }]);
    expect(assistant.generatingPhase?.label).toBe("Generated 20 tokens");
    expect(assistant.replyToId).toBe(user.id);
    expect(t.snapshot().isStreaming).toBe(false);
    // A completed turn leaves nothing to recover.
    expect(readRecoveryRecords(NAMESPACE)).toEqual([]);
    expect(pendingForConversation(NAMESPACE, "conversation-1")).toBeUndefined();
  });

  test("a transient reply completes when its body ends after done", async () => {
    const t = await startTurn();
    const ref = transientReference(t.key);
    t.run.emit(accepted(ref), token(ref, "ok"), done(ref));
    t.run.end();
    await t.settled;
    expect(lastUser(t.snapshot()).delivery).toEqual({ state: "completed", reference: ref });
    expect(lastAssistant(t.snapshot()).isStreaming).toBe(false);
  });
});

describe("refused turns", () => {
  test.each(["", "   ", "\n\t "])("blank text %j starts nothing", async (text) => {
    const { controller, states } = h.controller();
    await controller.sendMessage(text);
    expect(h.adapter.runs).toHaveLength(0);
    expect(states).toEqual([]);
  });

  test("a message while a turn is in flight is ignored", async () => {
    const t = await startTurn("first");
    expect(await t.controller.sendMessage("second")).toBe("refused");
    expect(h.adapter.runs).toHaveLength(1);
    expect(t.snapshot().messages.map((m) => (m.role === "user" ? m.content : "reply"))).toEqual([
      "first",
      "reply",
    ]);
  });

  test("no turn without an active session or for another generation", async () => {
    const { controller } = h.controller({ authGeneration: h.auth.generation + 1 });
    expect(await controller.sendMessage("hello")).toBe("refused");
    expect(h.adapter.runs).toHaveLength(0);
    expect(controller.getSnapshot().messages).toEqual([]);
  });
});

describe("the 800 ms waiting timer", () => {
  test("without another event the accepted message shows waiting after 800 ms", async () => {
    const t = await startTurn();
    t.run.emit(accepted(t.ref()));
    await h.settle(799);
    expect(lastUser(t.snapshot()).delivery?.state).toBe("server-accepted");
    await h.settle(1);
    expect(lastUser(t.snapshot()).delivery).toMatchObject({ state: "waiting", reference: t.ref() });
    expect(t.snapshot().isStreaming).toBe(true);
  });

  test("a token at 500 ms shows streaming and the timer never fires", async () => {
    const t = await startTurn();
    const user = lastUser(t.snapshot());
    t.run.emit(accepted(t.ref()));
    await h.settle(500);
    t.run.emit(token(t.ref(1), "x"));
    await h.settle(5000);
    expect(deliveryTrail(t.states, user.id)).toEqual(["sending", "server-accepted", "streaming"]);
  });

  test("waiting for approval shows needs-attention, stays in flight, and the timer is cancelled", async () => {
    const t = await startTurn();
    t.run.emit(accepted(t.ref()), runState(t.ref(1), "waiting_for_approval"));
    await h.settle(5000);
    expect(lastUser(t.snapshot()).delivery?.state).toBe("needs-attention");
    expect(t.snapshot().isStreaming).toBe(true);
    expect(t.run.stopped).toBe(false);
  });

  test("the timer of a settled turn does not fire after the turn failed", async () => {
    const t = await startTurn();
    t.run.emit(accepted(t.ref()));
    t.run.end();
    await t.settled;
    await h.settle(2000);
    expect(lastUser(t.snapshot()).delivery?.state).toBe("retryable");
  });
});

describe("failures", () => {
  test("a run cancelled by the user is retryable, its record is removed, and a retry makes a new submission", async () => {
    const t = await startTurn();
    t.run.emit(accepted(t.ref()), token(t.ref(1), "partial"));
    await h.settle();
    expect(readRecoveryRecords(NAMESPACE).map((r) => r.runId)).toEqual(["run-1"]);
    t.run.emit(runState(t.ref(2), "cancelled", "user_cancelled"));
    await t.settled;

    const user = lastUser(t.snapshot());
    expect(user.delivery?.state).toBe("retryable");
    expect(user.delivery?.error).toEqual({
      kind: "failed",
      whatHappened: "This response was cancelled.",
      safety: "Your message remains in this conversation.",
      nextAction: "Try again to start a new response.",
      retryable: true,
      actionLabel: "Try again",
      diagnostics: { rawCode: "user_cancelled" },
    });
    expect(lastAssistant(t.snapshot()).error).toEqual(user.delivery?.error);
    expect(readRecoveryRecords(NAMESPACE)).toEqual([]);
    expect(pendingForConversation(NAMESPACE, "conversation-1")).toBeUndefined();

    void t.controller.retryTurn(user.id);
    await h.settle();
    const retry = h.adapter.last.request;
    expect(retry.idempotencyKey).not.toBe(t.key);
    expect(retry.reference).toBeUndefined();
    expect(retry.payload).toMatchObject({ message: "Why does the build fail", threadId: THREAD });
    expect(lastUser(t.snapshot()).delivery).toEqual({ state: "sending" });
    expect(lastAssistant(t.snapshot())).toMatchObject({ blocks: [], isStreaming: true });
    expect(lastAssistant(t.snapshot()).error).toBeUndefined();
  });

  test("a failed run without a reason code reports run_failed", async () => {
    const t = await startTurn();
    t.run.emit(accepted(t.ref()), runState(t.ref(1), "failed"));
    await t.settled;
    expect(lastUser(t.snapshot()).delivery?.error).toMatchObject({
      whatHappened: "This response failed.",
      diagnostics: { rawCode: "run_failed" },
    });
  });

  test("a 409 answer to the submission is presented as a busy conversation", async () => {
    const t = await startTurn();
    t.run.fail(
      new ApiClientError("Thread busy", { status: 409, code: "HTTP_409", requestId: "req-9" }),
    );
    await t.settled;
    const user = lastUser(t.snapshot());
    expect(user.delivery?.state).toBe("retryable");
    expect(user.delivery?.error).toMatchObject({
      kind: "busy",
      whatHappened: "This conversation is already handling another reply.",
      safety: "This message was not accepted. It is still here and ready to retry.",
      diagnostics: { status: 409, requestId: "req-9", rawCode: "HTTP_409" },
    });
    // The service answered, so it is known not to have taken the turn.
    expect(pendingForConversation(NAMESPACE, "conversation-1")?.acceptance).toBe("not-accepted");
    expect(t.snapshot().isStreaming).toBe(false);
  });

  test.each<[string, unknown]>([
    ["a third field", { generation: 1, sessionIdentity: "credential:token-1", extra: true }],
    ["generation 0", { generation: 0, sessionIdentity: "credential:token-1" }],
    ["a fractional generation", { generation: 1.5, sessionIdentity: "credential:token-1" }],
    ["an empty identity", { generation: 1, sessionIdentity: "" }],
    ["no auth at all", undefined],
  ])("an event whose auth has %s fails the turn as a safety conflict", async (_name, auth) => {
    const t = await startTurn();
    t.run.emit({ ...accepted(t.ref()), auth });
    await t.settled;
    const user = lastUser(t.snapshot());
    expect(user.delivery?.state).toBe("failed");
    expect(user.delivery?.error).toMatchObject({
      kind: "safety-conflict",
      retryable: false,
      diagnostics: {
        rawCode: "ADAPTER_AUTH_SAFETY_CONFLICT",
        rawMessage: "Run adapter returned an untrusted authentication identity",
      },
    });
    expect(t.run.stopped).toBe(true);
    // The untrusted event itself was not applied.
    expect(deliveryTrail(t.states, user.id)).toEqual(["sending", "failed"]);
  });

  test("a network error before acceptance makes the acceptance unknown, and a retry sends the same key", async () => {
    const t = await startTurn();
    t.run.fail(new TypeError("Failed to fetch"));
    await t.settled;
    const user = lastUser(t.snapshot());
    expect(user.delivery?.error).toMatchObject({
      kind: "disconnected",
      safety:
        "Your message is still visible here. Lumenary could not confirm whether the request completed.",
    });
    expect(user.delivery?.state).toBe("retryable");
    expect(pendingForConversation(NAMESPACE, "conversation-1")?.acceptance).toBe("unknown");

    void t.controller.retryTurn(user.id);
    await h.settle();
    expect(h.adapter.runs).toHaveLength(2);
    expect(h.adapter.last.request.idempotencyKey).toBe(t.key);
    expect(h.adapter.last.request.reference).toBeUndefined();
    expect(lastUser(t.snapshot()).delivery?.state).toBe("sending");
  });

  test("pulling that ends after a durable acceptance reports the connection ending and keeps the record", async () => {
    const t = await startTurn();
    t.run.emit(accepted(t.ref()), token(t.ref(1), "par"));
    t.run.end();
    await t.settled;
    const user = lastUser(t.snapshot());
    expect(user.delivery?.error).toMatchObject({
      safety:
        "Your message was durably accepted. Reconnect to the same run; do not submit another copy.",
      diagnostics: { rawMessage: "Connection ended before completion" },
    });
    expect(readRecoveryRecords(NAMESPACE)).toMatchObject([{ runId: "run-1", cursor: 1 }]);

    // The retry of a durable record resumes by replay from its cursor, submitting nothing.
    void t.controller.retryTurn(user.id);
    await h.settle();
    expect(h.adapter.last.request.reference).toEqual(t.ref(1));
    expect(lastUser(t.snapshot()).delivery?.state).toBe("reconnecting");
    expect(lastAssistant(t.snapshot()).blocks).toEqual([
      { kind: "text", id: "text-1", content: "par" },
    ]);
  });

  test("a provider error carries its code and request id", async () => {
    const t = await startTurn();
    t.run.emit({
      type: "provider-error",
      message: "model exploded",
      code: "model_error",
      requestId: "r-1",
    });
    await t.settled;
    expect(lastUser(t.snapshot()).delivery?.error?.diagnostics).toEqual({
      rawCode: "model_error",
      rawMessage: "model exploded",
      requestId: "r-1",
    });
    expect(lastUser(t.snapshot()).delivery?.error?.safety).toBe(
      "This message was not accepted. It is still here and ready to retry.",
    );
  });

  test.each<[string, (t: Awaited<ReturnType<typeof startTurn>>) => void]>([
    [
      "a raised connection error",
      (t) => t.run.fail(new ApiClientError("gone", { status: 404, code: "HTTP_404" })),
    ],
    [
      "a yielded provider error",
      (t) => {
        t.run.emit(providerError(t.ref(2), "Run event connection lost", "RUN_EVENTS_DISCONNECTED"));
        t.run.end();
      },
    ],
  ])("%s after the reply's done leaves the turn completed", async (_name, failAfterDone) => {
    const t = await startTurn();
    t.run.emit(accepted(t.ref()), token(t.ref(1), "x"), done(t.ref(2)));
    failAfterDone(t);
    await t.settled;
    expect(lastUser(t.snapshot()).delivery).toMatchObject({ state: "completed" });
    expect(lastUser(t.snapshot()).delivery?.error).toBeUndefined();
    expect(lastAssistant(t.snapshot())).toMatchObject({ isStreaming: false });
    expect(lastAssistant(t.snapshot()).error).toBeUndefined();
    expect(readRecoveryRecords(NAMESPACE)).toEqual([]);
  });

  test.each<[string, boolean, unknown, Record<string, unknown>]>([
    [
      "a 409 to the submission",
      false,
      new ApiClientError("Thread busy", { status: 409, code: "HTTP_409" }),
      {
        kind: "busy",
        whatHappened: "This conversation is already handling another reply.",
        actionLabel: "Try again",
      },
    ],
    [
      "a 409 while replaying a durable turn",
      true,
      new ApiClientError("Conflict", { status: 409, code: "HTTP_409" }),
      {
        kind: "safety-conflict",
        whatHappened: "Lumenary stopped replay because the accepted run identity conflicted.",
        retryable: false,
      },
    ],
    [
      "a different echoed idempotency key",
      false,
      new ApiClientError("Server returned a different idempotency key", {
        code: "IDEMPOTENCY_KEY_MISMATCH_SAFETY_CONFLICT",
      }),
      { kind: "safety-conflict", retryable: false },
    ],
  ])("%s is presented as its own kind", async (_name, durable, error, presentation) => {
    const t = await startTurn();
    if (durable) t.run.emit(accepted(t.ref()), token(t.ref(1), "par"));
    t.run.fail(error);
    await t.settled;
    expect(lastUser(t.snapshot()).delivery?.error).toMatchObject(presentation);
    expect(lastUser(t.snapshot()).delivery?.state).toBe(
      presentation.kind === "busy" ? "retryable" : "failed",
    );
  });
});

describe("usage", () => {
  test("done after three step_usage events adds three calls, then the service's usage replaces the sums", async () => {
    const t = await startTurn();
    t.run.emit(accepted(t.ref()));
    await h.settle();
    expect(t.snapshot().sessionUsage).toEqual({
      threadId: THREAD,
      costUsd: 0,
      calls: 0,
      inputTokens: 0,
      outputTokens: 0,
      cacheReadTokens: 0,
      cacheWriteTokens: 0,
    });
    t.run.emit(stepUsage(t.ref(1), 1), stepUsage(t.ref(2), 2), stepUsage(t.ref(3), 3));
    t.run.emit(
      done(t.ref(4), {
        input: 10,
        output: 20,
        cacheRead: 3,
        cacheWrite: 4,
        costUsd: 0.25,
      } as never),
    );
    t.run.emit(runState(t.ref(5), "succeeded"));
    await t.settled;
    expect(t.snapshot().sessionUsage).toEqual({
      threadId: THREAD,
      costUsd: 0.25,
      calls: 3,
      inputTokens: 10,
      outputTokens: 20,
      cacheReadTokens: 3,
      cacheWriteTokens: 4,
    });
    expect(h.net.requestsTo(`/usage/sessions/${THREAD}`)).toHaveLength(0);

    await h.settle(500);
    expect(h.net.requestsTo(`/usage/sessions/${THREAD}`)).toHaveLength(1);
    expect(t.snapshot().sessionUsage).toEqual({ threadId: THREAD, ...SERVICE_USAGE });
  });

  test("the usage reconciliation request is aborted with its turn", async () => {
    // The service never answers the usage request.
    h.usageAnswer = new Promise(() => {}) as never;
    const t = await startTurn();
    t.run.emit(accepted(t.ref()), done(t.ref(1)), runState(t.ref(2), "succeeded"));
    await t.settled;
    await h.settle(500);
    const [usage] = h.net.requestsTo(`/usage/sessions/${THREAD}`);
    expect(usage?.signal?.aborted).toBe(false);
    t.controller.dispose();
    expect(usage?.signal?.aborted).toBe(true);
  });

  test("a failed usage load keeps the summed usage", async () => {
    h.usageAnswer = { status: 500 };
    const t = await startTurn();
    t.run.emit(
      accepted(t.ref()),
      stepUsage(t.ref(1), 1),
      done(t.ref(2)),
      runState(t.ref(3), "succeeded"),
    );
    await t.settled;
    await h.settle(500);
    expect(t.snapshot().sessionUsage).toMatchObject({
      calls: 1,
      inputTokens: 10,
      outputTokens: 20,
    });
  });
});

describe("callbacks and threads", () => {
  test("a new durable acceptance reports the thread, the queued state, later states and completion", async () => {
    const onTurnAccepted = vi.fn();
    const onRunState = vi.fn();
    const onTurnComplete = vi.fn();
    const t = await startTurn("hello", { onTurnAccepted, onRunState, onTurnComplete });
    t.run.emit(accepted(t.ref()));
    await h.settle();
    expect(onTurnAccepted).toHaveBeenCalledWith(THREAD);
    expect(onRunState.mock.calls).toEqual([[THREAD, "queued"]]);
    t.run.emit(runState(t.ref(1), "running"), done(t.ref(2)), runState(t.ref(3), "succeeded"));
    await t.settled;
    expect(onRunState.mock.calls).toEqual([
      [THREAD, "queued"],
      [THREAD, "running"],
      [THREAD, "succeeded"],
    ]);
    expect(onTurnComplete).toHaveBeenCalledWith(THREAD);

    // The next turn goes to the thread the service gave.
    void t.controller.sendMessage("again");
    await h.settle();
    expect(h.adapter.last.request.payload.threadId).toBe(THREAD);
  });

  test("an anonymous first turn keeps its thread apart, is never persisted and never completes a thread", async () => {
    const onTurnComplete = vi.fn();
    const onTurnAccepted = vi.fn();
    const { controller } = h.controller({ onTurnComplete, onTurnAccepted });
    void controller.sendMessage("secret", { anonymous: true });
    await h.settle();
    const run = h.adapter.last;
    expect(run.request.payload).toMatchObject({ anonymous: true });
    expect(run.request.payload.threadId).toBeUndefined();
    const ref = transientReference(run.request.idempotencyKey, "anon-thread");
    run.emit(accepted(ref), token(ref, "shh"), done(ref));
    run.end();
    await h.settle();

    expect(controller.activeAnonymousThreadId()).toBe("anon-thread");
    expect(onTurnComplete).not.toHaveBeenCalled();
    expect(onTurnAccepted).not.toHaveBeenCalled();
    expect(h.storage.length).toBe(0);

    void controller.sendMessage("more", { anonymous: true });
    await h.settle();
    expect(h.adapter.last.request.payload).toMatchObject({
      threadId: "anon-thread",
      anonymous: true,
    });
    h.adapter.last.end();
    await h.settle();

    h.net.route("DELETE", "/sessions/anon-thread", { json: { ok: true } });
    controller.endAnonymousSession();
    await h.settle();
    expect(h.net.requestsTo("/sessions/anon-thread", "DELETE")).toHaveLength(1);
    expect(controller.activeAnonymousThreadId()).toBeUndefined();
  });

  test("a saved conversation never becomes anonymous", async () => {
    const { controller } = h.controller({ initialThreadId: THREAD });
    void controller.sendMessage("hello", { anonymous: true });
    await h.settle();
    expect(h.adapter.last.request.payload).toMatchObject({ anonymous: false, threadId: THREAD });
  });

  test("the first message names a new conversation; later turns and retries do not", async () => {
    const t = await startTurn("Please check why the build renders blank");
    expect(t.snapshot().sessionTitle).toBe("Why build blank");
    t.run.fail(new TypeError("Failed to fetch"));
    await t.settled;
    void t.controller.retryTurn(lastUser(t.snapshot()).id);
    await h.settle();
    h.adapter.last.end();
    await h.settle();
    void t.controller.sendMessage("# fix the login");
    await h.settle();
    expect(t.snapshot().sessionTitle).toBe("Why build blank");
  });

  test("the model of a new turn is the selected one", async () => {
    const { controller } = h.controller();
    controller.setSelectedModelId("local");
    void controller.sendMessage("hi");
    await h.settle();
    expect(h.adapter.last.request.payload.model).toBe("local");
  });
});

describe("change of session", () => {
  test("mid-turn: requests are aborted, the state is emptied and nothing late is applied", async () => {
    const t = await startTurn();
    t.run.emit(accepted(t.ref()), token(t.ref(1), "old"));
    await h.settle();
    expect(t.snapshot().sessionTitle).not.toBe("New chat");

    const next = activateSession("token-2");
    t.controller.setInputs({
      authenticated: true,
      recoveryNamespace: NAMESPACE,
      authGeneration: next.auth.generation,
    });
    await t.settled;
    expect(t.run.request.signal?.aborted).toBe(true);
    expect(t.snapshot()).toMatchObject({
      messages: [],
      isStreaming: false,
      connectionStatus: "connecting",
      historyStatus: "idle",
      models: [],
      sessionTitle: "New chat",
    });
    expect(t.snapshot().sessionUsage).toBeUndefined();

    const published = t.states.length;
    t.run.emit(token(t.ref(2), "late"), done(t.ref(3)));
    await h.settle(5000);
    expect(t.states).toHaveLength(published);

    // A new turn of the new session runs normally.
    void t.controller.sendMessage("fresh");
    await h.settle();
    expect(h.adapter.last.request.auth.generation).toBe(next.auth.generation);
    expect(t.snapshot().messages).toHaveLength(2);
  });

  test("an event that arrives after the session changed, before the controller heard of it, is dropped", async () => {
    const t = await startTurn();
    t.run.emit(accepted(t.ref()));
    await h.settle();
    activateSession("token-2");
    const published = t.states.length;
    t.run.emit(token(t.ref(1), "late"));
    await h.settle(2000);
    expect(t.states).toHaveLength(published);
    expect(t.run.request.signal?.aborted).toBe(true);
  });
});
