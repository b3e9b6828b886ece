import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ApiClientError, type AuthGeneration, resetApiClientForTests } from "../core/apiClient";
import { FakeFetch, type RecordedRequest } from "../testing/fakeFetch";
import {
  acceptedFrame,
  doneFrame,
  type Frame,
  heartbeatFrame as heartbeat,
  sequencedFrame as sequenced,
  sse,
  stateFrame,
  streamErrorFrame as streamError,
  tokenFrame,
} from "../testing/runFrames";
import { activateTestSession } from "../testing/testSession";
import {
  type AdapterEvent,
  createRunAdapter,
  IDEMPOTENCY_MISMATCH_CODE,
  listRuns,
  RECONNECT_EXHAUSTED_CODE,
  REPLAY_MESSAGES,
  type RunReference,
  reconnectDelayMs,
  SAFETY_STOP_CODE,
  streamChat,
  type TurnPayload,
} from "./runAdapter";

// ---------------------------------------------------------------------------
// Helpers

const RUN = "run-1";
const THREAD = "thread-1";
const KEY = "key-1";
const payload: TurnPayload = {
  message: "hello",
  model: "sonnet",
  threadId: THREAD,
  anonymous: false,
};

let net: FakeFetch;
let auth: AuthGeneration;

beforeEach(() => {
  net = new FakeFetch().install();
  auth = activateTestSession({
    principalId: "user-1",
    sessionIdentity: "credential:identity",
    bearer: "token-1",
  }).auth;
});

afterEach(() => {
  net.restore();
  resetApiClientForTests();
});

