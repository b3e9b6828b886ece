// Reading server-sent event bodies and checking run replay frames.
//
// `readEventStream` turns a streamed HTTP body into a lazy sequence of JSON
// values. It is pulled by one consumer: a chunk is read only when the consumer
// asks for a record and none is ready, so a slow consumer slows the network
// read instead of buffering without bound. Only the unfinished tail of the body
// is held between chunks. However the sequence ends, the body's reader is
// cancelled so the connection is released.
//
// `parseCanonicalFrame` checks one record of a run's event log and gives the
// checked `ReplayFrame` or the refusal message. It is pure and never throws.
import { ApiClientError, assertAuthActive, responseAuthBinding } from "../core/apiClient";

// ---------------------------------------------------------------------------
// Run vocabulary

export const RUN_STATES = [
  "queued",
  "running",
  "waiting_for_device",
  "waiting_for_approval",
  "waiting_for_input",
  "paused",
  "succeeded",
  "failed",
  "cancelled",
] as const;
export type RunState = (typeof RUN_STATES)[number];

export const TERMINAL_RUN_STATES: readonly RunState[] = ["succeeded", "failed", "cancelled"];

export const STATE_CATEGORIES = [
  "queued",
  "running",
  "waiting",
  "paused",
  "succeeded",
  "failed",
  "cancelled",
] as const;
export type StateCategory = (typeof STATE_CATEGORIES)[number];

export const REASON_CODES = [
  "accepted",
  "execution_started",
  "queued_behind_run",
  "consumer_unavailable",
  "waiting_for_device",
  "waiting_for_approval",
  "waiting_for_input",
  "provider_unavailable",
  "authorization_needed",
  "lease_expired",
  "model_error",
  "harness_invariant_failure",
  "process_interrupted",
  "user_paused",
  "user_resumed",
  "user_cancelled",
  "execution_completed",
  "authorization_confirmed",
] as const;
export type ReasonCode = (typeof REASON_CODES)[number];

export function isRunState(value: unknown): value is RunState {
  return typeof value === "string" && (RUN_STATES as readonly string[]).includes(value);
}

export function isTerminalRunState(state: string): boolean {
  return (TERMINAL_RUN_STATES as readonly string[]).includes(state);
}

// ---------------------------------------------------------------------------
// ChatEvent: one record of a turn's activity

export interface UsageRecord {
  readonly input: number;
  readonly output: number;
  readonly cacheRead?: number | null;
  readonly cacheWrite?: number | null;
  readonly costUsd?: number | null;
}

export interface SessionChatEvent {
  readonly type: "session";
  readonly threadId: string;
  readonly model: string;
}
export interface ToolUseStartChatEvent {
  readonly type: "tool_use_start";
  readonly callId: string;
  readonly name: string;
  readonly input: unknown;
}
export interface ToolUseEndChatEvent {
  readonly type: "tool_use_end";
  readonly callId: string;
  readonly resultPreview: string;
  readonly durationMs: number;
  readonly resultBytes: number;
}
export interface TokenChatEvent {
  readonly type: "token";
  readonly delta: string;
}
export interface StepUsageChatEvent {
  readonly type: "step_usage";
  readonly step: number;
  readonly usage: UsageRecord;
  readonly cumulative: UsageRecord;
}
export interface QuotaNoticeChatEvent {
  readonly type: "quota_notice";
  readonly level: "info" | "warning";
  readonly message: string;
  readonly degraded: boolean;
}
export interface DoneChatEvent {
  readonly type: "done";
  readonly threadId: string;
  readonly model: string;
  readonly usage: UsageRecord;
  readonly turn: { readonly user: number; readonly assistant: number };
}
export interface ErrorChatEvent {
  readonly type: "error";
  readonly message: string;
}

export type ChatEvent =
  | SessionChatEvent
  | ToolUseStartChatEvent
  | ToolUseEndChatEvent
  | TokenChatEvent
  | StepUsageChatEvent
  | QuotaNoticeChatEvent
  | DoneChatEvent
  | ErrorChatEvent;

export type ChatEventType = ChatEvent["type"];

