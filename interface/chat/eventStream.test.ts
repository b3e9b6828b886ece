import { afterEach, describe, expect, it, vi } from "vitest";
import { activateAuth, beginSelection, createActiveAuth } from "../core/activeAuth";
import { authFetch, deactivateAuth, resetApiClientForTests } from "../core/apiClient";
import {
  FRAME_REFUSALS,
  isValidTimestamp,
  parseCanonicalFrame,
  readEventStream,
} from "./eventStream";

const encoder = new TextEncoder();

/** A streamed response that hands out the given chunks and records reads and cancellation. */
function chunkedResponse(chunks: readonly (string | Uint8Array)[], failAfter?: Error) {
  const log = { reads: 0, cancelled: false };
  let index = 0;
  const body = new ReadableStream<Uint8Array>(
    {
      pull(controller) {
        log.reads += 1;
        const chunk = chunks[index++];
        if (chunk === undefined) {
          if (failAfter) controller.error(failAfter);
          else controller.close();
          return;
        }
        controller.enqueue(typeof chunk === "string" ? encoder.encode(chunk) : chunk);
      },
      cancel() {
        log.cancelled = true;
      },
    },
    { highWaterMark: 0 },
  );
  return { response: new Response(body), log };
}

async function collect(iterable: AsyncIterable<unknown>): Promise<unknown[]> {
  const values: unknown[] = [];
  for await (const value of iterable) values.push(value);
  return values;
}

async function collectUntilError(
  iterable: AsyncIterable<unknown>,
): Promise<{ values: unknown[]; error: unknown }> {
  const values: unknown[] = [];
  try {
    for await (const value of iterable) values.push(value);
  } catch (error) {
    return { values, error };
  }
  return { values, error: undefined };
}

