import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { deactivateAuth, resetApiClientForTests } from "../core/apiClient";
import { useFakeClock } from "../testing/fakeClock";
import { chunkedBody, controlledBody, FakeFetch } from "../testing/fakeFetch";
import { activateTestSession } from "../testing/testSession";
import {
  buildIdForTool,
  buildIdFromPreview,
  deriveWork,
  formatElapsed,
  formatTokenCount,
  formatWorkCost,
  formatWorkUsage,
  type InterruptResult,
  interruptWork,
  loadWorkThread,
  pullRequestLabel,
  readWorkEvents,
  STALE_AFTER_MS,
  statusPill,
  streamWorkEvents,
  threadEntryContent,
  type WorkEventRecord,
  WorkThreadFollower,
} from "./workThreads";
import { scriptedWorkOperations } from "./workThreads.testing";

describe("build detection", () => {
  it.each([
    ["top-level build_id", '{"build_id":"b-1"}', "b-1"],
    ["check_id", '{"check_id":"c-1"}', "c-1"],
    ["build_id before check_id", '{"check_id":"c-1","build_id":"b-1"}', "b-1"],
    ["depth 2", '{"result":{"job":{"build_id":"b-2"}}}', "b-2"],
    ["depth 3", '{"a":{"b":{"c":{"build_id":"b-3"}}}}', "b-3"],
    ["inside an array", '{"builds":[{"build_id":"arr"}]}', "arr"],
    ["a top-level array", '[{"x":1},{"check_id":"c-arr"}]', "c-arr"],
    [
      "a shallower id wins over an earlier deeper one",
      '{"a":{"b":{"build_id":"deep"}},"build_id":"top"}',
      "top",
    ],
    [
      "a blank id is skipped in the JSON search",
      '{"build_id":"  ","inner":{"check_id":"c-9"}}',
      "c-9",
    ],
    [
      "depth 5 falls back to the text match",
      '{"a":{"b":{"c":{"d":{"e":{"build_id":"b-5"}}}}}}',
      "b-5",
    ],
    ["text that is not JSON", 'Started build: "build_id" : "b-txt" (queued)', "b-txt"],
    ["a non-string id falls back to the text", '{"build_id":42}', undefined],
    ["nothing", '{"ok":true}', undefined],
    ["plain text", "no build here", undefined],
    ["an empty id in JSON makes no build", '{"build_id":""}', undefined],
    ["an empty id in text makes no build", 'started "build_id": "" (queued', undefined],
    ["a blank id in text makes no build", 'started "build_id": "  " (queued', undefined],
  ])("%s", (_case, preview, expected) => {
    expect(buildIdFromPreview(preview)).toBe(expected);
  });

  it.each([
    ["spawn_worker", '{"build_id":"b"}', "b"],
    ["run_pre_merge_check", '{"check_id":"c"}', "c"],
    ["read_file", '{"build_id":"b"}', undefined],
    ["spawn_worker", "", undefined],
    ["spawn_worker", undefined, undefined],
  ])("tool %s with preview %j", (name, preview, expected) => {
    expect(buildIdForTool(name, preview)).toBe(expected);
  });
});