// ---------------------------------------------------------------------------
// CanonicalFrame (wire form) and ReplayFrame (checked form)

export interface HeartbeatCanonicalFrame {
  readonly type: "heartbeat";
  readonly runId: string;
  readonly threadId: string;
  readonly afterSeq: number;
}
export interface StreamErrorCanonicalFrame {
  readonly type: "stream_error";
  readonly code: string;
  readonly message: string;
  readonly retryable: boolean;
  readonly runId: string;
  readonly threadId: string;
  readonly afterSeq: number;
  readonly requestId?: string | null;
}
export const SEQUENCED_FRAME_TYPES = [
  "run.accepted",
  "run.state_changed",
  "chat.session",
  "chat.tool_use_start",
  "chat.tool_use_end",
  "chat.token",
  "chat.step_usage",
  "chat.quota_notice",
  "chat.done",
  "chat.error",
] as const;
export type SequencedFrameType = (typeof SEQUENCED_FRAME_TYPES)[number];

export interface SequencedCanonicalFrame {
  readonly type: SequencedFrameType;
  readonly runId: string;
  readonly threadId: string;
  readonly seq: number;
  readonly data: Record<string, unknown>;
  readonly schemaVersion?: 1;
  readonly idempotencyKey?: string | null;
  readonly createdAt?: string;
}
export type CanonicalFrame =
  HeartbeatCanonicalFrame | StreamErrorCanonicalFrame | SequencedCanonicalFrame;

export type ReplayFrame =
  | {
      readonly kind: "heartbeat";
      readonly runId: string;
      readonly threadId: string;
      readonly afterSeq: number;
    }
  | {
      readonly kind: "stream-error";
      readonly runId: string;
      readonly threadId: string;
      readonly afterSeq: number;
      readonly code: string;
      readonly message: string;
      readonly retryable: boolean;
      readonly requestId?: string;
    }
  | {
      readonly kind: "run-state";
      readonly runId: string;
      readonly threadId: string;
      readonly seq: number;
      readonly state: RunState;
      readonly reasonCode: ReasonCode;
    }
  | {
      readonly kind: "chat";
      readonly runId: string;
      readonly threadId: string;
      readonly seq: number;
      readonly event: ChatEvent;
    };

export type FrameCheck =
  | { readonly ok: true; readonly frame: ReplayFrame }
  | { readonly ok: false; readonly message: string };

export const FRAME_REFUSALS = {
  malformed: "Run replay returned a malformed canonical frame.",
  heartbeat: "Run replay returned a malformed heartbeat frame.",
  streamError: "Run replay returned a malformed stream error frame.",
  unrecognized: "Run replay returned an unrecognized canonical frame.",
  sequenced: "Run replay returned a malformed sequenced frame.",
  acceptance: "Run replay returned a malformed acceptance event.",
  runState: "Run replay returned a malformed run-state event.",
  payload: "Run replay event type did not match its payload.",
} as const;

type JsonObject = Record<string, unknown>;