afterEach(() => {
  resetApiClientForTests();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("readEventStream framing", () => {
  it.each([
    [
      "comment-only event yields nothing and the stream goes on",
      ': keep-alive\n\ndata: {"a":1}\n\n',
      [{ a: 1 }],
    ],
    ["no blank after data:", 'data:{"a":1}\n\n', [{ a: 1 }]],
    ["one blank after data:", 'data: {"a":1}\n\n', [{ a: 1 }]],
    ["several blanks and a tab after data:", 'data: \t   {"a":1}\n\n', [{ a: 1 }]],
    ["indented data line", '   data: {"a":1}   \n\n', [{ a: 1 }]],
    ["two data lines are joined by a line feed", "data: [1,\ndata: 2]\n\n", [[1, 2]]],
    ["an empty second data line still joins", 'data: "x"\ndata: \n\n', ["x"]],
    ["JSON split across data lines", 'data: {"a":\ndata: [1,\ndata: 2]}\n\n', [{ a: [1, 2] }]],
    [
      "event, id and retry lines are ignored",
      'event: token\nid: 7\nretry: 100\ndata: {"type":"token"}\n\n',
      [{ type: "token" }],
    ],
    [
      "final event without separator is delivered",
      'data: 1\n\ndata: {"last":true}',
      [1, { last: true }],
    ],
    ["empty body yields nothing", "", []],
    ["blank events yield nothing", "\n\n\n\n", []],
    ["data: with nothing after it yields nothing", "data:\n\ndata: 2\n\n", [2]],
    ["a single CR LF event is read when the body ends", 'data: {"a":1}\r\n\r\n', [{ a: 1 }]],
    ["any JSON value is passed through unchecked", "data: [1,2]\n\ndata: null\n\n", [[1, 2], null]],
  ])("%s", async (_name, body, expected) => {
    expect(await collect(readEventStream(chunkedResponse([body]).response))).toEqual(expected);
  });

  it("CR LF line ends do not split events before the body ends", async () => {
    // Both records land in one event whose data is "1\n2": not one JSON value.
    const { values, error } = await collectUntilError(
      readEventStream(chunkedResponse(["data: 1\r\n\r\ndata: 2\r\n\r\n"]).response),
    );
    expect(values).toEqual([]);
    expect(error).toMatchObject({ message: "Malformed SSE JSON" });
  });

  const body = 'data: {"t":"héllo 🌍"}\n\n: ping\n\ndata: 2\ndata: \n\nid: 3\ndata: [3]';
  const expected = [{ t: "héllo 🌍" }, 2, [3]];
  const bytes = encoder.encode(body);

  it("gives the same records for a split at every byte position", async () => {
    for (let cut = 0; cut <= bytes.length; cut += 1) {
      const { response } = chunkedResponse([bytes.slice(0, cut), bytes.slice(cut)]);
      expect(await collect(readEventStream(response)), `cut at ${cut}`).toEqual(expected);
    }
  });

  it("gives the same records for every pair of split positions", async () => {
    for (let first = 0; first <= bytes.length; first += 1) {
      for (let second = first; second <= bytes.length; second += 3) {
        const { response } = chunkedResponse([
          bytes.slice(0, first),
          bytes.slice(first, second),
          bytes.slice(second),
        ]);
        expect(await collect(readEventStream(response)), `cuts ${first},${second}`).toEqual(
          expected,
        );
      }
    }
  });

  it("gives the same records when every byte arrives alone", async () => {
    const chunks = Array.from(bytes, (byte) => Uint8Array.of(byte));
    expect(await collect(readEventStream(chunkedResponse(chunks).response))).toEqual(expected);
  });

  it.each([
    ["after a chunk that ends in ASCII", ['data: "a', '\uFEFF"\n\n'], ["a\uFEFF"]],
    ["after a chunk that ends in a multi-byte character", ['data: "é', '\uFEFF"\n\n'], ["é\uFEFF"]],
    [
      "after a character split between chunks",
      [encoder.encode('data: "é').slice(0, -1), encoder.encode('é\uFEFF"\n\n').slice(1)],
      ["é\uFEFF"],
    ],
  ])(
    "a byte-order mark that begins a later chunk is kept as text (%s)",
    async (_name, chunks, expected) => {
      expect(await collect(readEventStream(chunkedResponse(chunks).response))).toEqual(expected);
    },
  );

  it("reads one long event split into many chunks", async () => {
    const content = "é".repeat(300_000);
    const bytes = encoder.encode(`: first\n\ndata: ${JSON.stringify({ content })}\n\ndata: 2\n\n`);
    const chunks: Uint8Array[] = [];
    for (let at = 0; at < bytes.length; at += 1023) chunks.push(bytes.slice(at, at + 1023));
    expect(await collect(readEventStream(chunkedResponse(chunks).response))).toEqual([
      { content },
      2,
    ]);
  });

  it("reads a chunk only when the consumer asks and no record is ready", async () => {
    const { response, log } = chunkedResponse([
      "data: 1\n\ndata: 2\n\n",
      "data: 3\n\n",
      "data: 4\n\n",
    ]);
    const stream = readEventStream(response);
    expect(log.reads).toBe(0);
    expect((await stream.next()).value).toBe(1);
    expect((await stream.next()).value).toBe(2);
    const readsAfterFirstChunk = log.reads;
    expect((await stream.next()).value).toBe(3);
    expect(log.reads).toBe(readsAfterFirstChunk + 1);
    await stream.return(undefined);
  });
  it("answers calls made without waiting in the order they were made", async () => {
    const { response, log } = chunkedResponse(["data: 1\n\n", "data: 2\n\n", "data: 3\n\n"]);
    const stream = readEventStream(response);
    const answers = await Promise.all([
      stream.next(),
      stream.next(),
      stream.return(undefined),
      stream.next(),
    ]);
    expect(answers).toEqual([
      { value: 1, done: false },
      { value: 2, done: false },
      { value: undefined, done: true },
      { value: undefined, done: true },
    ]);
    expect(log.cancelled).toBe(true);
  });
});

describe("readEventStream failures", () => {
  it("refuses a response without a body before reading", async () => {
    const { error } = await collectUntilError(readEventStream(new Response(null)));
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe("No response body");
  });

  it("yields the records before malformed JSON, then ends with the safety code", async () => {
    const { response, log } = chunkedResponse([
      "data: 1\n\ndata: 2\n\ndata: {nope}\n\ndata: 4\n\n",
    ]);
    const { values, error } = await collectUntilError(readEventStream(response));
    expect(values).toEqual([1, 2]);
    expect(error).toMatchObject({
      name: "ApiClientError",
      message: "Malformed SSE JSON",
      code: "SSE_FRAME_MALFORMED_SAFETY_CONFLICT",
    });
    expect((error as { status?: number }).status).toBeUndefined();
    expect(log.cancelled).toBe(true);
  });

  it("ends with an AbortError when the signal is set before the next chunk", async () => {
    const controller = new AbortController();
    const { response, log } = chunkedResponse(["data: 1\n\n", "data: 2\n\n"]);
    const stream = readEventStream(response, controller.signal);
    expect((await stream.next()).value).toBe(1);
    controller.abort();
    await expect(stream.next()).rejects.toMatchObject({ name: "AbortError", message: "Aborted" });
    expect(log.cancelled).toBe(true);
  });

  it("passes the transport's error on unchanged and cancels the reader", async () => {
    const failure = new TypeError("network down");
    const { response, log } = chunkedResponse(["data: 1\n\n"], failure);
    // An errored stream never calls its source's cancel, so watch the reader instead.
    const cancel = vi.spyOn(ReadableStreamDefaultReader.prototype, "cancel");
    const { values, error } = await collectUntilError(readEventStream(response));
    expect(values).toEqual([1]);
    expect(error).toBe(failure);
    expect(cancel).toHaveBeenCalledTimes(1);
    expect(log.reads).toBe(2);
  });

  it("cancels the reader when the consumer stops early", async () => {
    const { response, log } = chunkedResponse(["data: 1\n\n", "data: 2\n\n"]);
    for await (const _value of readEventStream(response)) break;
    expect(log.cancelled).toBe(true);
  });

  it("refuses chunks once the issuing authentication is no longer active", async () => {
    const { response: upstream } = chunkedResponse(["data: 1\n\n", "data: 2\n\n"]);
    vi.stubGlobal("fetch", async () => upstream);
    const record = createActiveAuth({
      source: "pat",
      principalId: "user-1",
      apiOrigin: "http://127.0.0.1:3847",
      sessionIdentity: "credential:abc",
      bearer: "token",
    });
    activateAuth(record, beginSelection());
    const response = await authFetch("http://127.0.0.1:3847/runs/r/events?after_seq=0", {
      headers: { Authorization: "Bearer token" },
    });
    const stream = readEventStream(response);
    expect((await stream.next()).value).toBe(1);
    deactivateAuth();
    await expect(stream.next()).rejects.toMatchObject({
      code: "AUTH_GENERATION_SAFETY_CONFLICT",
      message: "Response belongs to an inactive authentication session",
    });
  });
});

// ---------------------------------------------------------------------------

const run = { runId: "run-1", threadId: "thread-1" };
const usage = { input: 10, output: 20 };

function sequenced(type: string, data: unknown, extra: Record<string, unknown> = {}) {
  return { type, ...run, seq: 1, data, ...extra };
}

function fullForm(overrides: Record<string, unknown> = {}) {
  return {
    type: "chat.token",
    ...run,
    seq: 3,
    schemaVersion: 1,
    idempotencyKey: null,
    data: { type: "token", delta: "hi" },
    createdAt: "2024-02-29T12:00:00Z",
    ...overrides,
  };
}

const stateChanged = (data: Record<string, unknown>) =>
  sequenced("run.state_changed", {
    from: "queued",
    state: "running",
    stateCategory: "running",
    reasonCode: "execution_started",
    ...data,
  });

const accepted = (data: Record<string, unknown> = {}) =>
  sequenced("run.accepted", {
    ...run,
    messageSeq: 0,
    turnOrder: 2,
    state: "queued",
    stateCategory: "queued",
    reasonCode: "accepted",
    ...data,
  });

describe("parseCanonicalFrame accepts", () => {
  it.each([
    [
      "heartbeat",
      { type: "heartbeat", ...run, afterSeq: 0 },
      { kind: "heartbeat", ...run, afterSeq: 0 },
    ],
    [
      "stream error with null request id",
      {
        type: "stream_error",
        code: "x",
        message: "m",
        retryable: true,
        ...run,
        afterSeq: 2,
        requestId: null,
      },
      { kind: "stream-error", ...run, afterSeq: 2, code: "x", message: "m", retryable: true },
    ],
    [
      "stream error with request id",
      {
        type: "stream_error",
        code: "x",
        message: "m",
        retryable: false,
        ...run,
        afterSeq: 2,
        requestId: "req",
      },
      {
        kind: "stream-error",
        ...run,
        afterSeq: 2,
        code: "x",
        message: "m",
        retryable: false,
        requestId: "req",
      },
    ],
    [
      "run accepted",
      accepted(),
      { kind: "run-state", ...run, seq: 1, state: "queued", reasonCode: "accepted" },
    ],
    [
      "state change to waiting_for_device with category waiting",
      stateChanged({
        state: "waiting_for_device",
        stateCategory: "waiting",
        reasonCode: "waiting_for_device",
        controlRequestId: null,
      }),
      {
        kind: "run-state",
        ...run,
        seq: 1,
        state: "waiting_for_device",
        reasonCode: "waiting_for_device",
      },
    ],
    [
      "state change to paused",
      stateChanged({
        state: "paused",
        stateCategory: "paused",
        reasonCode: "user_paused",
        controlRequestId: "c1",
      }),
      { kind: "run-state", ...run, seq: 1, state: "paused", reasonCode: "user_paused" },
    ],
    [
      "full form with lowercase t, one-digit fraction and +05:30 on 29 February 2024",
      fullForm({ createdAt: "2024-02-29t10:11:12.5+05:30" }),
      { kind: "chat", ...run, seq: 3, event: { type: "token", delta: "hi" } },
    ],
    [
      "tool start with null input",
      sequenced("chat.tool_use_start", {
        type: "tool_use_start",
        callId: "c",
        name: "n",
        input: null,
      }),
      {
        kind: "chat",
        ...run,
        seq: 1,
        event: { type: "tool_use_start", callId: "c", name: "n", input: null },
      },
    ],
    [
      "done with extra fields",
      sequenced("chat.done", {
        type: "done",
        ...run,
        model: "m",
        usage: { ...usage, costUsd: null },
        turn: { user: 1, assistant: 2 },
        extra: 1,
      }),
      {
        kind: "chat",
        ...run,
        seq: 1,
        event: {
          type: "done",
          ...run,
          model: "m",
          usage: { ...usage, costUsd: null },
          turn: { user: 1, assistant: 2 },
          extra: 1,
        },
      },
    ],
  ])("%s", (_name, frame, expected) => {
    expect(parseCanonicalFrame(frame)).toEqual({ ok: true, frame: expected });
  });

  it.each([
    ["session", { type: "session", threadId: "t", model: "m" }],
    [
      "tool_use_end",
      { type: "tool_use_end", callId: "c", resultPreview: "r", durationMs: 5, resultBytes: 9 },
    ],
    ["step_usage", { type: "step_usage", step: 1, usage, cumulative: { ...usage, cacheRead: 3 } }],
    ["quota_notice", { type: "quota_notice", level: "warning", message: "m", degraded: false }],
    ["error", { type: "error", message: "boom" }],
  ])("chat.%s", (type, data) => {
    const result = parseCanonicalFrame(sequenced(`chat.${type}`, data));
    expect(result).toEqual({ ok: true, frame: { kind: "chat", ...run, seq: 1, event: data } });
  });
});

describe("parseCanonicalFrame refuses", () => {
  it.each([
    ["null", null, FRAME_REFUSALS.malformed],
    ["an array", [], FRAME_REFUSALS.malformed],
    ["a number type", { type: 3 }, FRAME_REFUSALS.malformed],
    [
      "heartbeat with an extra key",
      { type: "heartbeat", ...run, afterSeq: 0, x: 1 },
      FRAME_REFUSALS.heartbeat,
    ],
    [
      "heartbeat with afterSeq -1",
      { type: "heartbeat", ...run, afterSeq: -1 },
      FRAME_REFUSALS.heartbeat,
    ],
    [
      "heartbeat with afterSeq 1.5",
      { type: "heartbeat", ...run, afterSeq: 1.5 },
      FRAME_REFUSALS.heartbeat,
    ],
    [
      "heartbeat without threadId",
      { type: "heartbeat", runId: "r", afterSeq: 0 },
      FRAME_REFUSALS.heartbeat,
    ],
    [
      "stream error with a numeric request id",
      {
        type: "stream_error",
        code: "x",
        message: "m",
        retryable: true,
        ...run,
        afterSeq: 0,
        requestId: 5,
      },
      FRAME_REFUSALS.streamError,
    ],
    [
      "stream error with a string retryable",
      { type: "stream_error", code: "x", message: "m", retryable: "yes", ...run, afterSeq: 0 },
      FRAME_REFUSALS.streamError,
    ],
    [
      "unknown type",
      { type: "chat.thinking", ...run, seq: 1, data: {} },
      FRAME_REFUSALS.unrecognized,
    ],
    [
      "seq 0",
      sequenced("chat.token", { type: "token", delta: "" }, { seq: 0 }),
      FRAME_REFUSALS.sequenced,
    ],
    [
      "seq beyond safe integers",
      sequenced("chat.token", { type: "token", delta: "" }, { seq: 2 ** 53 }),
      FRAME_REFUSALS.sequenced,
    ],
    [
      "empty runId",
      sequenced("chat.token", { type: "token", delta: "" }, { runId: "" }),
      FRAME_REFUSALS.sequenced,
    ],
    ["data as an array", sequenced("chat.token", []), FRAME_REFUSALS.sequenced],
    ["data null", sequenced("chat.token", null), FRAME_REFUSALS.sequenced],
    [
      "short form with an extra key",
      sequenced("chat.token", { type: "token", delta: "" }, { createdAt: "2024-01-01T00:00:00Z" }),
      FRAME_REFUSALS.sequenced,
    ],
    ["full form with schemaVersion 2", fullForm({ schemaVersion: 2 }), FRAME_REFUSALS.sequenced],
    [
      "full form with numeric idempotency key",
      fullForm({ idempotencyKey: 4 }),
      FRAME_REFUSALS.sequenced,
    ],
    [
      "full form on 29 February 2023",
      fullForm({ createdAt: "2023-02-29T00:00:00Z" }),
      FRAME_REFUSALS.sequenced,
    ],
    [
      "full form with second 60",
      fullForm({ createdAt: "2024-06-30T23:59:60Z" }),
      FRAME_REFUSALS.sequenced,
    ],
    ["accepted naming another run", accepted({ runId: "run-2" }), FRAME_REFUSALS.acceptance],
    ["accepted in state running", accepted({ state: "running" }), FRAME_REFUSALS.acceptance],
    ["accepted with an extra key", accepted({ note: "x" }), FRAME_REFUSALS.acceptance],
    [
      "waiting state with its own category",
      stateChanged({ state: "waiting_for_device", stateCategory: "waiting_for_device" }),
      FRAME_REFUSALS.runState,
    ],
    [
      "paused with category waiting",
      stateChanged({ state: "paused", stateCategory: "waiting" }),
      FRAME_REFUSALS.runState,
    ],
    ["unknown reason code", stateChanged({ reasonCode: "because" }), FRAME_REFUSALS.runState],
    ["unknown from state", stateChanged({ from: "sleeping" }), FRAME_REFUSALS.runState],
    ["numeric controlRequestId", stateChanged({ controlRequestId: 1 }), FRAME_REFUSALS.runState],
    [
      "token frame carrying a session",
      sequenced("chat.token", { type: "session", threadId: "t", model: "m" }),
      FRAME_REFUSALS.payload,
    ],
    [
      "tool start without input",
      sequenced("chat.tool_use_start", { type: "tool_use_start", callId: "c", name: "n" }),
      FRAME_REFUSALS.payload,
    ],
    [
      "tool end with a string duration",
      sequenced("chat.tool_use_end", {
        type: "tool_use_end",
        callId: "c",
        resultPreview: "",
        durationMs: "5",
        resultBytes: 1,
      }),
      FRAME_REFUSALS.payload,
    ],
    [
      "step usage with fractional step",
      sequenced("chat.step_usage", { type: "step_usage", step: 1.5, usage, cumulative: usage }),
      FRAME_REFUSALS.payload,
    ],
    [
      "usage with a string cost",
      sequenced("chat.step_usage", {
        type: "step_usage",
        step: 1,
        usage: { ...usage, costUsd: "1" },
        cumulative: usage,
      }),
      FRAME_REFUSALS.payload,
    ],
    [
      "quota notice with level error",
      sequenced("chat.quota_notice", {
        type: "quota_notice",
        level: "error",
        message: "m",
        degraded: true,
      }),
      FRAME_REFUSALS.payload,
    ],
    [
      "done without turn",
      sequenced("chat.done", { type: "done", ...run, model: "m", usage }),
      FRAME_REFUSALS.payload,
    ],
    [
      "done with a fractional turn",
      sequenced("chat.done", {
        type: "done",
        ...run,
        model: "m",
        usage,
        turn: { user: 1, assistant: 0.5 },
      }),
      FRAME_REFUSALS.payload,
    ],
  ])("%s", (_name, frame, message) => {
    expect(parseCanonicalFrame(frame)).toEqual({ ok: false, message });
  });
});

describe("timestamps", () => {
  it.each([
    ["2024-02-29T00:00:00Z", true],
    ["2000-02-29T00:00:00Z", true],
    ["1900-02-29T00:00:00Z", false],
    ["2023-02-28T23:59:59.123456z", true],
    ["2023-04-31T00:00:00Z", false],
    ["2023-12-31T00:00:00-23:59", true],
    ["2023-12-31T00:00:00+24:00", false],
    ["2023-12-31T00:00:00+05:60", false],
    ["2023-13-01T00:00:00Z", false],
    ["2023-00-01T00:00:00Z", false],
    ["2023-01-00T00:00:00Z", false],
    ["2023-01-01T24:00:00Z", false],
    ["2023-01-01T00:60:00Z", false],
    ["2023-01-01 00:00:00Z", false],
    ["2023-01-01T00:00:00", false],
    ["2023-01-01T00:00:00.Z", false],
    ["2023-01-01T00:00:00+0530", false],
    ["２023-01-01T00:00:00Z", false],
  ])("%s → %s", (text, valid) => {
    expect(isValidTimestamp(text)).toBe(valid);
  });
});
