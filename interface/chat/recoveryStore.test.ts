import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installStorage, type MemoryStorage } from "../testing/fakeStorage";
import {
  clearAllRecoveryState,
  deriveRecoveryNamespace,
  isNonterminalRunState,
  LEGACY_PENDING_TURNS_KEY,
  latestDurableRecovery,
  newSubmissionIdentity,
  type PendingTurn,
  PROGRESS_WRITE_DELAY_MS,
  pendingForConversation,
  RECOVERY_KEY_PREFIX,
  type RecoveryRecord,
  readRecoveryRecords,
  reconcileRecoveryRecords,
  reconcileThreadRecords,
  recoveryForThread,
  removePendingTurn,
  savePendingTurn,
  savePendingTurnProgress,
} from "./recoveryStore";
import type { RunRecord, RunReference } from "./runAdapter";

const NS = "0123456789abcdef0123456789abcdef";
const KEY = `${RECOVERY_KEY_PREFIX}${NS}`;
const NOW = 1_700_000_000_000;
const DAY = 86_400_000;

let store: MemoryStorage & { restore(): void };

beforeEach(() => {
  store = installStorage("localStorage");
  clearAllRecoveryState();
});

afterEach(() => {
  store.restore();
});

function record(
  overrides: Partial<Record<keyof RecoveryRecord, unknown>> = {},
): Record<string, unknown> {
  return {
    version: 2,
    namespace: NS,
    threadId: "thread-1",
    runId: "run-1",
    cursor: 4,
    idempotencyKey: "key-1",
    model: "sonnet",
    updatedAt: NOW - 1000,
    expiresAt: NOW + 1000,
    ...overrides,
  };
}

function stored(): unknown {
  const text = store.getItem(KEY);
  return text === null ? null : JSON.parse(text);
}

const durable = (runId: string, cursor?: number, threadId = "thread-1"): RunReference => ({
  runId,
  threadId,
  ...(cursor !== undefined ? { cursor } : {}),
  idempotencyKey: `key-${runId}`,
  durability: "durable",
  transport: "durable-run-events",
});

function turn(overrides: Partial<PendingTurn> = {}): PendingTurn {
  return {
    version: 1,
    recoveryNamespace: NS,
    conversationId: "conv-1",
    submissionId: "sub-1",
    idempotencyKey: "key-run-1",
    payload: { message: "hi", model: "opus", threadId: "thread-1", anonymous: false },
    acceptance: "durable",
    reference: durable("run-1", 7),
    user: { id: "u1", role: "user", content: "hi" },
    assistant: { id: "a1", role: "assistant", blocks: [], isStreaming: true },
    updatedAt: 0,
    ...overrides,
  };
}

