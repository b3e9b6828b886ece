import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { offlinePresentation } from "../core/failures";
import {
  activateSession,
  type ChatHarness,
  deliveryTrail,
  lastAssistant,
  lastUser,
  MODELS,
  NAMESPACE,
  RUN,
  SERVICE_USAGE,
  setUpChat,
  THREAD,
} from "../testing/chatHarness";
import { controlledBody, type RecordedRequest, type Responder } from "../testing/fakeFetch";
import {
  acceptedFrame,
  doneFrame as runDoneFrame,
  sse,
  stateFrame,
  tokenFrame,
} from "../testing/runFrames";
import { ChatController, type ChatControllerState } from "./chatController";
import type { ChatMessage } from "./conversationState";
import { RECOVERY_KEY_PREFIX, readRecoveryRecords } from "./recoveryStore";
import { createRunAdapter } from "./runAdapter";

let h: ChatHarness;
/** What GET /sessions/{THREAD} answers. */
let historyAnswer: Responder;

beforeEach(() => {
  h = setUpChat();
  historyAnswer = { status: 404 };
  h.net.route("GET", `/sessions/${THREAD}`, (request) =>
    typeof historyAnswer === "function" ? historyAnswer(request) : historyAnswer,
  );
});

afterEach(() => {
  h.tearDown();
});

const history = (messages: unknown[], title?: string) => ({
  json: { ...(title !== undefined ? { title } : {}), messages },
});

function routeHistory(answer: Responder) {
  historyAnswer = answer;
}

// ---- run replay frames as the service streams them ----

const doneFrame = (seq: number) =>
  runDoneFrame(seq, { model: "local", usage: { input: 5, output: 7 } });

/** POST /chat accepted durably, echoing the key it was sent. */
function routeDurableSubmission() {
  h.net.route("POST", "/chat", (request: RecordedRequest) => ({
    headers: {
      "x-run-id": RUN,
      "x-thread-id": THREAD,
      "idempotency-key": request.headers.get("Idempotency-Key") ?? "",
    },
    chunks: [],
  }));
}

/** Answers successive replay connections with the given responders. */
function routeReplays(...connections: ((request: RecordedRequest) => unknown)[]) {
  let index = 0;
  h.net.route("GET", /\/runs\/run-1\/events\?after_seq=/, (request) => {
    const next = connections[index++];
    if (!next) throw new Error("unscripted replay connection");
    return next(request) as never;
  });
}

const afterSeq = (request: RecordedRequest) =>
  Number(new URL(request.url).searchParams.get("after_seq"));

function realAdapter() {
  return createRunAdapter({ random: () => 0.5, sleep: async () => {} });
}

describe("published state", () => {
  test.each<[string, boolean, boolean, string | undefined, Partial<ChatControllerState>]>([
    [
      "authenticated with a session, new",
      true,
      true,
      undefined,
      { connectionStatus: "connected", historyStatus: "idle" },
    ],
    [
      "authenticated with a session, saved",
      true,
      true,
      THREAD,
      { connectionStatus: "connected", historyStatus: "loading" },
    ],
    ["not authenticated", false, true, undefined, { connectionStatus: "connecting" }],
    ["no active session", true, false, undefined, { connectionStatus: "connecting" }],
  ])("initial values: %s", (_name, authenticated, session, initialThreadId, expected) => {
    if (!session) h.tearDown();
    const controller = new ChatController("c", { authenticated, initialThreadId });
    expect(controller.getSnapshot()).toMatchObject({
      messages: [],
      isStreaming: false,
      connectionError: undefined,
      historyError: undefined,
      models: [],
      selectedModelId: "sonnet",
      sessionUsage: undefined,
      sessionTitle: "New chat",
      ...expected,
    });
    if (!session) h = setUpChat();
  });

  test("changes reach every subscriber in the order they were made, also when a subscriber changes state", () => {
    const { controller } = h.controller();
    const seenByFirst: string[] = [];
    const seenBySecond: string[] = [];
    controller.subscribe((state) => {
      seenByFirst.push(state.selectedModelId);
      if (state.selectedModelId === "a") controller.setSelectedModelId("b");
    });
    controller.subscribe((state) => seenBySecond.push(state.selectedModelId));
    controller.setSelectedModelId("a");
    expect(seenByFirst).toEqual(["a", "b"]);
    expect(seenBySecond).toEqual(["a", "b"]);
    expect(controller.getSnapshot().selectedModelId).toBe("b");
  });

  test("a subscriber that throws does not stop the others and its error is reported", () => {
    const reported: unknown[] = [];
    vi.stubGlobal("reportError", (error: unknown) => reported.push(error));
    const { controller, states } = h.controller();
    const failure = new Error("view bug");
    const unsubscribe = controller.subscribe(() => {
      throw failure;
    });
    controller.setSelectedModelId("local");
    controller.setSelectedModelId("sonnet");
    unsubscribe();
    vi.unstubAllGlobals();
    expect(states.map((s) => s.selectedModelId)).toEqual(["local", "sonnet"]);
    expect(reported).toEqual([failure, failure]);
  });

  test("snapshots are immutable and replaced on change", () => {
    const { controller } = h.controller();
    const before = controller.getSnapshot();
    controller.setSelectedModelId("local");
    expect(controller.getSnapshot()).not.toBe(before);
    expect(before.selectedModelId).toBe("sonnet");
    expect(Object.isFrozen(controller.getSnapshot())).toBe(true);
  });
});

