// Turn submission and run replay. A turn is submitted once with POST /chat and
// an idempotency key. When the service answers with a run id, a thread id and
// the echoed key, the turn is durable and its reply is read from the run's
// numbered event log (GET /runs/{id}/events?after_seq=), always after the last
// applied sequence number, so a dropped connection or a restart replays instead
// of submitting again. Otherwise the submission's own body is the reply.
//
// `RunAdapter.events` is pulled by one consumer on the interface's event loop.
// Between connections it holds only the reference (with its cursor), the
// reconnection counter and the immutable auth record. The random source and the
// sleeper of the reconnection backoff are injectable so tests never wait.
import {
  ApiClientError,
  type AuthGeneration,
  authenticatedJson,
  errorFromResponse,
  isAbortError,
  pathSegment,
  sendAuthenticated,
} from "../core/apiClient";
import { IDEMPOTENCY_KEY_HEADER, RUN_ID_HEADER, THREAD_ID_HEADER } from "../core/serviceInterface";
import {
  abortError,
  type ChatEvent,
  isTerminalRunState,
  parseCanonicalFrame,
  type ReasonCode,
  type RunState,
  readEventStream,
} from "./eventStream";

// ---------------------------------------------------------------------------
// Data

/** What one turn submits. */
export interface TurnPayload {
  readonly message: string;
  readonly model: string;
  readonly threadId?: string;
  readonly anonymous: boolean;
}

export type Durability = "durable" | "transient";
export type RunTransport = "durable-run-events" | "legacy-sse";

/** What the client knows of an accepted turn. */
export interface RunReference {
  /** Durable only. */
  readonly runId?: string;
  readonly threadId: string;
  /** Durable only: the highest applied event sequence number; absent counts as 0. */
  readonly cursor?: number;
  readonly idempotencyKey: string;
  readonly durability: Durability;
  readonly transport: RunTransport;
}

/** The session an adapter event was produced under; exactly these two fields. */
export interface AdapterAuth {
  readonly generation: number;
  readonly sessionIdentity: string;
}

interface AdapterEventBase {
  readonly reference?: RunReference;
  readonly auth: AdapterAuth;
}

export type AdapterEvent =
  | (AdapterEventBase & { readonly type: "accepted"; readonly model: string })
  | (AdapterEventBase & { readonly type: "activity"; readonly event: ChatEvent })
  | (AdapterEventBase & { readonly type: "heartbeat" })
  | (AdapterEventBase & {
      readonly type: "run-state";
      readonly state: RunState;
      readonly reasonCode?: ReasonCode;
    })
  | (AdapterEventBase & { readonly type: "reconnecting"; readonly attempt: number })
  | (AdapterEventBase & {
      readonly type: "provider-error";
      readonly message: string;
      readonly code?: string;
      readonly requestId?: string;
    });

/** An element of the runs list; only the fields the client reads. */
export interface RunRecord {
  readonly id: string;
  readonly threadId: string;
  readonly state: string;
  readonly idempotencyKey: string;
  readonly selectedModel?: string | null;
  readonly requestedModel?: string | null;
  readonly updatedAt?: string;
}

export interface RunEventsRequest {
  readonly payload: TurnPayload;
  readonly idempotencyKey: string;
  /** Given only when the turn is already durably accepted. */
  readonly reference?: RunReference;
  readonly auth: AuthGeneration;
  readonly signal?: AbortSignal;
}

export interface RunAdapter {
  events(request: RunEventsRequest): AsyncGenerator<AdapterEvent, void, undefined>;
}

export const MAX_RECONNECT_ATTEMPTS = 4;
export const SAFETY_STOP_CODE = "canonical_replay_safety_conflict";
export const RECONNECT_EXHAUSTED_CODE = "RUN_EVENTS_RECONNECT_EXHAUSTED";
/** A different echoed key is a client-side refusal against mismatched work, never retried. */
export const IDEMPOTENCY_MISMATCH_CODE = "IDEMPOTENCY_KEY_MISMATCH_SAFETY_CONFLICT";

export const REPLAY_MESSAGES = {
  lineage: "Run replay returned malformed or mismatched canonical lineage.",
  heartbeat: "Run replay heartbeat did not match the accepted run and committed cursor.",
  streamError: "Run replay error did not match the accepted run and committed cursor.",
  gap: "Run replay returned a sequence gap before the next committed event.",
  completion: "Run completion did not match the accepted conversation.",
  exhausted: "Run event connection ended before a terminal state.",
  connectionLost: "Run event connection lost",
} as const;

// ---------------------------------------------------------------------------
// HTTP operations