/** Deterministic uniform source in [0, 1). */
function seededRandom(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function adapterWithRecordedSleeps(random: () => number = () => 0.5) {
  const sleeps: number[] = [];
  const adapter = createRunAdapter({
    random,
    sleep: async (ms, signal) => {
      sleeps.push(ms);
      if (signal?.aborted) throw new DOMException("Aborted", "AbortError");
    },
  });
  return { adapter, sleeps };
}

const durableHeaders = (key = KEY) => ({
  "x-run-id": RUN,
  "x-thread-id": THREAD,
  "idempotency-key": key,
});

const durableReference = (cursor: number): RunReference => ({
  runId: RUN,
  threadId: THREAD,
  cursor,
  idempotencyKey: KEY,
  durability: "durable",
  transport: "durable-run-events",
});

function afterSeqOf(request: RecordedRequest): number {
  return Number(new URL(request.url).searchParams.get("after_seq"));
}

const replayUrl = /\/runs\/run-1\/events\?after_seq=/;

/** Answers successive replay connections with the given bodies (records or raw responses). */
function scriptReplays(
  ...connections: (readonly unknown[] | { status: number; json?: unknown })[]
) {
  let index = 0;
  net.route("GET", replayUrl, () => {
    const connection = connections[index++];
    if (connection === undefined) throw new Error("unscripted replay connection");
    if (Array.isArray(connection)) return { chunks: connection.map(sse) };
    return connection as { status: number };
  });
}

async function run(
  events: AsyncGenerator<AdapterEvent, void, undefined>,
): Promise<{ events: AdapterEvent[]; error: unknown }> {
  const seen: AdapterEvent[] = [];
  try {
    for await (const event of events) {
      seen.push(event);
      if (seen.length > 10_000) throw new Error("runaway adapter");
    }
  } catch (error) {
    return { events: seen, error };
  }
  return { events: seen, error: undefined };
}

function startDurable(adapter = adapterWithRecordedSleeps().adapter, signal?: AbortSignal) {
  net.route("POST", "/chat", { headers: durableHeaders(), chunks: [] });
  return adapter.events({ payload, idempotencyKey: KEY, auth, ...(signal ? { signal } : {}) });
}

function resume(cursor: number, adapter = adapterWithRecordedSleeps().adapter) {
  return adapter.events({
    payload,
    idempotencyKey: KEY,
    reference: durableReference(cursor),
    auth,
  });
}

/** What each event did, in a compact form for comparisons. */
function summary(event: AdapterEvent): string {
  switch (event.type) {
    case "activity":
      return `activity:${event.event.type}@${event.reference?.cursor}`;
    case "run-state":
      return `run-state:${event.state}@${event.reference?.cursor}`;
    case "reconnecting":
      return `reconnecting:${event.attempt}`;
    case "provider-error":
      return `provider-error:${event.code ?? ""}:${event.message}`;
    default:
      return event.type;
  }
}

// ---------------------------------------------------------------------------

describe("acceptance", () => {
  it("sends POST /chat with the key in the header and the body", async () => {
    scriptReplays([acceptedFrame(1), stateFrame(2, "queued", "succeeded", "execution_completed")]);
    const { events, error } = await run(startDurable());
    expect(error).toBeUndefined();
    const [post] = net.requestsTo("/chat", "POST");
    expect(post?.headers.get("Idempotency-Key")).toBe(KEY);
    expect(post?.headers.get("Authorization")).toBe("Bearer token-1");
    expect(post?.headers.get("Content-Type")).toBe("application/json");
    expect(post?.body).toBe(
      JSON.stringify({
        message: "hello",
        model: "sonnet",
        threadId: THREAD,
        anonymous: false,
        idempotencyKey: KEY,
      }),
    );
    expect(events[0]).toEqual({
      type: "accepted",
      model: "sonnet",
      reference: durableReference(0),
      auth: { generation: auth.generation, sessionIdentity: auth.sessionIdentity },
    });
    expect(Object.isFrozen(events[0]?.auth)).toBe(true);
    expect(Object.keys(events[0]?.auth ?? {})).toEqual(["generation", "sessionIdentity"]);
    expect(net.requestsTo(replayUrl).map(afterSeqOf)).toEqual([0]);
  });

  it("leaves threadId out of the body when there is none", async () => {
    net.route("POST", "/chat", { chunks: [] });
    const { adapter } = adapterWithRecordedSleeps();
    await run(
      adapter.events({
        payload: { message: "m", model: "x", anonymous: true },
        idempotencyKey: "k",
        auth,
      }),
    );
    expect(JSON.parse(net.requestsTo("/chat")[0]?.body ?? "")).toEqual({
      message: "m",
      model: "x",
      anonymous: true,
      idempotencyKey: "k",
    });
  });

  it.each([
    ["an anonymous turn with all three headers", durableHeaders(), true],
    ["only two of the three headers", { "x-run-id": RUN, "idempotency-key": KEY }, false],
    ["an empty run id header", { ...durableHeaders(), "x-run-id": "" }, false],
  ])("%s follows the transient path", async (_name, headers, anonymous) => {
    net.route("POST", "/chat", {
      headers,
      chunks: [
        sse({ type: "session", threadId: "t-9", model: "haiku" }),
        sse({ type: "token", delta: "hi" }),
        sse({ type: "done", threadId: "t-9", model: "haiku", usage: { input: 1, output: 1 } }),
      ],
    });
    const { adapter } = adapterWithRecordedSleeps();
    const { events, error } = await run(
      adapter.events({ payload: { ...payload, anonymous }, idempotencyKey: KEY, auth }),
    );
    expect(error).toBeUndefined();
    const transient = {
      threadId: "t-9",
      idempotencyKey: KEY,
      durability: "transient",
      transport: "legacy-sse",
    };
    expect(events.map((e) => [e.type, e.reference])).toEqual([
      ["accepted", transient],
      ["activity", transient],
      ["activity", transient],
    ]);
    expect(events[0]).toMatchObject({ model: "haiku" });
    expect(net.requestsTo(replayUrl)).toHaveLength(0);
  });

  it("turns a transient error record into a provider error without code", async () => {
    net.route("POST", "/chat", {
      chunks: [sse({ type: "token", delta: "a" }), sse({ type: "error", message: "boom" })],
    });
    const { events } = await run(
      adapterWithRecordedSleeps().adapter.events({ payload, idempotencyKey: KEY, auth }),
    );
    expect(events.map(summary)).toEqual(["activity:token@undefined", "provider-error::boom"]);
    expect(events[0]?.reference).toBeUndefined();
  });

  it("refuses a different echoed key before yielding anything", async () => {
    net.route("POST", "/chat", { headers: durableHeaders("other-key"), chunks: [] });
    const { events, error } = await run(
      adapterWithRecordedSleeps().adapter.events({ payload, idempotencyKey: KEY, auth }),
    );
    expect(events).toEqual([]);
    expect(error).toBeInstanceOf(ApiClientError);
    expect(error).toMatchObject({
      message: "Server returned a different idempotency key",
      code: IDEMPOTENCY_MISMATCH_CODE,
    });
    expect(net.requestsTo(replayUrl)).toHaveLength(0);
  });

  it("raises the service's refusal of the submission", async () => {
    net.route("POST", "/chat", {
      status: 409,
      json: { error: "busy" },
      headers: { "x-request-id": "req-9" },
    });
    const { events, error } = await run(
      adapterWithRecordedSleeps().adapter.events({ payload, idempotencyKey: KEY, auth }),
    );
    expect(events).toEqual([]);
    expect(error).toMatchObject({
      name: "ApiClientError",
      status: 409,
      code: "HTTP_409",
      message: "busy",
      requestId: "req-9",
    });
  });

  it("fails at once without a session", async () => {
    resetApiClientForTests();
    const { error } = await run(
      adapterWithRecordedSleeps().adapter.events({ payload, idempotencyKey: KEY, auth }),
    );
    expect((error as Error).message).toBe("Not authenticated");
    expect(net.requests).toHaveLength(0);
  });

  it("a resumed durable turn replays after its cursor without submitting", async () => {
    scriptReplays([tokenFrame(5), stateFrame(6, "running", "succeeded", "execution_completed")]);
    const { events } = await run(resume(4));
    expect(net.requestsTo("/chat")).toHaveLength(0);
    expect(events[0]).toMatchObject({ type: "accepted", reference: durableReference(4) });
    expect(net.requestsTo(replayUrl).map(afterSeqOf)).toEqual([4]);
    expect(events.map(summary).slice(1)).toEqual(["activity:token@5", "run-state:succeeded@6"]);
  });

  it("drains the submission body in the background once acceptance is taken", async () => {
    let pulls = 0;
    const body = new ReadableStream<Uint8Array>(
      {
        pull(controller) {
          pulls += 1;
          if (pulls > 3) controller.close();
          else
            controller.enqueue(
              new TextEncoder().encode(sse({ type: "token", delta: "never shown" })),
            );
        },
      },
      { highWaterMark: 0 },
    );
    net.route("POST", "/chat", new Response(body, { headers: durableHeaders() }));
    scriptReplays([tokenFrame(1), stateFrame(2, "running", "succeeded", "execution_completed")]);
    const events = adapterWithRecordedSleeps().adapter.events({
      payload,
      idempotencyKey: KEY,
      auth,
    });
    expect((await events.next()).value).toMatchObject({ type: "accepted" });
    expect(pulls).toBe(0);
    const rest = await run(events);
    expect(rest.events.map(summary)).toEqual(["activity:token@1", "run-state:succeeded@2"]);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(pulls).toBe(4);
  });
  it("a consumer that stops at acceptance releases the submission body", async () => {
    let cancelled = false;
    const body = new ReadableStream<Uint8Array>({
      pull() {},
      cancel() {
        cancelled = true;
      },
    });
    net.route("POST", "/chat", new Response(body, { headers: durableHeaders() }));
    const events = adapterWithRecordedSleeps().adapter.events({
      payload,
      idempotencyKey: KEY,
      auth,
    });
    expect((await events.next()).value).toMatchObject({ type: "accepted" });
    await events.return(undefined);
    expect(cancelled).toBe(true);
    expect(net.requestsTo(replayUrl)).toHaveLength(0);
  });
});

describe("replay loop", () => {
  it("skips frames it already applied after a drop and continues after the cursor", async () => {
    scriptReplays(
      [acceptedFrame(1), tokenFrame(2), tokenFrame(3), tokenFrame(4), tokenFrame(5)],
      [
        tokenFrame(3),
        tokenFrame(4),
        tokenFrame(5),
        tokenFrame(6),
        doneFrame(7),
        stateFrame(8, "running", "succeeded", "execution_completed"),
      ],
    );
    const { events, error } = await run(startDurable());
    expect(error).toBeUndefined();
    expect(events.map(summary)).toEqual([
      "accepted",
      "run-state:queued@1",
      "activity:token@2",
      "activity:token@3",
      "activity:token@4",
      "activity:token@5",
      "reconnecting:1",
      "activity:token@6",
      "activity:done@7",
      "run-state:succeeded@8",
    ]);
    expect(net.requestsTo(replayUrl).map(afterSeqOf)).toEqual([0, 5]);
  });

  it.each<[string, readonly unknown[], number, string]>([
    [
      "a sequence gap",
      [tokenFrame(5), tokenFrame(6), tokenFrame(8), tokenFrame(7)],
      6,
      REPLAY_MESSAGES.gap,
    ],
    ["a heartbeat behind the cursor", [tokenFrame(5), heartbeat(4)], 5, REPLAY_MESSAGES.heartbeat],
    [
      "a stream error off the cursor",
      [tokenFrame(5), streamError(6, "busy", true)],
      5,
      REPLAY_MESSAGES.streamError,
    ],
    ["a frame of another run", [{ ...tokenFrame(5), runId: "run-2" }], 4, REPLAY_MESSAGES.lineage],
    ["a heartbeat of another run", [heartbeat(4, "run-2")], 4, REPLAY_MESSAGES.lineage],
    [
      "a completion for another thread",
      [tokenFrame(5), doneFrame(6, { threadId: "thread-2" })],
      5,
      REPLAY_MESSAGES.completion,
    ],
    [
      "a malformed frame",
      [tokenFrame(5), { type: "chat.token", runId: RUN, threadId: THREAD, seq: 6, data: [] }],
      5,
      "Run replay returned a malformed sequenced frame.",
    ],
  ])("%s is a safety stop with the reference kept", async (_name, frames, cursor, message) => {
    scriptReplays(frames);
    const { events, error } = await run(resume(4));
    expect(error).toBeUndefined();
    const last = events.at(-1);
    expect(last).toMatchObject({
      type: "provider-error",
      code: SAFETY_STOP_CODE,
      message,
      reference: durableReference(cursor),
    });
    expect(events.filter((e) => e.type === "activity").at(-1)?.reference?.cursor ?? 4).toBe(cursor);
    expect(net.requestsTo(replayUrl)).toHaveLength(1);
  });

  it.each<[string, unknown, string[]]>([
    [
      "a retryable stream error with a neutral code reconnects",
      streamError(4, "provider_busy", true),
      ["heartbeat", "reconnecting:1", "run-state:succeeded@5"],
    ],
    [
      "a stream error about auth ends the turn although retryable",
      streamError(4, "AUTH_EXPIRED", true, "req-1"),
      ["heartbeat", "provider-error:AUTH_EXPIRED:stream AUTH_EXPIRED"],
    ],
    [
      "a non-retryable stream error ends the turn",
      streamError(4, "provider_busy", false),
      ["heartbeat", "provider-error:provider_busy:stream provider_busy"],
    ],
  ])("%s", async (_name, errorFrame, expected) => {
    scriptReplays(
      [heartbeat(4), errorFrame, tokenFrame(5)],
      [stateFrame(5, "running", "succeeded", "execution_completed")],
    );
    const { events } = await run(resume(4));
    expect(events.map(summary).slice(1)).toEqual(expected);
    if (expected.at(-1)?.includes("AUTH_EXPIRED"))
      expect(events.at(-1)).toMatchObject({ requestId: "req-1" });
  });

  it("five connections without a terminal state exhaust the reconnections", async () => {
    const { adapter, sleeps } = adapterWithRecordedSleeps(() => 0);
    scriptReplays([], [], [], [], [], []);
    const { events, error } = await run(resume(0, adapter));
    expect(error).toBeUndefined();
    expect(events.map(summary)).toEqual([
      "accepted",
      "reconnecting:1",
      "reconnecting:2",
      "reconnecting:3",
      "reconnecting:4",
      `provider-error:${RECONNECT_EXHAUSTED_CODE}:${REPLAY_MESSAGES.exhausted}`,
    ]);
    expect(sleeps).toEqual([188, 375, 750, 1500]);
    expect(net.requestsTo(replayUrl)).toHaveLength(5);
  });

  it("a connection that applied a new frame restores the full budget", async () => {
    scriptReplays(
      [tokenFrame(1)],
      [tokenFrame(2)],
      [],
      [heartbeat(2), tokenFrame(1), tokenFrame(2)],
      [tokenFrame(3)],
      [tokenFrame(4)],
      [tokenFrame(5)],
      [stateFrame(6, "running", "succeeded", "execution_completed")],
    );
    const { events } = await run(resume(0));
    expect(events.filter((e) => e.type === "reconnecting").map(summary)).toEqual([
      "reconnecting:1",
      "reconnecting:1",
      "reconnecting:2",
      "reconnecting:3",
      "reconnecting:1",
      "reconnecting:1",
      "reconnecting:1",
    ]);
    expect(events.at(-1)).toMatchObject({ type: "run-state", state: "succeeded" });
  });

  it("exhaustion reports the last connection's failure", async () => {
    net.route("GET", replayUrl, () => new TypeError("fetch failed"));
    const { events } = await run(resume(0));
    expect(events.at(-1)).toMatchObject({
      type: "provider-error",
      code: "RUN_EVENTS_DISCONNECTED",
      message: "fetch failed",
    });
    net.restore();
  });

  it("a terminal run state ends the sequence even if the body goes on", async () => {
    scriptReplays([
      tokenFrame(1),
      stateFrame(2, "running", "cancelled", "user_cancelled"),
      tokenFrame(3),
      heartbeat(9),
    ]);
    const { events, error } = await run(resume(0));
    expect(error).toBeUndefined();
    expect(events.map(summary)).toEqual(["accepted", "activity:token@1", "run-state:cancelled@2"]);
    expect(events.at(-1)).toMatchObject({ reasonCode: "user_cancelled" });
  });

  it("a session frame advances the cursor silently; a chat error ends without code", async () => {
    scriptReplays([
      sequenced(1, "chat.session", { type: "session", threadId: THREAD, model: "m" }, true),
      sequenced(2, "chat.error", { type: "error", message: "model failed" }),
    ]);
    const { events } = await run(resume(0));
    expect(events.map(summary)).toEqual(["accepted", "provider-error::model failed"]);
    expect(events.at(-1)?.reference?.cursor).toBe(2);
    expect(events.at(-1)).not.toHaveProperty("code");
  });

  it.each([
    [404, false],
    [409, false],
    [401, false],
    [403, false],
    [400, false],
    [503, true],
    [500, true],
    [429, true],
    [408, true],
  ])("a replay answered with %i is retried: %s", async (status, retried) => {
    scriptReplays({ status, json: { error: `status ${status}` } }, [
      stateFrame(1, "running", "succeeded", "execution_completed"),
    ]);
    const { events, error } = await run(resume(0));
    if (retried) {
      expect(error).toBeUndefined();
      expect(events.map(summary)).toEqual(["accepted", "reconnecting:1", "run-state:succeeded@1"]);
    } else {
      expect(error).toMatchObject({ name: "ApiClientError", status, message: `status ${status}` });
      expect(net.requestsTo(replayUrl)).toHaveLength(1);
    }
  });

  it.each([
    "AUTH_GENERATION_SAFETY_CONFLICT",
    "run_not_found",
    "idempotency_reused",
    "SSE_FRAME_MALFORMED_SAFETY_CONFLICT",
  ])("a replay failure with code %s is not retried", async (code) => {
    scriptReplays({ status: 500, json: { code, error: "no" } });
    const { error } = await run(resume(0));
    expect(error).toMatchObject({ code });
  });

  it("malformed JSON on the replay connection is raised, not retried", async () => {
    net.route("GET", replayUrl, { chunks: ["data: {oops\n\n"] });
    const { error } = await run(resume(0));
    expect(error).toMatchObject({ code: "SSE_FRAME_MALFORMED_SAFETY_CONFLICT" });
    expect(net.requestsTo(replayUrl)).toHaveLength(1);
  });

  it("an abort during the backoff ends with the abort error", async () => {
    const controller = new AbortController();
    const adapter = createRunAdapter({
      random: () => 0.5,
      sleep: (_ms, signal) =>
        new Promise((_resolve, reject) => {
          signal?.addEventListener("abort", () =>
            reject(new DOMException("Aborted", "AbortError")),
          );
          controller.abort();
        }),
    });
    scriptReplays([]);
    const { events, error } = await run(
      adapter.events({
        payload,
        idempotencyKey: KEY,
        reference: durableReference(0),
        auth,
        signal: controller.signal,
      }),
    );
    expect(events.map(summary)).toEqual(["accepted", "reconnecting:1"]);
    expect(error).toMatchObject({ name: "AbortError", message: "Aborted" });
  });

  it("an abort while reading ends with the abort error and no reconnection", async () => {
    const controller = new AbortController();
    net.route("GET", replayUrl, { chunks: [sse(tokenFrame(1)), sse(tokenFrame(2))] });
    const events = resumeWithSignal(controller.signal);
    expect((await events.next()).value).toMatchObject({ type: "accepted" });
    expect((await events.next()).value).toMatchObject({ type: "activity" });
    controller.abort();
    const rest = await run(events);
    expect(rest.events).toEqual([]);
    expect(rest.error).toMatchObject({ name: "AbortError" });
    expect(net.requestsTo(replayUrl)).toHaveLength(1);
  });
});

function resumeWithSignal(signal: AbortSignal) {
  return adapterWithRecordedSleeps().adapter.events({
    payload,
    idempotencyKey: KEY,
    reference: durableReference(0),
    auth,
    signal,
  });
}

describe("backoff", () => {
  it.each([
    [1, 0, 188],
    [1, 0.999999, 312],
    [2, 0.5, 500],
    [3, 0.5, 1000],
    [4, 0.5, 2000],
    [6, 0.5, 4000],
  ])("attempt %i with factor source %f waits %i ms", (attempt, random, expected) => {
    expect(reconnectDelayMs(attempt, () => random)).toBe(expected);
  });
});

describe("other operations", () => {
  it.each([
    [0, "1"],
    [1000, "500"],
    [2.7, "2"],
    [undefined, "100"],
  ])("GET /runs with limit %s asks for %s", async (limit, asked) => {
    net.route("GET", /\/runs\?limit=/, { json: { runs: [{ id: "r" }] } });
    const runs = limit === undefined ? await listRuns() : await listRuns(limit);
    expect(runs).toEqual([{ id: "r" }]);
    expect(new URL(net.requests[0]?.url ?? "").searchParams.get("limit")).toBe(asked);
  });

  it("GET /runs without a runs member gives an empty list; a failure is classified", async () => {
    net.route("GET", /\/runs\?limit=/, { json: {} }, { times: 1 });
    expect(await listRuns()).toEqual([]);
    net.route("GET", /\/runs\?limit=/, { status: 502 });
    await expect(listRuns()).rejects.toMatchObject({
      message: "RUNS_LIST_FAILED",
      code: "HTTP_502",
    });
  });

  it("the plain streamed turn yields the body's records unchecked", async () => {
    net.route("POST", "/chat", {
      headers: durableHeaders(),
      chunks: [sse({ type: "token", delta: "a" }), sse({ anything: true })],
    });
    const records = [];
    for await (const record of streamChat("report", { threadId: "t-1" })) records.push(record);
    expect(records).toEqual([{ type: "token", delta: "a" }, { anything: true }]);
    const [post] = net.requestsTo("/chat");
    const body = JSON.parse(post?.body ?? "");
    expect(body).toMatchObject({
      message: "report",
      model: "sonnet",
      threadId: "t-1",
      anonymous: false,
    });
    expect(body.idempotencyKey).toMatch(/^[0-9a-f-]{36}$/);
    expect(post?.headers.get("Idempotency-Key")).toBe(body.idempotencyKey);
    expect(net.requestsTo(replayUrl)).toHaveLength(0);
  });
});

// ---------------------------------------------------------------------------
// Randomized fault schedules

type Fault = "http" | "fetch-error" | "close" | "reset" | "stream-error";
const FAULTS: readonly Fault[] = ["http", "fetch-error", "close", "reset", "stream-error"];
const RETRYABLE_STATUSES = [408, 429, 500, 502, 503, 504];

/** The run's committed log: acceptance, running, activity, done, succeeded. */
function serverLog(random: () => number, minimumActivity = 3): Frame[] {
  const log: Frame[] = [acceptedFrame(1), stateFrame(2, "queued", "running", "execution_started")];
  const activity = minimumActivity + Math.floor(random() * 12);
  for (let i = 0; i < activity; i += 1) {
    const seq = log.length + 1;
    const pick = random();
    if (pick < 0.55) log.push(tokenFrame(seq, `é${seq}🌍`));
    else if (pick < 0.7)
      log.push(
        sequenced(seq, "chat.tool_use_start", {
          type: "tool_use_start",
          callId: `c${seq}`,
          name: "search",
          input: { q: seq },
        }),
      );
    else if (pick < 0.8)
      log.push(
        sequenced(seq, "chat.step_usage", {
          type: "step_usage",
          step: seq,
          usage: { input: 1, output: 1 },
          cumulative: { input: seq, output: seq },
        }),
      );
    else if (pick < 0.9)
      log.push(
        sequenced(seq, "chat.session", { type: "session", threadId: THREAD, model: "sonnet" }),
      );
    else log.push(stateFrame(seq, "running", "running", "user_resumed"));
  }
  log.push(doneFrame(log.length + 1));
  log.push(stateFrame(log.length + 1, "running", "succeeded", "execution_completed"));
  return log.map((frame) =>
    random() < 0.5
      ? frame
      : sequenced(frame.seq as number, frame.type as string, frame.data as Frame, true),
  );
}

/** What the consumer should see for each committed frame (sessions advance silently). */
function expectedApplied(log: Frame[]): string[] {
  return log.flatMap((frame) => {
    const type = frame.type as string;
    const seq = frame.seq as number;
    if (type === "chat.session") return [];
    if (type.startsWith("run.")) {
      const state = type === "run.accepted" ? "queued" : ((frame.data as Frame).state as string);
      return [`run-state:${state}@${seq}`];
    }
    return [`activity:${type.slice(5)}@${seq}`];
  });
}

/** Cuts text into random chunks at byte level, so characters and separators straddle chunks. */
function randomChunks(text: string, random: () => number): Uint8Array[] {
  const bytes = new TextEncoder().encode(text);
  const chunks: Uint8Array[] = [];
  let start = 0;
  while (start < bytes.length) {
    const size = 1 + Math.floor(random() * 60);
    chunks.push(bytes.slice(start, start + size));
    start += size;
  }
  return chunks;
}

function bodyOf(chunks: Uint8Array[], ending: Error | undefined): ReadableStream<Uint8Array> {
  let index = 0;
  return new ReadableStream<Uint8Array>({
    pull(controller) {
      const chunk = chunks[index++];
      if (chunk !== undefined) controller.enqueue(chunk);
      else if (ending) controller.error(ending);
      else controller.close();
    },
  });
}

interface Schedule {
  faults: Fault[];
  log: Frame[];
  /** Faulty connections deliver at least one new frame (a proxy closing streams). */
  forceProgress?: boolean;
  /** Faulty connections deliver nothing new (a stalled stream). */
  stall?: boolean;
  /** Filled by the server: whether each connection delivered a frame past the client's cursor. */
  progress: boolean[];
}

/**
 * A scripted server for one schedule. Each replay connection starts at or
 * before the requested cursor (re-sending frames the client already has),
 * duplicates frames, inserts heartbeats at the client's cursor, and ends by
 * the schedule's next fault or, when faults are used up, with the whole log.
 */
function scheduledServer(schedule: Schedule, random: () => number) {
  let connection = 0;
  net.route("POST", "/chat", {
    headers: durableHeaders(),
    chunks: [
      sse({ type: "session", threadId: THREAD, model: "sonnet" }),
      sse({ type: "token", delta: "discarded" }),
    ],
  });
  net.route("GET", replayUrl, (request) => {
    const fault = schedule.faults[connection++];
    const after = afterSeqOf(request);
    if (fault === "http" || fault === "fetch-error") schedule.progress.push(false);
    if (fault === "http") {
      const status = RETRYABLE_STATUSES[Math.floor(random() * RETRYABLE_STATUSES.length)] as number;
      return { status, json: { error: "try later" } };
    }
    if (fault === "fetch-error") return new TypeError("fetch failed");
    const remaining = schedule.log.filter((frame) => (frame.seq as number) > after);
    const resendFrom = Math.max(1, after + 1 - Math.floor(random() * 4));
    const resent = schedule.log.filter((frame) => {
      const seq = frame.seq as number;
      return seq >= resendFrom && seq <= after;
    });
    // A faulty connection never reaches the terminal frame, so every fault costs a reconnection.
    let delivered =
      fault === undefined ? remaining.length : Math.floor(random() * remaining.length);
    if (fault !== undefined && schedule.stall) delivered = 0;
    if (fault !== undefined && schedule.forceProgress && remaining.length > 1) {
      delivered = 1 + Math.floor(random() * Math.min(3, remaining.length - 1));
    }
    schedule.progress.push(delivered > 0);
    let text = "";
    let clientCursor = after;
    const send = (record: unknown) => {
      text += sse(record);
      if (random() < 0.15) text += ": keep-alive\n\n";
    };
    if (random() < 0.3) send(heartbeat(clientCursor));
    for (const frame of resent) send(frame);
    for (const frame of remaining.slice(0, delivered)) {
      send(frame);
      clientCursor = frame.seq as number;
      if (random() < 0.2) send(frame);
      if (random() < 0.2) send(heartbeat(clientCursor));
    }
    let ending: Error | undefined;
    if (fault === "stream-error") {
      send(
        streamError(
          clientCursor,
          random() < 0.5 ? "provider_overloaded" : "UPSTREAM_TIMEOUT",
          true,
        ),
      );
      if (remaining[delivered]) send(remaining[delivered]);
    } else if (fault === "reset") {
      const next = remaining[delivered];
      if (next) text += sse(next).slice(0, 1 + Math.floor(random() * 20));
      ending = new TypeError("network connection was lost");
    }
    return new Response(bodyOf(randomChunks(text, random), ending));
  });
}

describe("fault schedules", () => {
  const SCHEDULES = 400;

  /**
   * What the budget allows for a schedule, from what each connection
   * delivered: a connection that made progress gives the budget back; four
   * reconnections in a row without progress are the most a turn gets.
   */
  function expectedBudget(schedule: Schedule): { reconnects: number[]; exhausted: boolean } {
    const reconnects: number[] = [];
    let attempts = 0;
    for (let index = 0; index < schedule.faults.length; index += 1) {
      if (schedule.progress[index]) attempts = 0;
      if (attempts >= 4) return { reconnects, exhausted: true };
      attempts += 1;
      reconnects.push(attempts);
    }
    return { reconnects, exhausted: false };
  }

  function randomSchedule(random: () => number): Schedule {
    const family = random();
    const pickFaults = (count: number, from: readonly Fault[]) =>
      Array.from({ length: count }, () => from[Math.floor(random() * from.length)] as Fault);
    if (family < 0.15) {
      // A long run behind a proxy that closes every stream after some progress.
      return {
        faults: pickFaults(6 + Math.floor(random() * 8), ["close", "reset", "stream-error"]),
        log: serverLog(random, 40),
        forceProgress: true,
        progress: [],
      };
    }
    if (family < 0.3) {
      // A stalled run: every connection ends without a new frame.
      return {
        faults: pickFaults(5 + Math.floor(random() * 3), FAULTS),
        log: serverLog(random),
        stall: true,
        progress: [],
      };
    }
    const faultCount = random() < 0.1 ? 5 + Math.floor(random() * 3) : Math.floor(random() * 5);
    return { faults: pickFaults(faultCount, FAULTS), log: serverLog(random), progress: [] };
  }

  it(`${SCHEDULES} seeded schedules apply the server's log exactly once, in order, with one submission`, async () => {
    const random = seededRandom(20250115);
    let completed = 0;
    let exhausted = 0;
    let longCompleted = 0;
    let stalledExhausted = 0;
    for (let index = 0; index < SCHEDULES; index += 1) {
      net.restore();
      net = new FakeFetch().install();
      const schedule = randomSchedule(random);
      const { faults } = schedule;
      scheduledServer(schedule, random);
      const { adapter, sleeps } = adapterWithRecordedSleeps(random);
      const label = `schedule ${index}: ${faults.join(",") || "no faults"}`;

      const { events, error } = await run(adapter.events({ payload, idempotencyKey: KEY, auth }));

      expect(error, label).toBeUndefined();
      expect(net.requestsTo("/chat", "POST"), label).toHaveLength(1);
      expect(events[0], label).toMatchObject({ type: "accepted", reference: durableReference(0) });
      for (const event of events) {
        expect(event.auth, label).toEqual({
          generation: auth.generation,
          sessionIdentity: auth.sessionIdentity,
        });
      }
      const applied = events
        .filter((e) => e.type === "activity" || e.type === "run-state")
        .map(summary);
      const expected = expectedApplied(schedule.log);
      const reconnects = events
        .filter((e) => e.type === "reconnecting")
        .map((e) => (e as { attempt: number }).attempt);
      const cursors = events.map((e) => e.reference?.cursor ?? 0);
      expect(cursors, label).toEqual([...cursors].sort((a, b) => a - b));
      const afterSeqs = net.requestsTo(replayUrl).map(afterSeqOf);
      expect(afterSeqs, label).toEqual([...afterSeqs].sort((a, b) => a - b));
      expect(sleeps, label).toHaveLength(reconnects.length);
      sleeps.forEach((ms, k) => {
        const base = Math.min(4000, 250 * 2 ** ((reconnects[k] as number) - 1));
        expect(ms, label).toBeGreaterThanOrEqual(Math.round(base * 0.75));
        expect(ms, label).toBeLessThanOrEqual(Math.round(base * 1.25));
      });

      const budget = expectedBudget(schedule);
      expect(reconnects, label).toEqual(budget.reconnects);
      if (!budget.exhausted) {
        completed += 1;
        if (schedule.forceProgress) longCompleted += 1;
        expect(schedule.stall, label).not.toBe(true);
        expect(applied, label).toEqual(expected);
        expect(events.at(-1), label).toMatchObject({ type: "run-state", state: "succeeded" });
        expect(afterSeqs, label).toHaveLength(faults.length + 1);
      } else {
        exhausted += 1;
        if (schedule.stall) stalledExhausted += 1;
        expect(schedule.forceProgress, label).not.toBe(true);
        expect(applied, label).toEqual(expected.slice(0, applied.length));
        expect(reconnects.slice(-4), label).toEqual([1, 2, 3, 4]);
        expect(events.at(-1), label).toMatchObject({ type: "provider-error" });
        expect(afterSeqs, label).toHaveLength(reconnects.length + 1);
      }
    }
    expect(completed + exhausted).toBe(SCHEDULES);
    // Every family was exercised: long runs with many closes succeed, stalls fail.
    expect(longCompleted).toBeGreaterThan(30);
    expect(stalledExhausted).toBeGreaterThan(30);
  }, 120_000);
});