describe("formats", () => {
  it.each([
    [undefined, ""],
    [-1, ""],
    [0, "0s"],
    [59_999, "59s"],
    [61_000, "1m 1s"],
    [3_599_999, "59m 59s"],
    [3_600_000, "1h 0m"],
    [7_380_000, "2h 3m"],
  ])("elapsed %s → %j", (ms, text) => {
    expect(formatElapsed(ms)).toBe(text);
  });

  it.each([
    [0, "0"],
    [999, "999"],
    [1_000, "1.0k"],
    [1_500, "1.5k"],
    [12_345, "12k"],
    [999_000, "999k"],
    [2_500_000, "2.5M"],
  ])("tokens %s → %s", (count, text) => {
    expect(formatTokenCount(count)).toBe(text);
  });

  it.each([
    [0.0042, "$0.0042"],
    [0.01, "$0.01"],
    [1.234, "$1.23"],
  ])("cost %s → %s", (cost, text) => {
    expect(formatWorkCost(cost)).toBe(text);
  });

  it.each([
    [{ input: 1500, output: 200 }, "1.5k in · 200 out"],
    [{ input: 1500, output: 200, cacheRead: 0, cacheWrite: 0 }, "1.5k in · 200 out"],
    [{ input: 1500, output: 200, cacheRead: 12_345 }, "1.5k in · 200 out · 12k cached"],
    [{ input: 1, output: 2, cacheWrite: 5 }, "1 in · 2 out · 0 cached"],
  ])("usage %o → %s", (usage, text) => {
    expect(formatWorkUsage(usage)).toBe(text);
  });

  it.each([
    ["https://github.com/acme/app/pull/42", "acme/app#42"],
    ["https://github.com/acme/app/pull/42/", "acme/app#42"],
    ["https://github.com/acme/app/issues/42", "github.com/acme/app/issues/42"],
    [
      "https://gitlab.example.com/acme/app/-/merge_requests/7",
      "gitlab.example.com/acme/app/-/merge_requests/7",
    ],
    ["not a url", "not a url"],
  ])("pull request %s → %s", (url, label) => {
    expect(pullRequestLabel(url)).toBe(label);
  });

  it.each([
    ["plain text", "  hello\n\n  world ", "hello world"],
    ["a text member", { text: "from text", message: "no" }, "from text"],
    ["a message member", { message: "from message" }, "from message"],
    ["text content", { content: "from content" }, "from content"],
    ["list content", { content: ["a", { text: "b" }, { type: "image" }] }, 'a b {"type":"image"}'],
    ["another record", { kind: "x" }, '{"kind":"x"}'],
  ])("thread entry with %s", (_case, content, text) => {
    expect(threadEntryContent(content)).toBe(text);
  });

  it("cuts thread entries over 600 characters", () => {
    expect(threadEntryContent("x".repeat(600))).toBe("x".repeat(600));
    const cut = threadEntryContent("y".repeat(601));
    expect(cut).toHaveLength(600);
    expect(cut.endsWith("y…")).toBe(true);
  });
});

describe("work-event line reader", () => {
  const collect = async (stream: AsyncIterable<WorkEventRecord>) => {
    const records: WorkEventRecord[] = [];
    for await (const record of stream) records.push(record);
    return records;
  };

  it("reads data lines across chunk boundaries and skips what it cannot read", async () => {
    const body = chunkedBody([
      'data: {"type":"status","status":{"status":"run',
      'ning"}}\n: keep-alive\n\ndata: not json\ndata: [1,2]\ndata: {"no":"type"}\n',
      '  data: {"type":"trace","event":{"title":"t1"}}  \nevent: x\ndata:{"type":"trace"}\n',
      'data: {"type":"other"}',
    ]);
    const records = await collect(readWorkEvents(body, 1, () => {}));
    expect(records).toEqual([
      { type: "status", status: { status: "running" } },
      { type: "trace", event: { title: "t1" } },
      { type: "other" },
    ]);
  });

  it("stops after an end record and cancels the body", async () => {
    const body = controlledBody();
    body.push('data: {"type":"end"}\ndata: {"type":"trace","event":{"title":"late"}}\n');
    const records = await collect(readWorkEvents(body.stream, 1, () => {}));
    expect(records).toEqual([{ type: "end" }]);
    expect(() => body.push("more")).toThrow();
  });

  it("refuses records once the session generation changed", async () => {
    let current = 1;
    const body = controlledBody();
    const reader = readWorkEvents(body.stream, 1, (generation) => {
      if (generation !== current)
        throw new Error("Result belongs to an inactive authentication session");
    });
    body.push('data: {"type":"trace","event":{"title":"a"}}\n');
    expect((await reader.next()).value).toEqual({ type: "trace", event: { title: "a" } });
    current = 2;
    body.push('data: {"type":"trace","event":{"title":"b"}}\n');
    await expect(reader.next()).rejects.toThrow("inactive authentication session");
  });
});