describe("reading recovery records", () => {
  it.each<[string, Record<string, unknown>]>([
    ["expiresAt equal to now", { expiresAt: NOW }],
    ["a fractional cursor", { cursor: 1.5 }],
    ["a negative cursor", { cursor: -1 }],
    ["version 1", { version: 1 }],
    ["another namespace", { namespace: "ffffffffffffffffffffffffffffffff" }],
    ["a missing run id", { runId: undefined }],
    ["a numeric model", { model: 3 }],
    ["a string updatedAt", { updatedAt: "yesterday" }],
  ])("drops a record with %s", (_name, overrides) => {
    store.setItem(KEY, JSON.stringify([record(overrides), record({ runId: "run-ok" })]));
    expect(readRecoveryRecords(NS, NOW).map((r) => r.runId)).toEqual(["run-ok"]);
    expect((stored() as RecoveryRecord[]).map((r) => r.runId)).toEqual(["run-ok"]);
  });

  it("keeps the 20 newest of 25 valid records, in the store as well", () => {
    const records = Array.from({ length: 25 }, (_, i) =>
      record({ runId: `run-${i}`, updatedAt: NOW - 100 * i }),
    );
    store.setItem(KEY, JSON.stringify([...records].reverse()));
    const read = readRecoveryRecords(NS, NOW);
    expect(read.map((r) => r.runId)).toEqual(Array.from({ length: 20 }, (_, i) => `run-${i}`));
    expect(stored()).toHaveLength(20);
  });

  it.each<[string, string | null, unknown]>([
    ["no value", null, null],
    ["a JSON object", '{"a":1}', null],
    ["only expired records", JSON.stringify([record({ expiresAt: NOW - 1 })]), null],
    ["text that is not JSON, left in place", "{broken", "{broken"],
  ])("gives an empty list for %s", (_name, text, left) => {
    if (text !== null) store.setItem(KEY, text);
    expect(readRecoveryRecords(NS, NOW)).toEqual([]);
    expect(store.getItem(KEY)).toBe(left);
  });

  it("removes the older key on every read", () => {
    store.setItem(LEGACY_PENDING_TURNS_KEY, "[]");
    readRecoveryRecords(NS, NOW);
    expect(store.getItem(LEGACY_PENDING_TURNS_KEY)).toBeNull();
  });

  it("degrades silently when the store is blocked", () => {
    store.setItem(KEY, JSON.stringify([record()]));
    store.blocked = true;
    expect(readRecoveryRecords(NS, NOW)).toEqual([]);
    expect(latestDurableRecovery(NS, NOW)).toBeUndefined();
    expect(() => savePendingTurn(turn(), NOW)).not.toThrow();
    expect(() => removePendingTurn("sub-1", NS, "run-1", NOW)).not.toThrow();
    expect(() => clearAllRecoveryState()).not.toThrow();
    expect(reconcileRecoveryRecords(NS, [], NOW)).toEqual([]);
    store.blocked = false;
    expect(readRecoveryRecords(NS, NOW)).toHaveLength(1);
  });

  it("finds the newest record of a thread and of the namespace", () => {
    store.setItem(
      KEY,
      JSON.stringify([
        record({ runId: "old", threadId: "t-a", updatedAt: NOW - 500 }),
        record({ runId: "new", threadId: "t-a", updatedAt: NOW - 100 }),
        record({ runId: "other", threadId: "t-b", updatedAt: NOW - 300 }),
      ]),
    );
    expect(recoveryForThread(NS, "t-a", NOW)?.runId).toBe("new");
    expect(recoveryForThread(NS, "t-b", NOW)?.runId).toBe("other");
    expect(recoveryForThread(NS, "t-c", NOW)).toBeUndefined();
    expect(latestDurableRecovery(NS, NOW)?.runId).toBe("new");
  });
});