describe("connect", () => {
  test("an authenticated connect skips the health probe and takes the service's default model on every load", async () => {
    const { controller } = h.controller();
    await controller.connect();
    expect(h.net.requestsTo("/health")).toHaveLength(0);
    expect(controller.getSnapshot()).toMatchObject({
      connectionStatus: "connected",
      models: MODELS.models,
      selectedModelId: "local",
    });
    controller.setSelectedModelId("sonnet");
    await controller.connect();
    expect(controller.getSnapshot().selectedModelId).toBe("local");
    expect(h.net.requestsTo("/models")).toHaveLength(1);
  });

  test.each<[string, { status: number } | Error, Partial<ChatControllerState>]>([
    [
      "health answered",
      { status: 200 },
      { connectionStatus: "connected", connectionError: undefined },
    ],
    [
      "health failed",
      { status: 503 },
      { connectionStatus: "error", connectionError: offlinePresentation() },
    ],
    ["API unreachable", new TypeError("Failed to fetch"), { connectionStatus: "error" }],
  ])("not authenticated: %s", async (_name, answer, expected) => {
    h.net.route("GET", "/health", answer);
    const { controller, states } = h.controller({ authenticated: false });
    await controller.connect();
    expect(states[0]?.connectionStatus).toBe("connecting");
    expect(controller.getSnapshot()).toMatchObject(expected);
  });

  test("a failed model list is ignored", async () => {
    h.modelsAnswer = { status: 500 };
    const { controller } = h.controller();
    await controller.connect();
    expect(controller.getSnapshot()).toMatchObject({
      connectionStatus: "connected",
      models: [],
      selectedModelId: "sonnet",
    });
  });

  test("nothing happens for a controller of another session generation", async () => {
    const { controller, states } = h.controller({ authGeneration: h.auth.generation + 5 });
    await controller.connect();
    expect(states).toEqual([]);
    expect(h.net.requests).toHaveLength(0);
  });
});