describe("build operations over HTTP", () => {
  let net: FakeFetch;
  beforeEach(() => {
    resetApiClientForTests();
    net = new FakeFetch().install();
    activateTestSession({
      principalId: "u1",
      apiOrigin: "http://127.0.0.1:3847",
      sessionIdentity: "credential:x",
    });
  });
  afterEach(() => net.restore());

  it("streams the events of a percent-encoded build id with the bearer", async () => {
    net.route("GET", /\/builds\/a%2Fb\/events$/, {
      chunks: ['data: {"type":"status","status":{"status":"shipped"}}\n', 'data: {"type":"end"}\n'],
    });
    const records: WorkEventRecord[] = [];
    for await (const record of streamWorkEvents("a/b")) records.push(record);
    expect(records.map((record) => record.type)).toEqual(["status", "end"]);
    expect(net.requests[0]!.headers.get("Authorization")).toBe("Bearer tok");
  });

  it("turns a refused stream into an ApiClientError", async () => {
    net.route("GET", /events$/, { status: 502, text: "" });
    await expect(streamWorkEvents("b1").next()).rejects.toMatchObject({
      message: "WORK_EVENTS_FAILED",
      status: 502,
    });
  });

  it("fails at once without a session", async () => {
    deactivateAuth();
    await expect(streamWorkEvents("b1").next()).rejects.toThrow("Not authenticated");
    const result = await interruptWork("b1");
    expect("error" in result && result.error.kind).toBe("unauthorized");
    expect(net.requests).toHaveLength(0);
  });

  it.each([
    ["ok", { json: { ok: true, note: "stopping" } }, { ok: true, note: "stopping" }],
    ["ok not true", { json: { ok: "yes" } }, { ok: false, note: "" }],
    ["not JSON", { text: "fine" }, { ok: false, note: "" }],
  ])("interrupt answered %s", async (_case, answer, expected) => {
    net.route("POST", /\/builds\/b1\/interrupt$/, answer);
    expect(await interruptWork("b1")).toEqual(expected);
  });

  it("reports a refused interrupt as a presentation", async () => {
    net.route("POST", /interrupt$/, { status: 409, json: { error: "already stopping" } });
    const result = (await interruptWork("b1")) as Extract<InterruptResult, { error: unknown }>;
    expect(result.error.kind).toBe("retryable");
    expect(result.error.actionLabel).toBe("Refresh status");
  });

  it.each([
    ["404", { status: 404, json: { error: "none" } }, undefined],
    ["no events list", { json: { thread: { seededIntent: "x" } } }, undefined],
    [
      "a thread member",
      { json: { thread: { events: [] }, usageSummary: { calls: 2 } } },
      { events: [], usageSummary: { calls: 2 } },
    ],
    [
      "the thread itself",
      { json: { seededIntent: "s", events: [{ seq: 1 }] } },
      { seededIntent: "s", events: [{ seq: 1 }] },
    ],
  ])("thread answered with %s", async (_case, answer, expected) => {
    net.route("GET", /\/builds\/b1\/thread$/, answer);
    expect(await loadWorkThread("b1")).toEqual(expected);
  });

  it("raises other thread failures", async () => {
    net.route("GET", /thread$/, { status: 500, text: "" });
    await expect(loadWorkThread("b1")).rejects.toMatchObject({ message: "WORK_THREAD_FAILED" });
  });
});

