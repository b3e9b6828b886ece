// Remembers every unsettled turn so that a durably accepted run is followed
// again by replay (never submitted twice) after a conversation switch, a
// dropped connection or a restart.
//
// Two layers: an in-memory table of PendingTurns for the life of the page
// (everything needed to show and retry a turn), and, per recovery namespace, a
// persistent list of at most 20 RecoveryRecords in localStorage holding only
// what resuming a durable run needs (no message text). Records live 24 hours
// after their last save and are validated and pruned on every read.
//
// Everything runs on the interface's single event loop and is synchronous
// except the namespace digest. Reads and writes are read-modify-write cycles
// without locks. The store never raises: an unreachable or full store gives
// empty lists and ignores writes, so chat still works, only without recovery.
import type { AssistantMessage, UserMessage } from "./conversationState";
import { isTerminalRunState } from "./eventStream";
import type { RunRecord, RunReference, TurnPayload } from "./runAdapter";

export const RECOVERY_KEY_PREFIX = "lumenary.run-recovery.v2:";
/** An older format: never written, removed on every read and on clearing. */
export const LEGACY_PENDING_TURNS_KEY = "lumenary.pending-turns.v1";
export const RECOVERY_RECORD_LIMIT = 20;
export const RECOVERY_RECORD_LIFETIME_MS = 86_400_000;
const DEFAULT_MODEL = "sonnet";

export type TurnAcceptance = "not-accepted" | "transient" | "durable" | "unknown";

/** An unsettled turn, in memory only. */
export interface PendingTurn {
  readonly version: 1;
  /** The conversation's namespace; "" when there is none. */
  readonly recoveryNamespace: string;
  readonly conversationId: string;
  readonly submissionId: string;
  readonly idempotencyKey: string;
  readonly payload: TurnPayload;
  readonly acceptance: TurnAcceptance;
  readonly reference?: RunReference;
  readonly user: UserMessage;
  readonly assistant: AssistantMessage;
  readonly updatedAt: number;
}

/** The persisted form of a durable turn. */
export interface RecoveryRecord {
  readonly version: 2;
  readonly namespace: string;
  readonly threadId: string;
  readonly runId: string;
  readonly cursor: number;
  readonly idempotencyKey: string;
  readonly model: string;
  readonly updatedAt: number;
  readonly expiresAt: number;
}

export interface SubmissionIdentity {
  readonly submissionId: string;
  readonly idempotencyKey: string;
}

// ---------------------------------------------------------------------------
// Identities