describe("history", () => {
  const saved: ChatMessage[] = [
    { id: "u1", role: "user", content: "How do I deploy?" },
    {
      id: "a1",
      role: "assistant",
      blocks: [{ kind: "text", id: "text-1", content: "Like so." }],
      isStreaming: false,
    },
  ];

  test.each([
    ["a trimmed title", "  Deploying  ", "Deploying"],
    ["an empty title", "   ", "New chat"],
    ["no title", undefined, "New chat"],
  ])("loads messages, usage and %s", async (_name, title, expected) => {
    routeHistory(history(saved, title));
    const { controller } = h.controller({ initialThreadId: THREAD }, THREAD);
    await controller.connect();
    expect(controller.getSnapshot()).toMatchObject({
      messages: saved,
      sessionTitle: expected,
      historyStatus: "idle",
      sessionUsage: { threadId: THREAD, ...SERVICE_USAGE },
    });
  });

  test("a failed usage load still shows the history", async () => {
    routeHistory(history(saved, "T"));
    h.usageAnswer = { status: 500 };
    const { controller } = h.controller({ initialThreadId: THREAD }, THREAD);
    await controller.connect();
    expect(controller.getSnapshot()).toMatchObject({ messages: saved, historyStatus: "idle" });
    expect(controller.getSnapshot().sessionUsage).toBeUndefined();
  });

  test("a failed history load is presented for retry", async () => {
    routeHistory({ status: 503, json: { error: "down" } });
    const { controller } = h.controller({ initialThreadId: THREAD }, THREAD);
    await controller.connect();
    expect(controller.getSnapshot()).toMatchObject({
      historyStatus: "error",
      historyError: {
        kind: "unavailable",
        safety: "This message was not accepted. It is still here and ready to retry.",
        diagnostics: { status: 503 },
      },
      connectionStatus: "connected",
    });
    // The pane's retry is another connect, which loads it again.
    routeHistory(history(saved));
    await controller.connect();
    expect(controller.getSnapshot()).toMatchObject({ historyStatus: "idle", messages: saved });
  });

  test("the history loads once per controller and session, also when connect is called twice at once", async () => {
    routeHistory(history(saved));
    const { controller } = h.controller({ initialThreadId: THREAD }, THREAD);
    await Promise.all([controller.connect(), controller.connect()]);
    await controller.connect();
    expect(h.net.requestsTo(`/sessions/${THREAD}`)).toHaveLength(1);
    expect(controller.getSnapshot().messages).toEqual(saved);
  });

  test("after a change of session the history is loaded again for the new session", async () => {
    routeHistory(history(saved, "Deploying"));
    const { controller } = h.controller({ initialThreadId: THREAD }, THREAD);
    await controller.connect();
    const next = activateSession("token-2");
    const inputs = {
      authenticated: true,
      recoveryNamespace: NAMESPACE,
      authGeneration: next.auth.generation,
    };
    controller.setInputs(inputs);
    expect(controller.getSnapshot()).toMatchObject({
      messages: [],
      sessionTitle: "New chat",
      historyStatus: "idle",
    });
    await controller.connect(inputs);
    expect(h.net.requestsTo(`/sessions/${THREAD}`)).toHaveLength(2);
    expect(h.net.requestsTo("/models")).toHaveLength(2);
    expect(controller.getSnapshot()).toMatchObject({ messages: saved, sessionTitle: "Deploying" });
  });

  test.each([
    ["the controller is discarded", (controller: ChatController) => controller.dispose()],
    ["the session changes", () => void activateSession("token-2")],
  ])("a history that arrives after %s is dropped", async (_name, interrupt) => {
    let release!: () => void;
    routeHistory(
      () =>
        new Promise((resolve) => {
          release = () => resolve(history(saved, "Late"));
        }),
    );
    const { controller, states } = h.controller({ initialThreadId: THREAD }, THREAD);
    const connecting = controller.connect();
    await h.settle();
    interrupt(controller);
    const published = states.length;
    release();
    await connecting;
    await h.settle();
    expect(states).toHaveLength(published);
    expect(controller.getSnapshot().messages).toEqual([]);
  });

  test("retrying a history message with its answer starts a new submission; without an answer nothing happens", async () => {
    routeHistory(history([...saved, { id: "u2", role: "user", content: "Unanswered" }]));
    const { controller } = h.controller({ initialThreadId: THREAD }, THREAD);
    await controller.connect();

    await controller.retryTurn("u2");
    await controller.retryTurn("missing");
    expect(h.adapter.runs).toHaveLength(0);

    void controller.retryTurn("u1");
    await h.settle();
    const request = h.adapter.last.request;
    expect(request.payload).toEqual({
      message: "How do I deploy?",
      model: "local",
      threadId: THREAD,
      anonymous: false,
    });
    expect(request.reference).toBeUndefined();
    const user = controller.getSnapshot().messages[0];
    expect(user).toMatchObject({ id: "u1", delivery: { state: "sending" } });
    expect(controller.getSnapshot().messages[1]).toMatchObject({
      id: "a1",
      blocks: [],
      isStreaming: true,
    });
    expect(controller.getSnapshot().sessionTitle).toBe("New chat");
  });
});