describe("WorkThreadFollower", () => {
  let clock: ReturnType<typeof useFakeClock>;
  beforeEach(() => {
    clock = useFakeClock();
  });
  afterEach(() => clock.restore());

  async function started() {
    const script = scriptedWorkOperations();
    const follower = new WorkThreadFollower("b1", script.operations);
    follower.start();
    await clock.advance(0);
    return { script, follower, state: () => follower.getSnapshot() };
  }

  it("fails with no work status when the stream ends without one", async () => {
    const { script, state } = await started();
    script.push({ type: "trace", event: { title: "t" } });
    script.finish();
    await clock.advance(0);
    expect(state().connection).toBe("failed");
    expect(state().connectionError?.diagnostics.rawMessage).toBe(
      "Execution provider returned no work status",
    );
    expect(state().connectionError?.diagnostics.rawCode).toBe("WORK_STATUS_UNAVAILABLE");
    expect(state().connectionError?.actionLabel).toBe("Retry");
    expect(statusPill(state()).text).toBe("unavailable");
  });

  it("reports a running build whose stream stopped as disconnected and stale", async () => {
    const { script, state } = await started();
    expect(statusPill(state()).text).toBe("waiting for status");
    script.push({ type: "status", status: { status: "running" } });
    await clock.advance(0);
    expect(state().connection).toBe("open");
    expect(state().interruptAllowed).toBe(true);
    expect(deriveWork(state())).toMatchObject({ running: true, live: true, stale: false });
    script.finish();
    await clock.advance(0);
    expect(state().connection).toBe("ended");
    expect(state().interruptAllowed).toBe(false);
    expect(statusPill(state())).toEqual({
      text: "disconnected · last reported running",
      style: "connecting",
      announce: true,
    });
    expect(deriveWork(state()).stale).toBe(true);
  });

  it("turns stale after five minutes without records while still open", async () => {
    const { script, state } = await started();
    script.push({ type: "status", status: { status: "running", startedAt: Date.now() - 5000 } });
    await clock.advance(0);
    await clock.advance(STALE_AFTER_MS);
    expect(deriveWork(state()).stale).toBe(false);
    await clock.advance(1000);
    expect(state().connection).toBe("open");
    expect(deriveWork(state()).stale).toBe(true);
    expect(formatElapsed(deriveWork(state()).elapsedMs)).toBe("5m 6s");
  });

  it("refuses a second interrupt and keeps the button off after a rejection until a reconnect", async () => {
    const { script, follower, state } = await started();
    script.push({ type: "status", status: { status: "running" } });
    await clock.advance(0);
    script.interrupt.mockResolvedValue({ ok: false, note: "" });
    const first = follower.interrupt();
    void follower.interrupt();
    expect(state().interrupt).toBe("sending");
    await first;
    expect(script.interrupt).toHaveBeenCalledTimes(1);
    expect(state().interrupt).toBe("failed");
    expect(state().interruptAllowed).toBe(false);
    expect(state().interruptError?.diagnostics).toMatchObject({
      rawMessage: "Interrupt was not accepted",
      rawCode: "WORK_INTERRUPT_REJECTED",
    });
    script.push({ type: "status", status: { status: "running" } });
    await clock.advance(0);
    expect(state().interrupt).toBe("failed");

    follower.reconnect();
    expect(state().interrupt).toBe("idle");
    expect(state().interruptError).toBeUndefined();
    expect(state().reconnectCount).toBe(1);
    expect(script.opened[0]!.aborted).toBe(true);
    script.push({ type: "status", status: { status: "running" } });
    await clock.advance(0);
    expect(state().interruptAllowed).toBe(true);
  });

  it("collapses a finished build unless the user toggled it", async () => {
    const first = await started();
    first.script.push({ type: "status", status: { status: "shipped" } });
    await clock.advance(0);
    expect(first.state().expanded).toBe(false);

    const second = await started();
    second.follower.toggleExpanded();
    second.follower.toggleExpanded();
    second.script.push({ type: "status", status: { status: "error", error: "boom" } });
    await clock.advance(0);
    expect(second.state().expanded).toBe(true);
  });

  it("loads the agent thread once and shows an empty one as empty", async () => {
    const { script, follower, state } = await started();
    script.loadThread.mockResolvedValue(undefined);
    await follower.toggleThread();
    expect(state().threadState).toBe("empty");
    await follower.toggleThread();
    await follower.toggleThread();
    expect(script.loadThread).toHaveBeenCalledTimes(1);
    expect(state().threadOpen).toBe(true);
  });

  it("applies nothing after the card is left", async () => {
    const { script, follower, state } = await started();
    follower.stop();
    script.push({ type: "status", status: { status: "running" } });
    script.finish();
    await clock.advance(0);
    expect(state().status).toBeUndefined();
    expect(state().connection).toBe("connecting");
  });

  it("presents a stream failure with scope work", async () => {
    const { script, state } = await started();
    script.finish(new TypeError("Failed to fetch"));
    await clock.advance(0);
    expect(state().connection).toBe("failed");
    expect(state().connectionError).toMatchObject({
      kind: "disconnected",
      actionLabel: "Reconnect",
    });
  });
});