describe("saving and removing turns", () => {
  it("persists a durable turn with its cursor and 24 hours of life", () => {
    savePendingTurn(turn(), NOW);
    expect(stored()).toEqual([
      {
        version: 2,
        namespace: NS,
        threadId: "thread-1",
        runId: "run-1",
        cursor: 7,
        idempotencyKey: "key-run-1",
        model: "opus",
        updatedAt: NOW,
        expiresAt: NOW + DAY,
      },
    ]);
  });

  it("saving the same run twice leaves one record, first, with the newer cursor", () => {
    savePendingTurn(turn({ submissionId: "other", reference: durable("run-2", 1) }), NOW - 10);
    savePendingTurn(turn({ reference: durable("run-1", 3) }), NOW - 5);
    savePendingTurn(turn({ reference: durable("run-1", 9) }), NOW);
    expect((stored() as RecoveryRecord[]).map((r) => [r.runId, r.cursor])).toEqual([
      ["run-1", 9],
      ["run-2", 1],
    ]);
  });

  it("an absent cursor is stored as 0", () => {
    savePendingTurn(turn({ reference: durable("run-1") }), NOW);
    expect((stored() as RecoveryRecord[])[0]?.cursor).toBe(0);
  });

  it.each<[string, Partial<PendingTurn>]>([
    ["an anonymous turn", { payload: { message: "hi", model: "m", anonymous: true } }],
    [
      "a transient turn",
      {
        acceptance: "transient",
        reference: {
          threadId: "t",
          idempotencyKey: "k",
          durability: "transient",
          transport: "legacy-sse",
        },
      },
    ],
    ["a turn not yet accepted", { acceptance: "not-accepted", reference: undefined }],
    ["a turn with an empty namespace", { recoveryNamespace: "" }],
  ])("%s stays in memory only", (_name, overrides) => {
    const pending = turn(overrides);
    savePendingTurn(pending, NOW);
    expect(store.length).toBe(0);
    expect(pendingForConversation(pending.recoveryNamespace, "conv-1")).toEqual({
      ...pending,
      updatedAt: NOW,
    });
  });

  it("removing a turn forgets it and removes only its run's record", () => {
    savePendingTurn(turn({ submissionId: "s2", reference: durable("run-2", 2) }), NOW - 1);
    savePendingTurn(turn(), NOW);
    removePendingTurn("sub-1", NS, "run-1", NOW);
    expect((stored() as RecoveryRecord[]).map((r) => r.runId)).toEqual(["run-2"]);
    expect(pendingForConversation(NS, "conv-1")?.submissionId).toBe("s2");
    removePendingTurn("s2");
    expect(pendingForConversation(NS, "conv-1")).toBeUndefined();
    expect(stored()).toHaveLength(1);
  });

  it("finds the latest pending turn by conversation or thread within the namespace", () => {
    savePendingTurn(
      turn({ submissionId: "a", conversationId: "conv-1", reference: durable("r-a", 1, "t-x") }),
      NOW,
    );
    savePendingTurn(
      turn({ submissionId: "b", conversationId: "conv-2", reference: durable("r-b", 1, "t-y") }),
      NOW + 5,
    );
    savePendingTurn(
      turn({ submissionId: "c", conversationId: "conv-1", recoveryNamespace: "other" }),
      NOW + 9,
    );
    expect(pendingForConversation(NS, "conv-1")?.submissionId).toBe("a");
    expect(pendingForConversation(NS, "conv-3", "t-y")?.submissionId).toBe("b");
    expect(pendingForConversation(NS, "conv-1", "t-y")?.submissionId).toBe("b");
    expect(pendingForConversation(NS, "conv-3")).toBeUndefined();
    expect(pendingForConversation("other", "conv-1")?.submissionId).toBe("c");
  });
});