function isObject(value: unknown): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isSafeIntegerAtLeast(value: unknown, minimum: number): value is number {
  return Number.isSafeInteger(value) && (value as number) >= minimum;
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

function isOptionalFinite(value: unknown): boolean {
  return value === undefined || value === null || isFiniteNumber(value);
}

function isNonEmptyString(value: unknown): value is string {
  return typeof value === "string" && value.length > 0;
}

/** True when `object` has every key of `required`, and no key outside `required` and `optional`. */
function hasKeys(
  object: JsonObject,
  required: readonly string[],
  optional: readonly string[] = [],
): boolean {
  for (const key of required) if (!(key in object)) return false;
  for (const key of Object.keys(object)) {
    if (!required.includes(key) && !optional.includes(key)) return false;
  }
  return true;
}

export function isValidUsageRecord(value: unknown): value is UsageRecord {
  return (
    isObject(value) &&
    isFiniteNumber(value.input) &&
    isFiniteNumber(value.output) &&
    isOptionalFinite(value.cacheRead) &&
    isOptionalFinite(value.cacheWrite) &&
    isOptionalFinite(value.costUsd)
  );
}

/** Whether `value` is a valid ChatEvent of the given type (extra fields allowed). */
export function isValidChatEvent(value: unknown, type: string): value is ChatEvent {
  if (!isObject(value) || value.type !== type) return false;
  switch (type) {
    case "session":
      return typeof value.threadId === "string" && typeof value.model === "string";
    case "tool_use_start":
      return typeof value.callId === "string" && typeof value.name === "string" && "input" in value;
    case "tool_use_end":
      return (
        typeof value.callId === "string" &&
        typeof value.resultPreview === "string" &&
        isFiniteNumber(value.durationMs) &&
        isFiniteNumber(value.resultBytes)
      );
    case "token":
      return typeof value.delta === "string";
    case "step_usage":
      return (
        Number.isSafeInteger(value.step) &&
        isValidUsageRecord(value.usage) &&
        isValidUsageRecord(value.cumulative)
      );
    case "quota_notice":
      return (
        (value.level === "info" || value.level === "warning") &&
        typeof value.message === "string" &&
        typeof value.degraded === "boolean"
      );
    case "done":
      return (
        typeof value.threadId === "string" &&
        typeof value.model === "string" &&
        isValidUsageRecord(value.usage) &&
        isObject(value.turn) &&
        Number.isSafeInteger(value.turn.user) &&
        Number.isSafeInteger(value.turn.assistant)
      );
    case "error":
      return typeof value.message === "string";
    default:
      return false;
  }
}

const TIMESTAMP =
  /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.\d+)?(?:[Zz]|[+-](\d{2}):(\d{2}))$/;

function daysInMonth(year: number, month: number): number {
  if (month === 2) {
    const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
    return leap ? 29 : 28;
  }
  return [4, 6, 9, 11].includes(month) ? 30 : 31;
}

/** RFC 3339 date-time with calendar checks; a leap second is refused. */
export function isValidTimestamp(value: unknown): value is string {
  if (typeof value !== "string") return false;
  const match = TIMESTAMP.exec(value);
  if (!match) return false;
  const [year, month, day, hour, minute, second] = match.slice(1, 7).map(Number) as [
    number,
    number,
    number,
    number,
    number,
    number,
  ];
  if (month < 1 || month > 12) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  if (match[7] !== undefined && (Number(match[7]) > 23 || Number(match[8]) > 59)) return false;
  return day >= 1 && day <= daysInMonth(year, month);
}

const HEARTBEAT_KEYS = ["type", "runId", "threadId", "afterSeq"];
const STREAM_ERROR_KEYS = ["type", "code", "message", "retryable", "runId", "threadId", "afterSeq"];
const SHORT_ENVELOPE_KEYS = ["type", "runId", "threadId", "seq", "data"];
const FULL_ENVELOPE_KEYS = [
  "type",
  "runId",
  "threadId",
  "seq",
  "schemaVersion",
  "idempotencyKey",
  "data",
  "createdAt",
];
const ACCEPTED_DATA_KEYS = [
  "runId",
  "threadId",
  "messageSeq",
  "turnOrder",
  "state",
  "stateCategory",
  "reasonCode",
];
const STATE_CHANGED_DATA_KEYS = ["from", "state", "stateCategory", "reasonCode"];

function refuse(message: string): FrameCheck {
  return { ok: false, message };
}

function checkEnvelope(frame: JsonObject): boolean {
  const short = hasKeys(frame, SHORT_ENVELOPE_KEYS);
  const full = hasKeys(frame, FULL_ENVELOPE_KEYS);
  if (!short && !full) return false;
  if (!isNonEmptyString(frame.runId) || !isNonEmptyString(frame.threadId)) return false;
  if (!isSafeIntegerAtLeast(frame.seq, 1) || !isObject(frame.data)) return false;
  if (full) {
    if (frame.schemaVersion !== 1) return false;
    if (frame.idempotencyKey !== null && typeof frame.idempotencyKey !== "string") return false;
    if (!isValidTimestamp(frame.createdAt)) return false;
  }
  return true;
}

function expectedCategory(state: string): string {
  return state.startsWith("waiting_for_") ? "waiting" : state;
}

