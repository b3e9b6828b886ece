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
const LINE_FEED = 10;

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

function malformed(): ApiClientError {
  return new ApiClientError("Malformed SSE JSON", {
    code: "SSE_FRAME_MALFORMED_SAFETY_CONFLICT",
  });
}

function parseData(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    throw malformed();
  }
}

/** Visible ASCII: never removed by trimming, so it bounds a line exactly. */
function isVisibleAscii(code: number): boolean {
  return code > 32 && code < 127;
}

/** No event: the event carried no data. */
const NO_EVENT: unique symbol = Symbol("no event");

/**
 * The value of the event text[from, to) without a line feed inside. The usual
 * single `data:` line is parsed in place; anything else takes the general path.
 */
function parseSingleLine(text: string, from: number, to: number): unknown {
  if (to - from > 6 && text.startsWith("data:", from) && isVisibleAscii(text.charCodeAt(to - 1))) {
    const after = text.charCodeAt(from + 5);
    if (after === 32 && isVisibleAscii(text.charCodeAt(from + 6))) {
      return parseData(text.slice(from + 6, to));
    }
    if (isVisibleAscii(after)) return parseData(text.slice(from + 5, to));
  }
  return parseEvent(text.slice(from, to));
}

function parseEvent(event: string): unknown {
  const text = eventData(event);
  return text === undefined ? NO_EVENT : parseData(text);
}

type Step = IteratorResult<unknown, void>;
const finished = (): Step => ({ value: undefined, done: true });

/**
 * The reader behind `readEventStream`. Events are cut out of the current
 * decoded chunk one at a time, as the consumer asks, so a record that is ready
 * costs no chunk read and no extra turn of the event loop. The unfinished event
 * is kept as the pieces it arrived in and joined once it is complete, so a long
 * event costs time in proportion to its length.
 */
class EventStreamReader implements AsyncGenerator<unknown, void, undefined> {
  private state: "idle" | "open" | "ended" = "idle";
  private reader: ReadableStreamDefaultReader<Uint8Array> | undefined;
  private readonly decoder = new TextDecoder("utf-8");
  /**
   * Decodes whole chunks. A chunk that ends in an ASCII byte, after one that
   * did too, leaves nothing for the streaming decoder to carry, so it can be
   * decoded on its own, which some engines do several times faster. Only once
   * the streaming decoder has given text (past any byte-order mark at the
   * start, which it drops), since this one keeps a byte-order mark as text.
   */
  private readonly wholeDecoder = new TextDecoder("utf-8", { ignoreBOM: true });
  private decoderCarries = false;
  private decoderStarted = false;
  private checkBinding: () => void = () => {};
  /** The decoded text being read, and where its unread part begins. */
  private text = "";
  private at = 0;
  /** The unfinished event held from earlier chunks. */
  private pending: string[] = [];
  private pendingEndsWithNewline = false;
  /** The body has ended; `text` is the last of it. */
  private bodyDone = false;
  /** The operation in progress, which later calls wait for. */
  private busy: Promise<unknown> | undefined;

  constructor(
    private readonly response: Response,
    private readonly signal: AbortSignal | undefined,
  ) {}

  [Symbol.asyncIterator](): this {
    return this;
  }

  next(): Promise<Step> {
    if (this.busy) return this.after(() => this.step());
    return this.step();
  }

  return(value?: PromiseLike<void> | void): Promise<Step> {
    const end = () => {
      this.close();
      return Promise.resolve(value).then((settled) => ({ value: settled, done: true as const }));
    };
    return this.busy ? this.after(end) : end();
  }

  throw(error?: unknown): Promise<Step> {
    const end = () => {
      this.close();
      return Promise.reject(error);
    };
    return this.busy ? this.after(end) : end();
  }

  /** The next record: at once when one is ready, else after reading more. */
  private step(): Promise<Step> {
    try {
      const ready = this.stepReady();
      if (ready) return Promise.resolve(ready);
    } catch (error) {
      return Promise.reject(error);
    }
    return this.track(this.pull());
  }

  private async pull(): Promise<Step> {
    for (;;) {
      try {
        await this.readMore();
      } catch (error) {
        this.close();
        throw error;
      }
      const ready = this.stepReady();
      if (ready) return ready;
    }
  }

  /** The next record out of what is held, or undefined when more must be read. */
  private stepReady(): Step | undefined {
    if (this.state === "ended") return finished();
    try {
      if (this.state === "idle") this.open();
      for (;;) {
        if (this.bodyDone && this.at > this.text.length) {
          this.close();
          return finished();
        }
        const value = this.take();
        if (value !== NO_EVENT) return { value, done: false };
        if (!this.bodyDone && (this.at >= this.text.length || this.pending.length > 0)) {
          return undefined;
        }
      }
    } catch (error) {
      this.close();
      throw error;
    }
  }

  private after(operation: () => Promise<Step>): Promise<Step> {
    const previous = this.busy as Promise<unknown>;
    return this.track(previous.then(operation, operation));
  }