export interface ChatAcceptance {
  readonly runId: string;
  readonly threadId: string;
  readonly idempotencyKey: string;
}

export interface ChatSubmission {
  /** Present when all three acceptance headers are present and non-empty. */
  readonly acceptance?: ChatAcceptance;
  readonly response: Response;
  /** The body's records, read lazily. */
  readonly records: AsyncGenerator<unknown, void, undefined>;
}

function acceptanceOf(headers: Headers): ChatAcceptance | undefined {
  const runId = headers.get(RUN_ID_HEADER);
  const threadId = headers.get(THREAD_ID_HEADER);
  const idempotencyKey = headers.get(IDEMPOTENCY_KEY_HEADER);
  if (!runId || !threadId || !idempotencyKey) return undefined;
  return { runId, threadId, idempotencyKey };
}

/** POST /chat. No time limit of its own; only the signal ends it. */
export async function submitChat(
  payload: TurnPayload,
  idempotencyKey: string,
  signal?: AbortSignal,
): Promise<ChatSubmission> {
  const body: Record<string, unknown> = { message: payload.message, model: payload.model };
  if (payload.threadId !== undefined) body.threadId = payload.threadId;
  body.anonymous = payload.anonymous;
  body.idempotencyKey = idempotencyKey;
  const { response } = await sendAuthenticated({
    path: "/chat",
    method: "POST",
    json: body,
    headers: { "Idempotency-Key": idempotencyKey },
    ...(signal ? { signal } : {}),
  });
  if (!response.ok) throw await errorFromResponse(response, "CHAT_SUBMIT_FAILED");
  const acceptance = acceptanceOf(response.headers);
  const records = readEventStream(response, signal);
  return acceptance ? { acceptance, response, records } : { response, records };
}

/** GET /runs/{runId}/events?after_seq={cursor}: the run's frames after the cursor. */
export async function openRunEvents(
  runId: string,
  cursor: number,
  signal?: AbortSignal,
): Promise<AsyncGenerator<unknown, void, undefined>> {
  const { response } = await sendAuthenticated({
    path: `/runs/${pathSegment(runId)}/events?after_seq=${Math.trunc(cursor)}`,
    ...(signal ? { signal } : {}),
  });
  if (!response.ok) throw await errorFromResponse(response, "RUN_EVENTS_FAILED");
  return readEventStream(response, signal);
}

export const RUNS_LIST_TIME_LIMIT_MS = 5000;

/** The requested limit truncated to an integer and clamped to 1…500. */
export function runsListLimit(limit: number): number {
  const whole = Number.isFinite(limit) ? Math.trunc(limit) : 100;
  return Math.min(500, Math.max(1, whole));
}

/** GET /runs?limit=: the service's runs, in the service's order. */
export async function listRuns(limit = 100): Promise<RunRecord[]> {
  const body = await authenticatedJson<{ runs?: unknown } | null>({
    path: `/runs?limit=${runsListLimit(limit)}`,
    timeoutMs: RUNS_LIST_TIME_LIMIT_MS,
    failure: { style: "api", fallbackCode: "RUNS_LIST_FAILED" },
  });
  return Array.isArray(body?.runs) ? (body.runs as RunRecord[]) : [];
}

export interface StreamChatOptions {
  readonly model?: string;
  readonly threadId?: string;
  readonly anonymous?: boolean;
  readonly idempotencyKey?: string;
  readonly signal?: AbortSignal;
}

/**
 * The plain streamed turn: submits once and yields the body's records as they
 * come, unchecked. No replay, no reconnect.
 */
export async function* streamChat(
  message: string,
  options: StreamChatOptions = {},
): AsyncGenerator<ChatEvent, void, undefined> {
  const payload: TurnPayload = {
    message,
    model: options.model ?? "sonnet",
    anonymous: options.anonymous === true,
    ...(options.threadId !== undefined ? { threadId: options.threadId } : {}),
  };
  const submission = await submitChat(
    payload,
    options.idempotencyKey ?? crypto.randomUUID(),
    options.signal,
  );
  for await (const record of submission.records) yield record as ChatEvent;
}

// ---------------------------------------------------------------------------
// Retry rules

function lowerIncludesAny(text: string | undefined, words: readonly string[]): boolean {
  if (!text) return false;
  const lower = text.toLowerCase();
  return words.some((word) => lower.includes(word));
}

const NON_RETRYABLE_REPLAY_STATUSES = [401, 403, 404, 409];
const NON_RETRYABLE_REPLAY_WORDS = ["auth", "not_found", "idempotency", "conflict", "safety"];
const NON_RETRYABLE_STREAM_ERROR_WORDS = [
  "auth",
  "unauthorized",
  "forbidden",
  "not_found",
  "idempotency",
  "conflict",
  "safety",
];