function hex(bytes: Uint8Array): string {
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

/** 32 hex digits: the first 16 bytes of SHA-256 of the recovery identity. */
export async function deriveRecoveryNamespace(recoveryIdentity: string): Promise<string> {
  const digest = await globalThis.crypto.subtle.digest(
    "SHA-256",
    new TextEncoder().encode(recoveryIdentity),
  );
  return hex(new Uint8Array(digest).slice(0, 16));
}

function randomHex(byteCount: number): string {
  const bytes = new Uint8Array(byteCount);
  if (typeof globalThis.crypto?.getRandomValues === "function") {
    globalThis.crypto.getRandomValues(bytes);
  } else {
    for (let i = 0; i < byteCount; i += 1) bytes[i] = Math.floor(Math.random() * 256);
  }
  return hex(bytes);
}

function newIdentifier(): string {
  if (typeof globalThis.crypto?.randomUUID === "function") return globalThis.crypto.randomUUID();
  return `${Date.now()}-${randomHex(16)}`;
}

/** A new submission id and idempotency key for a new turn. */
export function newSubmissionIdentity(): SubmissionIdentity {
  return { submissionId: newIdentifier(), idempotencyKey: newIdentifier() };
}

/** False for "succeeded", "failed" and "cancelled"; true for anything else. */
export function isNonterminalRunState(state: string): boolean {
  return !isTerminalRunState(state);
}

// ---------------------------------------------------------------------------
// Persistent records

function storage(): Storage {
  // Reading `localStorage` itself can throw when storage is blocked.
  const store = globalThis.localStorage;
  if (!store) throw new Error("No persistent store");
  return store;
}

function recoveryKey(namespace: string): string {
  return `${RECOVERY_KEY_PREFIX}${namespace}`;
}

function isString(value: unknown): value is string {
  return typeof value === "string";
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

/** The record when it passes every rule, rebuilt with only its own fields. */
function validRecord(value: unknown, namespace: string, now: number): RecoveryRecord | undefined {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
  const record = value as Record<string, unknown>;
  if (
    record.version !== 2 ||
    record.namespace !== namespace ||
    !isString(record.threadId) ||
    !isString(record.runId) ||
    !Number.isSafeInteger(record.cursor) ||
    (record.cursor as number) < 0 ||
    !isString(record.idempotencyKey) ||
    !isString(record.model) ||
    !isFiniteNumber(record.updatedAt) ||
    !isFiniteNumber(record.expiresAt) ||
    record.expiresAt <= now
  ) {
    return undefined;
  }
  return {
    version: 2,
    namespace,
    threadId: record.threadId,
    runId: record.runId,
    cursor: record.cursor as number,
    idempotencyKey: record.idempotencyKey,
    model: record.model,
    updatedAt: record.updatedAt,
    expiresAt: record.expiresAt,
  };
}

function writeRecords(namespace: string, records: readonly RecoveryRecord[], into?: Storage): void {
  try {
    const store = into ?? storage();
    if (records.length === 0) store.removeItem(recoveryKey(namespace));
    else
      store.setItem(
        recoveryKey(namespace),
        JSON.stringify(records.slice(0, RECOVERY_RECORD_LIMIT)),
      );
  } catch {
    // A full or blocked store only costs recovery after a restart.
  }
}

/**
 * The namespace's valid records, newest first, at most 20; the pruned list is
 * written back. An unreachable store or text that is not JSON gives an empty
 * list and writes nothing.
 */
export function readRecoveryRecords(namespace: string, now: number = Date.now()): RecoveryRecord[] {
  flushProgress(namespace, now);
  return readStoredRecords(namespace, now);
}

function readStoredRecords(namespace: string, now: number, from?: Storage): RecoveryRecord[] {
  let parsed: unknown;
  try {
    const store = from ?? storage();
    store.removeItem(LEGACY_PENDING_TURNS_KEY);
    const text = store.getItem(recoveryKey(namespace));
    if (text === null) return [];
    parsed = JSON.parse(text);
  } catch {
    return [];
  }
  const records = (Array.isArray(parsed) ? parsed : [])
    .map((value) => validRecord(value, namespace, now))
    .filter((record): record is RecoveryRecord => record !== undefined)
    .sort((a, b) => b.updatedAt - a.updatedAt)
    .slice(0, RECOVERY_RECORD_LIMIT);
  writeRecords(namespace, records, from);
  return records;
}

/** The newest valid record of the thread, if any. */
export function recoveryForThread(
  namespace: string,
  threadId: string,
  now: number = Date.now(),
): RecoveryRecord | undefined {
  return readRecoveryRecords(namespace, now).find((record) => record.threadId === threadId);
}

/** The newest valid record of the namespace, if any. */
export function latestDurableRecovery(
  namespace: string,
  now: number = Date.now(),
): RecoveryRecord | undefined {
  return readRecoveryRecords(namespace, now)[0];
}

function modelOf(run: RunRecord, local: RecoveryRecord | undefined): string {
  for (const candidate of [run.selectedModel, run.requestedModel, local?.model]) {
    if (typeof candidate === "string" && candidate !== "") return candidate;
  }
  return DEFAULT_MODEL;
}

function liveRecords(
  namespace: string,
  runs: readonly RunRecord[],
  local: ReadonlyMap<string, RecoveryRecord>,
  now: number,
): RecoveryRecord[] {
  return runs
    .filter(
      (run) =>
        isString(run.id) &&
        isString(run.threadId) &&
        isString(run.idempotencyKey) &&
        isNonterminalRunState(run.state),
    )
    .slice(0, RECOVERY_RECORD_LIMIT)
    .map((run): RecoveryRecord => {
      const previous = local.get(run.id);
      const updatedAt = typeof run.updatedAt === "string" ? Date.parse(run.updatedAt) : Number.NaN;
      return {
        version: 2,
        namespace,
        threadId: run.threadId,
        runId: run.id,
        cursor: previous && previous.threadId === run.threadId ? previous.cursor : 0,
        idempotencyKey: run.idempotencyKey,
        model: modelOf(run, previous),
        updatedAt: Number.isFinite(updatedAt) ? updatedAt : now,
        expiresAt: now + RECOVERY_RECORD_LIFETIME_MS,
      };
    });
}

/**
 * Replaces the namespace's records with the service's live runs (at most 20,
 * in the service's order). A local record's cursor is kept when it names the
 * same run in the same thread; runs the client never saw start at cursor 0 so
 * they replay from the beginning. Runs without a string id, thread or key
 * cannot make a valid record and are left out.
 */
export function reconcileRecoveryRecords(
  namespace: string,
  runs: readonly RunRecord[],
  now: number = Date.now(),
): RecoveryRecord[] {
  const local = new Map(
    readRecoveryRecords(namespace, now).map((record) => [record.runId, record]),
  );
  const records = liveRecords(namespace, runs, local, now);
  writeRecords(namespace, records);
  return records;
}

/**
 * Reconciles one thread only: its records are replaced by its live runs in
 * the service's list (as `reconcileRecoveryRecords` makes them); records of
 * other threads stay as they are. Gives the thread's new records, newest first.
 */
export function reconcileThreadRecords(
  namespace: string,
  threadId: string,
  runs: readonly RunRecord[],
  now: number = Date.now(),
): RecoveryRecord[] {
  const stored = readRecoveryRecords(namespace, now);
  const local = new Map(stored.map((record) => [record.runId, record]));
  const thread = liveRecords(
    namespace,
    runs.filter((run) => run.threadId === threadId),
    local,
    now,
  );
  const others = stored.filter((record) => record.threadId !== threadId);
  const merged = [...thread, ...others]
    .sort((a, b) => b.updatedAt - a.updatedAt)
    .slice(0, RECOVERY_RECORD_LIMIT);
  writeRecords(namespace, merged);
  return thread.sort((a, b) => b.updatedAt - a.updatedAt);
}

// ---------------------------------------------------------------------------
// Pending turns

// Re-inserted on every save, so iteration order is save order.
const pendingTurns = new Map<string, PendingTurn>();

function cursorOf(reference: RunReference): number {
  const cursor = Number(reference.cursor ?? 0);
  return Number.isSafeInteger(cursor) && cursor > 0 ? cursor : 0;
}

/** The record a turn persists: when it is durable, not anonymous, has a run and a namespace. */
function recordOf(turn: PendingTurn, now: number): RecoveryRecord | undefined {
  const reference = turn.reference;
  if (
    turn.acceptance !== "durable" ||
    turn.payload.anonymous ||
    !reference?.runId ||
    turn.recoveryNamespace === ""
  ) {
    return undefined;
  }
  return {
    version: 2,
    namespace: turn.recoveryNamespace,
    threadId: reference.threadId,
    runId: reference.runId,
    cursor: cursorOf(reference),
    idempotencyKey: turn.idempotencyKey,
    model: turn.payload.model,
    updatedAt: now,
    expiresAt: now + RECOVERY_RECORD_LIFETIME_MS,
  };
}

function keepInMemory(turn: PendingTurn, now: number): void {
  const saved: PendingTurn = { ...turn, updatedAt: now };
  pendingTurns.delete(turn.submissionId);
  pendingTurns.set(turn.submissionId, saved);
}

function persist(record: RecoveryRecord, now: number): void {
  progress.delete(record.runId);
  const others = readStoredRecords(record.namespace, now).filter(
    (existing) => existing.runId !== record.runId,
  );
  writeRecords(record.namespace, [record, ...others]);
  written.set(record.runId, record);
}

/**
 * Keeps the turn in memory (stamped with `now`) and, when it is durable, not
 * anonymous, has a run and a namespace, persists its record first in the list.
 */
export function savePendingTurn(turn: PendingTurn, now: number = Date.now()): void {
  keepInMemory(turn, now);
  const record = recordOf(turn, now);
  if (record) persist(record, now);
}

// A run's progress (its cursor) after the record this page last wrote for it
// is written a moment later, together with what follows: a catch-up of
// thousands of events would otherwise read, parse and rewrite the list on
// every one. Resuming without the reply's text starts from the beginning
// anyway, so a cursor a moment old loses nothing. Every read writes them
// first, as does the page being hidden or closed.
export const PROGRESS_WRITE_DELAY_MS = 250;
/** The record this page last wrote for each run. */
const written = new Map<string, RecoveryRecord>();
/** Progress not written yet, by run, with the store it goes to. */
const progress = new Map<string, { record: RecoveryRecord; store: Storage }>();
let progressTimer: ReturnType<typeof setTimeout> | undefined;
let flushOnHide = false;

/**
 * `savePendingTurn` for a turn's progress: the same, except that when this
 * page already wrote the run's record with the same thread, key and model, the
 * new record (its cursor) is written a moment later.
 */
export function savePendingTurnProgress(turn: PendingTurn, now: number = Date.now()): void {
  keepInMemory(turn, now);
  const record = recordOf(turn, now);
  if (!record) return;
  const last = written.get(record.runId);
  let store: Storage | undefined;
  try {
    store = storage();
  } catch {
    return;
  }
  if (
    !last ||
    last.namespace !== record.namespace ||
    last.threadId !== record.threadId ||
    last.idempotencyKey !== record.idempotencyKey ||
    last.model !== record.model
  ) {
    persist(record, now);
    return;
  }
  progress.set(record.runId, { record, store });
  if (progressTimer === undefined) {
    progressTimer = setTimeout(() => {
      progressTimer = undefined;
      flushProgress();
    }, PROGRESS_WRITE_DELAY_MS);
  }
  if (!flushOnHide && typeof globalThis.addEventListener === "function") {
    flushOnHide = true;
    globalThis.addEventListener("pagehide", () => flushProgress());
    globalThis.addEventListener("visibilitychange", () => {
      if (globalThis.document?.visibilityState === "hidden") flushProgress();
    });
  }
}

/** Writes the progress not written yet (of one namespace, or all). */
function flushProgress(namespace?: string, now: number = Date.now()): void {
  if (progress.size === 0) return;
  const due = [...progress.values()].filter(
    (entry) => namespace === undefined || entry.record.namespace === namespace,
  );
  for (const { record } of due) progress.delete(record.runId);
  if (progress.size === 0 && progressTimer !== undefined) {
    clearTimeout(progressTimer);
    progressTimer = undefined;
  }
  const groups: { space: string; store: Storage; records: RecoveryRecord[] }[] = [];
  for (const { record, store } of due) {
    const group = groups.find((g) => g.space === record.namespace && g.store === store);
    if (group) group.records.push(record);
    else groups.push({ space: record.namespace, store, records: [record] });
  }
  for (const { space, store, records } of groups) {
    const runs = new Set(records.map((record) => record.runId));
    const others = readStoredRecords(space, now, store).filter(
      (existing) => !runs.has(existing.runId),
    );
    const newest = [...records].sort((a, b) => b.updatedAt - a.updatedAt);
    writeRecords(space, [...newest, ...others], store);
    for (const record of records) written.set(record.runId, record);
  }
}

/** Forgets the turn; with a namespace and a run id, also removes the run's record. */
export function removePendingTurn(
  submissionId: string,
  namespace?: string,
  runId?: string,
  now: number = Date.now(),
): void {
  pendingTurns.delete(submissionId);
  if (!namespace || !runId) return;
  progress.delete(runId);
  written.delete(runId);
  const remaining = readRecoveryRecords(namespace, now).filter((record) => record.runId !== runId);
  writeRecords(namespace, remaining);
}

/**
 * The most recently saved turn of the namespace that belongs to the
 * conversation or, when a thread id is given, whose reference names it.
 */
export function pendingForConversation(
  namespace: string,
  conversationId: string,
  threadId?: string,
): PendingTurn | undefined {
  let found: PendingTurn | undefined;
  for (const turn of pendingTurns.values()) {
    if (turn.recoveryNamespace !== namespace) continue;
    const matches =
      turn.conversationId === conversationId ||
      (threadId !== undefined && turn.reference?.threadId === threadId);
    if (matches && (found === undefined || turn.updatedAt >= found.updatedAt)) found = turn;
  }
  return found;
}

/**
 * Forgets every pending turn and removes every recovery key of every
 * namespace, and the older key. Keys are walked from last to first so removals
 * do not shift the keys still to be visited.
 */
export function clearAllRecoveryState(): void {
  pendingTurns.clear();
  progress.clear();
  written.clear();
  let store: Storage;
  try {
    store = storage();
  } catch {
    return;
  }
  let count = 0;
  try {
    count = store.length;
  } catch {
    return;
  }
  for (let index = count - 1; index >= 0; index -= 1) {
    try {
      const key = store.key(index);
      if (
        key !== null &&
        (key.startsWith(RECOVERY_KEY_PREFIX) || key === LEGACY_PENDING_TURNS_KEY)
      ) {
        store.removeItem(key);
      }
    } catch {
      // Keep clearing the others.
    }
  }
}