describe("unsettled turns", () => {
  test("leaving a conversation with a durable turn and opening it again resumes by replay without a second submission", async () => {
    const adapter = realAdapter();
    routeDurableSubmission();
    const firstReplay = controlledBody();
    routeReplays(
      () => ({ body: firstReplay.stream }),
      (request) => {
        expect(afterSeq(request)).toBe(3);
        return {
          chunks: [
            tokenFrame(4, "lo"),
            doneFrame(5),
            stateFrame(6, "running", "succeeded", "execution_completed"),
          ].map(sse),
        };
      },
    );

    // First visit: a new conversation whose first turn is durably accepted and half streamed.
    const first = h.controller({ runAdapter: adapter });
    await first.controller.connect();
    void first.controller.sendMessage("Say hello");
    await h.settle();
    firstReplay.push(sse(acceptedFrame(1)));
    firstReplay.push(sse(stateFrame(2, "queued", "running", "execution_started")));
    firstReplay.push(sse(tokenFrame(3, "Hel")));
    await h.settle();
    expect(lastAssistant(first.controller.getSnapshot()).blocks).toEqual([
      { kind: "text", id: "text-1", content: "Hel" },
    ]);

    // Leave it: the requests end, the run goes on on the service.
    first.controller.dispose();
    await h.settle();
    expect(h.net.requestsTo(/\/runs\/run-1\/events/)[0]?.signal?.aborted).toBe(true);
    expect(readRecoveryRecords(NAMESPACE)).toMatchObject([{ runId: RUN, cursor: 3 }]);

    // Open it again as a saved conversation; the service's history has the user's message.
    routeHistory(history([{ id: "srv-u1", role: "user", content: "Say hello" }], "Say hello"));
    const second = h.controller({ runAdapter: adapter, initialThreadId: THREAD }, THREAD);
    await second.controller.connect();
    await h.settle(1000);

    const afterHistory = second.states.find((s) => s.messages.length === 2);
    expect(afterHistory?.messages).toMatchObject([
      { id: "srv-u1", role: "user", delivery: { state: "waiting" } },
      { id: "run-1:assistant", role: "assistant", replyToId: "srv-u1", isStreaming: true },
    ]);
    expect(deliveryTrail(second.states, "srv-u1")).toEqual([
      "waiting",
      "reconnecting",
      "server-accepted",
      "streaming",
      "completed",
    ]);
    const final = second.controller.getSnapshot();
    expect(lastAssistant(final)).toMatchObject({
      id: "run-1:assistant",
      blocks: [{ kind: "text", id: "text-1", content: "Hello" }],
      isStreaming: false,
    });
    expect(final.isStreaming).toBe(false);
    expect(h.net.requestsTo("/chat", "POST")).toHaveLength(1);
    expect(readRecoveryRecords(NAMESPACE)).toEqual([]);
  });

  test("after a restart, a persisted record alone resumes its run with the last user message", async () => {
    const now = Date.now();
    h.storage.setItem(
      `${RECOVERY_KEY_PREFIX}${NAMESPACE}`,
      JSON.stringify([
        {
          version: 2,
          namespace: NAMESPACE,
          threadId: THREAD,
          runId: RUN,
          cursor: 4,
          idempotencyKey: "key-restart",
          model: "local",
          updatedAt: now - 1000,
          expiresAt: now + 60_000,
        },
      ]),
    );
    routeHistory(
      history([
        { id: "u1", role: "user", content: "First question" },
        { id: "a1", role: "assistant", blocks: [], isStreaming: false },
        { id: "u2", role: "user", content: "Second question" },
      ]),
    );
    const { controller } = h.controller({ initialThreadId: THREAD }, THREAD);
    await controller.connect();
    await h.settle();

    expect(h.adapter.runs).toHaveLength(1);
    const request = h.adapter.last.request;
    expect(request.payload).toEqual({
      message: "Second question",
      model: "local",
      threadId: THREAD,
      anonymous: false,
    });
    expect(request.idempotencyKey).toBe("key-restart");
    // Without this client's own partial reply, the run's log rebuilds it from the start.
    expect(request.reference).toEqual({
      runId: RUN,
      threadId: THREAD,
      cursor: 0,
      idempotencyKey: "key-restart",
      durability: "durable",
      transport: "durable-run-events",
    });
    expect(controller.getSnapshot().messages.map((m) => m.id)).toEqual([
      "u1",
      "a1",
      "u2",
      "run-1:assistant",
    ]);
    expect(lastUser(controller.getSnapshot()).delivery?.state).toBe("reconnecting");

    // Resumed once only, whatever the pane does next.
    await controller.connect();
    await h.settle();
    expect(h.adapter.runs).toHaveLength(1);
  });

  test("a restored transient turn that failed comes back as failed, with its error, and is not resumed", async () => {
    // A first visit whose turn was taken transiently and then lost its connection.
    const first = h.controller({ initialThreadId: THREAD }, THREAD);
    routeHistory(history([]));
    await first.controller.connect();
    void first.controller.sendMessage("Transient question");
    await h.settle();
    const run = h.adapter.last;
    run.emit({
      type: "accepted",
      model: "local",
      reference: {
        threadId: THREAD,
        idempotencyKey: run.request.idempotencyKey,
        durability: "transient",
        transport: "legacy-sse",
      },
    });
    run.end();
    await h.settle();
    first.controller.dispose();

    routeHistory(history([{ id: "srv-u", role: "user", content: "Transient question" }]));
    const second = h.controller({ initialThreadId: THREAD }, THREAD);
    await second.controller.connect();
    await h.settle(1000);
    expect(h.adapter.runs).toHaveLength(1);
    expect(lastUser(second.controller.getSnapshot())).toMatchObject({
      id: "srv-u",
      delivery: { state: "retryable", error: { actionLabel: "Try again" } },
    });
    expect(lastAssistant(second.controller.getSnapshot()).error?.retryable).toBe(true);
    expect(second.controller.getSnapshot().isStreaming).toBe(false);
  });

  test("without a recovery namespace nothing is restored", async () => {
    routeHistory(history([{ id: "u", role: "user", content: "q" }]));
    const { controller } = h.controller(
      { initialThreadId: THREAD, recoveryNamespace: undefined },
      THREAD,
    );
    await controller.connect();
    expect(controller.getSnapshot().messages).toEqual([{ id: "u", role: "user", content: "q" }]);
    expect(h.adapter.runs).toHaveLength(0);
  });
});