/** Whether a failed replay connection is opened again. */
export function isRetryableReplayFailure(error: unknown): boolean {
  if (isAbortError(error)) return false;
  if (!(error instanceof ApiClientError)) return true;
  const { status, code } = error;
  if (status !== undefined && NON_RETRYABLE_REPLAY_STATUSES.includes(status)) return false;
  if (lowerIncludesAny(code, NON_RETRYABLE_REPLAY_WORDS)) return false;
  return status === undefined || status === 408 || status === 429 || status >= 500;
}

/** Whether a "stream_error" frame leads to a reconnection. */
export function isRetryableStreamError(code: string, retryable: boolean): boolean {
  if (lowerIncludesAny(code, NON_RETRYABLE_STREAM_ERROR_WORDS)) return false;
  return retryable;
}

/** Backoff before reconnection attempt k (1…4), in whole milliseconds. */
export function reconnectDelayMs(attempt: number, random: () => number): number {
  const base = Math.min(4000, 250 * 2 ** (attempt - 1));
  return Math.round(base * (0.75 + random() * 0.5));
}

/** Waits `ms`, or rejects with the abort error as soon as the signal is set. */
export function sleepWithSignal(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(abortError());
      return;
    }
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortError());
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    signal?.addEventListener("abort", onAbort, { once: true });
  });
}

// ---------------------------------------------------------------------------
// The adapter

export interface RunAdapterOptions {
  /** Uniform source in [0, 1) for the backoff factor. */
  readonly random?: () => number;
  readonly sleep?: (ms: number, signal?: AbortSignal) => Promise<void>;
}

interface ConnectionFailure {
  readonly message: string;
  readonly code: string;
  readonly requestId?: string;
}

function failureOf(error: unknown): ConnectionFailure {
  if (error instanceof ApiClientError) {
    const failure = {
      message: error.message || REPLAY_MESSAGES.connectionLost,
      code: error.code ?? "RUN_EVENTS_FAILED",
    };
    return error.requestId ? { ...failure, requestId: error.requestId } : failure;
  }
  const message = error instanceof Error ? error.message : "";
  return { message: message || REPLAY_MESSAGES.connectionLost, code: "RUN_EVENTS_DISCONNECTED" };
}

/** Reads and discards the rest of a body, ignoring every error. */
function drainInBackground(records: AsyncGenerator<unknown, void, undefined>): void {
  void (async () => {
    try {
      for await (const _record of records) {
        // The reply is read by replay; these records are never shown.
      }
    } catch {
      // A failure of the discarded body changes nothing.
    }
  })();
}