describe("saving a turn's progress", () => {
  const cursors = () => (stored() as RecoveryRecord[]).map((r) => [r.runId, r.cursor]);

  afterEach(() => {
    vi.useRealTimers();
  });

  it("writes at once a run this page has not written yet", () => {
    savePendingTurnProgress(turn({ reference: durable("run-1", 2) }), NOW);
    expect(cursors()).toEqual([["run-1", 2]]);
  });

  it.each<[string, Partial<PendingTurn>]>([
    ["another model", { payload: { message: "hi", model: "haiku", anonymous: false } }],
    ["another thread", { reference: durable("run-1", 5, "thread-2") }],
    ["another key", { idempotencyKey: "key-other" }],
  ])("writes at once when the run's record changes beyond its cursor: %s", (_name, changes) => {
    savePendingTurn(turn({ reference: durable("run-1", 2) }), NOW);
    savePendingTurnProgress(turn({ reference: durable("run-1", 5), ...changes }), NOW + 1);
    expect(cursors()).toEqual([["run-1", 5]]);
  });

  it("writes later cursors after a moment, newest first, and every read sees them", () => {
    vi.useFakeTimers({ now: NOW });
    savePendingTurn(turn({ submissionId: "s2", reference: durable("run-2", 1) }), NOW - 10);
    savePendingTurn(turn({ reference: durable("run-1", 2) }), NOW - 5);
    savePendingTurn(turn({ submissionId: "s2", reference: durable("run-2", 3) }), NOW - 1);
    savePendingTurnProgress(turn({ reference: durable("run-1", 3) }), NOW);
    savePendingTurnProgress(turn({ reference: durable("run-1", 9) }), NOW);
    // In memory at once; in the store a moment later.
    expect(pendingForConversation(NS, "conv-1")?.reference?.cursor).toBe(9);
    expect(cursors()).toEqual([
      ["run-2", 3],
      ["run-1", 2],
    ]);
    vi.advanceTimersByTime(PROGRESS_WRITE_DELAY_MS);
    expect(cursors()).toEqual([
      ["run-1", 9],
      ["run-2", 3],
    ]);

    savePendingTurnProgress(turn({ reference: durable("run-1", 12) }), NOW + 1);
    expect(readRecoveryRecords(NS, NOW + 1).map((r) => r.cursor)).toEqual([12, 3]);
    expect(cursors()).toEqual([
      ["run-1", 12],
      ["run-2", 3],
    ]);
  });

  it("a removed run's progress is never written back", () => {
    vi.useFakeTimers({ now: NOW });
    savePendingTurn(turn({ reference: durable("run-1", 2) }), NOW);
    savePendingTurnProgress(turn({ reference: durable("run-1", 4) }), NOW);
    removePendingTurn("sub-1", NS, "run-1", NOW);
    vi.advanceTimersByTime(PROGRESS_WRITE_DELAY_MS);
    expect(store.getItem(KEY)).toBeNull();
    // Saved again later, the run is written at once, as new.
    savePendingTurnProgress(turn({ reference: durable("run-1", 6) }), NOW);
    expect(cursors()).toEqual([["run-1", 6]]);
  });

  it("writes the progress when the page is closed", () => {
    vi.useFakeTimers({ now: NOW });
    // This suite has no window: the page's events come from a target of its own.
    const page = new EventTarget();
    vi.stubGlobal("addEventListener", page.addEventListener.bind(page));
    try {
      savePendingTurn(turn({ reference: durable("run-1", 2) }), NOW);
      savePendingTurnProgress(turn({ reference: durable("run-1", 8) }), NOW);
      expect(cursors()).toEqual([["run-1", 2]]);
      page.dispatchEvent(new Event("pagehide"));
      expect(cursors()).toEqual([["run-1", 8]]);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("reconciling with the service", () => {
  const run = (overrides: Partial<RunRecord> = {}): RunRecord => ({
    id: "run-1",
    threadId: "thread-1",
    state: "running",
    idempotencyKey: "key-1",
    updatedAt: "2023-11-14T22:00:00.000Z",
    ...overrides,
  });

  it.each<[string, Record<string, unknown> | undefined, RunRecord, Partial<RecoveryRecord>]>([
    [
      "keeps the local cursor of the same run in the same thread",
      record({ cursor: 12 }),
      run(),
      { cursor: 12 },
    ],
    [
      "starts at 0 when the local record names another thread",
      record({ cursor: 12, threadId: "moved" }),
      run(),
      { cursor: 0 },
    ],
    ["starts at 0 for a run the client never saw", undefined, run(), { cursor: 0 }],
    [
      "prefers the selected model",
      record({ model: "local" }),
      run({ selectedModel: "sel", requestedModel: "req" }),
      { model: "sel", cursor: 4 },
    ],
    [
      "falls back to the requested model",
      record({ model: "local" }),
      run({ requestedModel: "req" }),
      { model: "req", cursor: 4 },
    ],
    [
      "falls back to the local record's model",
      record({ model: "local" }),
      run({ selectedModel: null }),
      { model: "local", cursor: 4 },
    ],
    ["falls back to sonnet", undefined, run(), { model: "sonnet" }],
    [
      "takes the run's updatedAt",
      undefined,
      run(),
      { updatedAt: Date.parse("2023-11-14T22:00:00.000Z") },
    ],
    [
      "uses now for an unreadable updatedAt",
      undefined,
      run({ updatedAt: "soon" }),
      { updatedAt: NOW },
    ],
  ])("%s", (_name, local, serviceRun, expected) => {
    if (local) store.setItem(KEY, JSON.stringify([local]));
    const [result] = reconcileRecoveryRecords(NS, [serviceRun], NOW);
    expect(result).toEqual({
      version: 2,
      namespace: NS,
      threadId: "thread-1",
      runId: "run-1",
      cursor: 0,
      idempotencyKey: "key-1",
      model: "sonnet",
      updatedAt: Date.parse("2023-11-14T22:00:00.000Z"),
      expiresAt: NOW + DAY,
      ...expected,
    });
  });

  it("keeps only live runs, at most 20, in the service's order, and drops gone local records", () => {
    store.setItem(KEY, JSON.stringify([record({ runId: "gone" })]));
    const runs = [
      run({ id: "done", state: "succeeded" }),
      run({ id: "failed", state: "failed" }),
      run({ id: "cancelled", state: "cancelled" }),
      ...Array.from({ length: 22 }, (_, i) =>
        run({ id: `live-${i}`, state: i % 2 ? "paused" : "waiting_for_input" }),
      ),
    ];
    const result = reconcileRecoveryRecords(NS, runs, NOW);
    expect(result.map((r) => r.runId)).toEqual(Array.from({ length: 20 }, (_, i) => `live-${i}`));
    expect(stored()).toEqual(result);
  });

  it("reconciling one thread replaces only that thread's records", () => {
    store.setItem(
      KEY,
      JSON.stringify([
        record({ runId: "other", threadId: "thread-2", cursor: 7 }),
        record({ runId: "stale", threadId: "thread-1", cursor: 3 }),
      ]),
    );
    const result = reconcileThreadRecords(
      NS,
      "thread-1",
      [
        run({ id: "run-2", threadId: "thread-1" }),
        run({ id: "run-3", threadId: "thread-3" }),
        run({ id: "done", threadId: "thread-1", state: "succeeded" }),
      ],
      NOW,
    );
    expect(result.map((r) => [r.runId, r.cursor])).toEqual([["run-2", 0]]);
    expect(readRecoveryRecords(NS, NOW).map((r) => [r.runId, r.threadId, r.cursor])).toEqual([
      ["other", "thread-2", 7],
      ["run-2", "thread-1", 0],
    ]);
  });

  it("an empty runs list removes the namespace's key", () => {
    store.setItem(KEY, JSON.stringify([record()]));
    expect(reconcileRecoveryRecords(NS, [], NOW)).toEqual([]);
    expect(store.getItem(KEY)).toBeNull();
  });
});

describe("identities and clearing", () => {
  it("derives the namespace from the first 16 bytes of SHA-256", async () => {
    // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223 b00361a396177a9cb410ff61f20015ad
    expect(await deriveRecoveryNamespace("abc")).toBe("ba7816bf8f01cfea414140de5dae2223");
    const identity = JSON.stringify({
      principalId: "u",
      apiOrigin: "http://127.0.0.1:3847",
      source: "workos",
    });
    expect(await deriveRecoveryNamespace(identity)).toMatch(/^[0-9a-f]{32}$/);
  });

  it("makes distinct submission ids and keys", () => {
    const first = newSubmissionIdentity();
    const second = newSubmissionIdentity();
    expect(
      new Set([
        first.submissionId,
        first.idempotencyKey,
        second.submissionId,
        second.idempotencyKey,
      ]).size,
    ).toBe(4);
  });

  it.each([
    ["succeeded", false],
    ["failed", false],
    ["cancelled", false],
    ["running", true],
    ["waiting_for_device", true],
    ["something-new", true],
  ])("isNonterminalRunState(%s) is %s", (state, expected) => {
    expect(isNonterminalRunState(state)).toBe(expected);
  });

  it("clears every namespace, the older key and the table, and nothing else", () => {
    store.setItem(`${RECOVERY_KEY_PREFIX}aaaa`, "[]");
    store.setItem("lumenary.onboarded", "1");
    store.setItem(`${RECOVERY_KEY_PREFIX}bbbb`, "[]");
    store.setItem(LEGACY_PENDING_TURNS_KEY, "[]");
    store.setItem("app-zoom", "1.1");
    savePendingTurn(turn(), NOW);
    clearAllRecoveryState();
    const keys = Array.from({ length: store.length }, (_, i) => store.key(i));
    expect(keys.sort()).toEqual(["app-zoom", "lumenary.onboarded"]);
    expect(pendingForConversation(NS, "conv-1")).toBeUndefined();
  });
});