  private track<T>(operation: Promise<T>): Promise<T> {
    this.busy = operation;
    const clear = () => {
      if (this.busy === operation) this.busy = undefined;
    };
    operation.then(clear, clear);
    return operation;
  }

  private open(): void {
    const body = this.response.body;
    if (body === null) {
      this.state = "ended";
      throw new Error("No response body");
    }
    const binding = responseAuthBinding(this.response);
    if (binding) this.checkBinding = () => assertAuthActive(binding);
    this.reader = body.getReader();
    this.state = "open";
  }

  /** Ends the sequence and releases the connection (once). */
  private close(): void {
    const reader = this.reader;
    this.state = "ended";
    this.reader = undefined;
    this.text = "";
    this.pending = [];
    if (!reader) return;
    try {
      reader.cancel().catch(() => {});
    } catch {
      // The connection is released either way.
    }
  }

  /** Reads and decodes the next chunk into `text`; at the end, the held tail. */
  private async readMore(): Promise<void> {
    const reader = this.reader as ReadableStreamDefaultReader<Uint8Array>;
    for (;;) {
      this.checkBinding();
      if (this.signal?.aborted) throw abortError();
      const chunk = await reader.read();
      this.checkBinding();
      if (chunk.done) {
        // A final event without its blank line is still delivered; a separator
        // can only appear here if the decoder's flush completed one.
        this.text = this.pending.join("") + this.decoder.decode();
        this.pending = [];
        this.at = 0;
        this.bodyDone = true;
        return;
      }
      const text = this.decode(chunk.value);
      if (text === "") continue;
      this.text = text;
      this.at = 0;
      return;
    }
  }

  private decode(bytes: Uint8Array): string {
    const endsInAscii = bytes.length > 0 && (bytes[bytes.length - 1] as number) < 0x80;
    let text: string;
    if (this.decoderStarted && !this.decoderCarries && endsInAscii) {
      text = this.wholeDecoder.decode(bytes);
    } else {
      text = this.decoder.decode(bytes, { stream: true });
      if (text !== "") this.decoderStarted = true;
    }
    if (bytes.length > 0) this.decoderCarries = !endsInAscii;
    return text;
  }

  /**
   * The next event's value out of `text`, or NO_EVENT when the event carried
   * no data or none is complete (then the unread part is held in `pending`).
   */
  private take(): unknown {
    const text = this.text;
    const at = this.at;
    if (this.bodyDone) {
      if (at > text.length) return NO_EVENT;
      let end = text.indexOf(EVENT_SEPARATOR, at);
      if (end < 0) end = text.length;
      this.at = end + EVENT_SEPARATOR.length;
      return parseEvent(text.slice(at, end));
    }
    if (this.pending.length > 0) return this.takeHeld();
    if (at >= text.length) return NO_EVENT;
    const lineEnd = text.indexOf("\n", at);
    if (lineEnd >= 0 && text.charCodeAt(lineEnd + 1) === LINE_FEED) {
      // The usual event: one line, then the blank line.
      this.at = lineEnd + 2;
      return parseSingleLine(text, at, lineEnd);
    }
    const end = lineEnd < 0 ? -1 : text.indexOf(EVENT_SEPARATOR, lineEnd + 1);
    if (end < 0) {
      this.hold(at);
      return NO_EVENT;
    }
    this.at = end + EVENT_SEPARATOR.length;
    return parseEvent(text.slice(at, end));
  }

  /** Completes the held event with the start of `text`, if its end is there. */
  private takeHeld(): unknown {
    const text = this.text;
    let event: string;
    if (this.pendingEndsWithNewline && text.charCodeAt(0) === LINE_FEED) {
      // A separator straddling the held tail and this text.
      event = this.pending.join("").slice(0, -1);
      this.at = 1;
    } else {
      const found = text.indexOf(EVENT_SEPARATOR);
      if (found < 0) {
        this.hold(0);
        return NO_EVENT;
      }
      // Joined in one go, so a long event is copied once.
      this.pending.push(text.slice(0, found));
      event = this.pending.join("");
      this.at = found + EVENT_SEPARATOR.length;
    }
    this.pending = [];
    return event.indexOf("\n") < 0 ? parseSingleLine(event, 0, event.length) : parseEvent(event);
  }

  /** Keeps text[from…] as part of the unfinished event. */
  private hold(from: number): void {
    const text = this.text;
    this.pending.push(from === 0 ? text : text.slice(from));
    this.pendingEndsWithNewline = text.charCodeAt(text.length - 1) === LINE_FEED;
    this.text = "";
    this.at = 0;
  }
}

/**
 * Lazily yields the JSON value of every event of a server-sent events body.
 * Ends with "No response body", "Malformed SSE JSON"
 * ("SSE_FRAME_MALFORMED_SAFETY_CONFLICT"), an abort error, the inactive
 * authentication failure, or the transport's own error.
 */
export function readEventStream(
  response: Response,
  signal?: AbortSignal,
): AsyncGenerator<unknown, void, undefined> {
  return new EventStreamReader(response, signal);
}