/** Checks one raw replay record. Pure; never throws. */
export function parseCanonicalFrame(value: unknown): FrameCheck {
  if (!isObject(value) || typeof value.type !== "string") return refuse(FRAME_REFUSALS.malformed);
  const type = value.type;

  if (type === "heartbeat") {
    if (
      !hasKeys(value, HEARTBEAT_KEYS) ||
      typeof value.runId !== "string" ||
      typeof value.threadId !== "string" ||
      !isSafeIntegerAtLeast(value.afterSeq, 0)
    ) {
      return refuse(FRAME_REFUSALS.heartbeat);
    }
    return {
      ok: true,
      frame: {
        kind: "heartbeat",
        runId: value.runId,
        threadId: value.threadId,
        afterSeq: value.afterSeq,
      },
    };
  }

  if (type === "stream_error") {
    if (
      !hasKeys(value, STREAM_ERROR_KEYS, ["requestId"]) ||
      typeof value.code !== "string" ||
      typeof value.message !== "string" ||
      typeof value.retryable !== "boolean" ||
      typeof value.runId !== "string" ||
      typeof value.threadId !== "string" ||
      !isSafeIntegerAtLeast(value.afterSeq, 0) ||
      !(
        value.requestId === undefined ||
        value.requestId === null ||
        typeof value.requestId === "string"
      )
    ) {
      return refuse(FRAME_REFUSALS.streamError);
    }
    const frame: {
      kind: "stream-error";
      runId: string;
      threadId: string;
      afterSeq: number;
      code: string;
      message: string;
      retryable: boolean;
      requestId?: string;
    } = {
      kind: "stream-error",
      runId: value.runId,
      threadId: value.threadId,
      afterSeq: value.afterSeq,
      code: value.code,
      message: value.message,
      retryable: value.retryable,
    };
    if (typeof value.requestId === "string") frame.requestId = value.requestId;
    return { ok: true, frame };
  }

  if (!(SEQUENCED_FRAME_TYPES as readonly string[]).includes(type)) {
    return refuse(FRAME_REFUSALS.unrecognized);
  }
  if (!checkEnvelope(value)) return refuse(FRAME_REFUSALS.sequenced);
  const runId = value.runId as string;
  const threadId = value.threadId as string;
  const seq = value.seq as number;
  const data = value.data as JsonObject;

  if (type === "run.accepted") {
    if (
      !hasKeys(data, ACCEPTED_DATA_KEYS) ||
      data.runId !== runId ||
      data.threadId !== threadId ||
      !isSafeIntegerAtLeast(data.messageSeq, 0) ||
      !isSafeIntegerAtLeast(data.turnOrder, 0) ||
      data.state !== "queued" ||
      data.stateCategory !== "queued" ||
      data.reasonCode !== "accepted"
    ) {
      return refuse(FRAME_REFUSALS.acceptance);
    }
    return {
      ok: true,
      frame: { kind: "run-state", runId, threadId, seq, state: "queued", reasonCode: "accepted" },
    };
  }

  if (type === "run.state_changed") {
    const { state, reasonCode } = data;
    if (
      !hasKeys(data, STATE_CHANGED_DATA_KEYS, ["controlRequestId"]) ||
      !isRunState(data.from) ||
      !isRunState(state) ||
      typeof data.stateCategory !== "string" ||
      !(STATE_CATEGORIES as readonly string[]).includes(data.stateCategory) ||
      data.stateCategory !== expectedCategory(state) ||
      typeof reasonCode !== "string" ||
      !(REASON_CODES as readonly string[]).includes(reasonCode) ||
      !(
        data.controlRequestId === undefined ||
        data.controlRequestId === null ||
        typeof data.controlRequestId === "string"
      )
    ) {
      return refuse(FRAME_REFUSALS.runState);
    }
    return {
      ok: true,
      frame: {
        kind: "run-state",
        runId,
        threadId,
        seq,
        state,
        reasonCode: reasonCode as ReasonCode,
      },
    };
  }

  const eventType = type.slice("chat.".length);
  if (!isValidChatEvent(data, eventType)) return refuse(FRAME_REFUSALS.payload);
  return { ok: true, frame: { kind: "chat", runId, threadId, seq, event: data } };
}