describe("a turn over the real run adapter", () => {
  test("a durable turn streams to completion from the run's event log", async () => {
    routeDurableSubmission();
    routeReplays((request) => {
      expect(afterSeq(request)).toBe(0);
      return {
        chunks: [
          acceptedFrame(1),
          stateFrame(2, "queued", "running", "execution_started"),
          tokenFrame(3, "Hi "),
          tokenFrame(4, "there"),
          doneFrame(5),
          stateFrame(6, "running", "succeeded", "execution_completed"),
        ].map(sse),
      };
    });
    const { controller, states } = h.controller({ runAdapter: realAdapter() });
    await controller.connect();
    await controller.sendMessage("hello");
    const user = lastUser(controller.getSnapshot());
    expect(user.delivery?.state).toBe("completed");
    expect(deliveryTrail(states, user.id)).toEqual([
      "sending",
      "server-accepted",
      "waiting",
      "streaming",
      "completed",
    ]);
    expect(lastAssistant(controller.getSnapshot()).blocks).toEqual([
      { kind: "text", id: "text-1", content: "Hi there" },
    ]);
    const submission = h.net.requestsTo("/chat", "POST")[0];
    expect(JSON.parse(submission?.body ?? "{}")).toMatchObject({
      message: "hello",
      model: "local",
      anonymous: false,
    });
    expect(submission?.headers.get("Idempotency-Key")).toBe(
      JSON.parse(submission?.body ?? "{}").idempotencyKey,
    );
  });

  test("a replay refused with 404 after durable acceptance ends the turn as no longer found", async () => {
    routeDurableSubmission();
    routeReplays(() => ({ status: 404, json: { error: "run not found" } }));
    const { controller } = h.controller({ runAdapter: realAdapter() });
    await controller.sendMessage("hello");
    expect(lastUser(controller.getSnapshot()).delivery).toMatchObject({
      state: "failed",
      error: { whatHappened: "This accepted response can no longer be found." },
    });
    expect(readRecoveryRecords(NAMESPACE)).toMatchObject([{ runId: RUN }]);
  });
});