export function createRunAdapter(options: RunAdapterOptions = {}): RunAdapter {
  const random = options.random ?? Math.random;
  const sleep = options.sleep ?? sleepWithSignal;

  async function* events(request: RunEventsRequest): AsyncGenerator<AdapterEvent, void, undefined> {
    const auth: AdapterAuth = Object.freeze({
      generation: request.auth.generation,
      sessionIdentity: request.auth.sessionIdentity,
    });
    const { payload, idempotencyKey, signal } = request;

    let reference: RunReference;
    const given = request.reference;
    if (given?.runId && given.durability === "durable") {
      reference = { ...given, cursor: Math.max(0, given.cursor ?? 0) };
      yield { type: "accepted", model: payload.model, reference: { ...reference }, auth };
    } else {
      const submission = await submitChat(payload, idempotencyKey, signal);
      const acceptance = submission.acceptance;
      if (!acceptance || payload.anonymous) {
        yield* transientEvents(submission.records, idempotencyKey, auth);
        return;
      }
      if (acceptance.idempotencyKey !== idempotencyKey) {
        submission.response.body?.cancel().catch(() => {});
        throw new ApiClientError("Server returned a different idempotency key", {
          code: IDEMPOTENCY_MISMATCH_CODE,
        });
      }
      reference = {
        runId: acceptance.runId,
        threadId: acceptance.threadId,
        cursor: 0,
        idempotencyKey: acceptance.idempotencyKey,
        durability: "durable",
        transport: "durable-run-events",
      };
      let taken = false;
      try {
        yield { type: "accepted", model: payload.model, reference: { ...reference }, auth };
        taken = true;
        drainInBackground(submission.records);
      } finally {
        // A consumer that stops at acceptance still releases the submission.
        if (!taken) submission.response.body?.cancel().catch(() => {});
      }
    }
    yield* replay(reference, auth, signal);
  }

  async function* transientEvents(
    records: AsyncGenerator<unknown, void, undefined>,
    idempotencyKey: string,
    auth: AdapterAuth,
  ): AsyncGenerator<AdapterEvent, void, undefined> {
    let reference: RunReference | undefined;
    const withReference = () => (reference ? { reference: { ...reference }, auth } : { auth });
    for await (const record of records) {
      const event = record as ChatEvent;
      if (event?.type === "session") {
        reference = {
          threadId: event.threadId,
          idempotencyKey,
          durability: "transient",
          transport: "legacy-sse",
        };
        yield { type: "accepted", model: event.model, ...withReference() };
      } else if (event?.type === "error") {
        yield { type: "provider-error", message: event.message, ...withReference() };
      } else {
        yield { type: "activity", event, ...withReference() };
      }
    }
  }

  async function* replay(
    start: RunReference,
    auth: AdapterAuth,
    signal: AbortSignal | undefined,
  ): AsyncGenerator<AdapterEvent, void, undefined> {
    const runId = start.runId as string;
    const threadId = start.threadId;
    let cursor = start.cursor ?? 0;
    const current = (): RunReference => ({ ...start, cursor });
    const safetyStop = (message: string): AdapterEvent => ({
      type: "provider-error",
      message,
      code: SAFETY_STOP_CODE,
      reference: current(),
      auth,
    });
    // Consecutive connections that applied nothing new. A connection that
    // applied at least one sequenced frame gives the full budget back, so a
    // healthy run behind a proxy that closes streams now and then never fails.
    let attempts = 0;

    while (!signal?.aborted) {
      let failure: ConnectionFailure | undefined;
      const cursorAtOpen = cursor;
      try {
        const records = await openRunEvents(runId, cursor, signal);
        for await (const record of records) {
          const check = parseCanonicalFrame(record);
          if (!check.ok) {
            yield safetyStop(check.message);
            return;
          }
          const frame = check.frame;
          if (frame.runId !== runId || frame.threadId !== threadId) {
            yield safetyStop(REPLAY_MESSAGES.lineage);
            return;
          }
          if (frame.kind === "heartbeat") {
            if (frame.afterSeq !== cursor) {
              yield safetyStop(REPLAY_MESSAGES.heartbeat);
              return;
            }
            yield { type: "heartbeat", reference: current(), auth };
            continue;
          }
          if (frame.kind === "stream-error") {
            if (frame.afterSeq !== cursor) {
              yield safetyStop(REPLAY_MESSAGES.streamError);
              return;
            }
            const streamFailure = {
              message: frame.message,
              code: frame.code,
              ...(frame.requestId !== undefined ? { requestId: frame.requestId } : {}),
            };
            if (isRetryableStreamError(frame.code, frame.retryable)) {
              failure = streamFailure;
              break;
            }
            yield { type: "provider-error", ...streamFailure, reference: current(), auth };
            return;
          }
          if (frame.seq <= cursor) continue;
          if (frame.seq !== cursor + 1) {
            yield safetyStop(REPLAY_MESSAGES.gap);
            return;
          }
          if (frame.kind === "run-state") {
            cursor = Math.max(cursor, frame.seq);
            yield {
              type: "run-state",
              state: frame.state,
              reasonCode: frame.reasonCode,
              reference: current(),
              auth,
            };
            if (isTerminalRunState(frame.state)) return;
            continue;
          }
          const event = frame.event;
          if ((event.type === "done" || event.type === "session") && event.threadId !== threadId) {
            yield safetyStop(REPLAY_MESSAGES.completion);
            return;
          }
          cursor = Math.max(cursor, frame.seq);
          if (event.type === "session") continue;
          if (event.type === "error") {
            yield { type: "provider-error", message: event.message, reference: current(), auth };
            return;
          }
          yield { type: "activity", event, reference: current(), auth };
        }
      } catch (error) {
        if (signal?.aborted || !isRetryableReplayFailure(error)) throw error;
        failure = failureOf(error);
      }

      if (signal?.aborted) return;
      if (cursor > cursorAtOpen) attempts = 0;
      if (attempts >= MAX_RECONNECT_ATTEMPTS) {
        const last = failure ?? {
          message: REPLAY_MESSAGES.exhausted,
          code: RECONNECT_EXHAUSTED_CODE,
        };
        yield { type: "provider-error", ...last, reference: current(), auth };
        return;
      }
      attempts += 1;
      yield { type: "reconnecting", attempt: attempts, reference: current(), auth };
      await sleep(reconnectDelayMs(attempts, random), signal);
    }
  }

  return { events };
}

/** The adapter the chat controller uses unless it is given another. */
export const defaultRunAdapter: RunAdapter = createRunAdapter();