// ---------------------------------------------------------------------------
// Event stream reader

export function abortError(): DOMException {
  return new DOMException("Aborted", "AbortError");
}

const EVENT_SEPARATOR = "\n\n";

/** The JSON text of one event, or undefined when it carries no data lines. */
function eventData(event: string): string | undefined {
  // Lines are visited in place: no array of lines, and no joining for the
  // usual event with a single data line.
  let first: string | undefined;
  let rest: string[] | undefined;
  let start = 0;
  while (start <= event.length) {
    let end = event.indexOf("\n", start);
    if (end < 0) end = event.length;
    const line = (start === 0 && end === event.length ? event : event.slice(start, end)).trim();
    if (line.startsWith("data:")) {
      const part = line.slice(5).trimStart();
      if (first === undefined) first = part;
      else if (rest === undefined) rest = [part];
      else rest.push(part);
    }
    start = end + 1;
  }
  if (first === undefined) return undefined;
  const text = rest === undefined ? first : [first, ...rest].join("\n");
  return text === "" ? undefined : text;
}

function parseEvent(event: string): { value: unknown } | undefined {
  const text = eventData(event);
  if (text === undefined) return undefined;
  try {
    return { value: JSON.parse(text) };
  } catch {
    throw new ApiClientError("Malformed SSE JSON", {
      code: "SSE_FRAME_MALFORMED_SAFETY_CONFLICT",
    });
  }
}

/**
 * Lazily yields the JSON value of every event of a server-sent events body.
 * Ends with "No response body", "Malformed SSE JSON"
 * ("SSE_FRAME_MALFORMED_SAFETY_CONFLICT"), an abort error, the inactive
 * authentication failure, or the transport's own error.
 */
export async function* readEventStream(
  response: Response,
  signal?: AbortSignal,
): AsyncGenerator<unknown, void, undefined> {
  if (response.body === null) throw new Error("No response body");
  const binding = responseAuthBinding(response);
  const checkBinding = () => {
    if (binding) assertAuthActive(binding);
  };
  const reader = response.body.getReader();
  const decoder = new TextDecoder("utf-8");
  // The unfinished event is kept as the pieces it arrived in and joined once
  // it is complete, so a long event costs time in proportion to its length.
  let pending: string[] = [];
  let pendingEndsWithNewline = false;
  try {
    for (;;) {
      checkBinding();
      if (signal?.aborted) throw abortError();
      const chunk = await reader.read();
      checkBinding();
      if (chunk.done) break;
      const text = decoder.decode(chunk.value, { stream: true });
      if (text === "") continue;
      let start = 0;
      // A separator straddling the held tail and this text.
      if (pendingEndsWithNewline && text.charCodeAt(0) === 10) {
        const held = pending.join("");
        pending = [];
        start = 1;
        const parsed = parseEvent(held.slice(0, -1));
        if (parsed) yield parsed.value;
      }
      for (;;) {
        const end = text.indexOf(EVENT_SEPARATOR, start);
        if (end < 0) break;
        const piece = text.slice(start, end);
        const event = pending.length === 0 ? piece : pending.join("") + piece;
        pending = [];
        start = end + EVENT_SEPARATOR.length;
        const parsed = parseEvent(event);
        if (parsed) yield parsed.value;
      }
      if (start < text.length) {
        pending.push(start === 0 ? text : text.slice(start));
        pendingEndsWithNewline = text.charCodeAt(text.length - 1) === 10;
      } else {
        pendingEndsWithNewline = false;
      }
    }
    // A final event without its blank line is still delivered; a separator can
    // only appear here if the decoder's flush completed one.
    const tail = pending.join("") + decoder.decode();
    pending = [];
    for (const piece of tail.split(EVENT_SEPARATOR)) {
      const parsed = parseEvent(piece);
      if (parsed) yield parsed.value;
    }
  } finally {
    try {
      reader.cancel().catch(() => {});
    } catch {
      // The connection is released either way.
    }
  }
}
