// Work threads: long-running builds started by a tool call and followed live
// in a build card. This module finds a build in a tool call's result preview,
// talks to the three build operations (line-based event stream, interrupt,
// agent thread), and keeps one card's state in a `WorkThreadFollower` that the
// view reads through subscribe/getSnapshot. The formats and derived values of
// the card are plain functions.
//
// Every failure becomes an ErrorPresentation of scope "work", so the card never
// claims that work stopped or runs when the connection alone cannot tell.
import {
  ApiClientError,
  apiBaseUrl,
  assertAuthGeneration,
  authorizedFetch,
  currentAuthGeneration,
  errorFromResponse,
  NOT_AUTHENTICATED_MESSAGE,
  pathSegment,
  sendAuthenticated,
} from "../core/apiClient";
import { classifyFailure, type ErrorPresentation, type FailureOperation } from "../core/failures";

// ---- Which tool calls start a build ----

export const BUILD_TOOL_NAMES: readonly string[] = ["spawn_worker", "run_pre_merge_check"];
const BUILD_ID_KEYS = ["build_id", "check_id"] as const;
const BUILD_ID_MAX_DEPTH = 3;
const BUILD_ID_PATTERN = /"(build_id|check_id)"\s*:\s*"([^"]*)"/;

function searchBuildId(value: unknown, depth: number): string | undefined {
  if (typeof value !== "object" || value === null || depth > BUILD_ID_MAX_DEPTH) return undefined;
  if (!Array.isArray(value)) {
    const record = value as Record<string, unknown>;
    for (const key of BUILD_ID_KEYS) {
      const candidate = record[key];
      if (typeof candidate === "string" && candidate.trim() !== "") return candidate;
    }
  }
  for (const member of Object.values(value)) {
    const found = searchBuildId(member, depth + 1);
    if (found !== undefined) return found;
  }
  return undefined;
}

/** The build id in a result preview: a JSON search to depth 3, else the first quoted key match. */
export function buildIdFromPreview(preview: string): string | undefined {
  try {
    const found = searchBuildId(JSON.parse(preview), 0);
    if (found !== undefined) return found;
  } catch {
    // Not JSON: the text match below still applies.
  }
  // An empty or blank id names no build, so it makes no card.
  const id = BUILD_ID_PATTERN.exec(preview)?.[2];
  return id !== undefined && id.trim() !== "" ? id : undefined;
}

/** The build a tool call started, when it is a build tool with a result preview. */
export function buildIdForTool(
  name: string,
  resultPreview: string | undefined,
): string | undefined {
  if (!BUILD_TOOL_NAMES.includes(name) || !resultPreview) return undefined;
  return buildIdFromPreview(resultPreview);
}

// ---- Records ----

export interface WorkUsage {
  input?: number;
  output?: number;
  cacheRead?: number;
  cacheWrite?: number;
  costUsd?: number;
}

export interface WorkStatus {
  status: string;
  task?: { identifier?: string; title?: string };
  phase?: string;
  usage?: WorkUsage;
  startedAt?: number | string;
  updatedAt?: number | string;
  durationMs?: number;
  prUrls?: string[];
  steerer?: { approve?: boolean; summary?: string };
  error?: string;
}

export interface TraceEvent {
  actor?: string;
  title: string;
  body?: string;
  tickId?: string | number;
  seq?: number;
}

export type WorkEventRecord =
  | { type: "status"; status: WorkStatus }
  | { type: "trace"; event: TraceEvent }
  | { type: "end" }
  | { type: string; [key: string]: unknown };

export interface WorkThreadEntry {
  seq?: number;
  type?: string;
  actor?: string;
  content?: unknown;
}

export interface WorkThread {
  seededIntent?: string;
  events: WorkThreadEntry[];
  usageSummary?: { calls?: number; costUsd?: number; [key: string]: unknown };
}

export type InterruptResult = { ok: boolean; note: string } | { error: ErrorPresentation };

function workPresentation(failure: unknown, operation: FailureOperation): ErrorPresentation {
  return classifyFailure(failure, { scope: "work", operation });
}

function buildPath(buildId: string, tail: string): string {
  return `/builds/${pathSegment(buildId)}/${tail}`;
}

// ---- The work-event stream ----

function parseEventLine(line: string): WorkEventRecord | undefined {
  const trimmed = line.trim();
  if (!trimmed.startsWith("data: ")) return undefined;
  try {
    const value: unknown = JSON.parse(trimmed.slice(6));
    if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
    if (typeof (value as { type?: unknown }).type !== "string") return undefined;
    return value as WorkEventRecord;
  } catch {
    return undefined;
  }
}

/**
 * Reads "data: {json}" lines from a work-event body. The authentication
 * generation is checked around every chunk and before every record, so
 * nothing read under a replaced session is delivered. Stops after "end".
 */
export async function* readWorkEvents(
  body: ReadableStream<Uint8Array>,
  generation: number,
  checkGeneration: (generation: number) => void = assertAuthGeneration,
): AsyncGenerator<WorkEventRecord> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let pending = "";
  try {
    for (;;) {
      checkGeneration(generation);
      const { done, value } = await reader.read();
      checkGeneration(generation);
      if (done) break;
      pending += decoder.decode(value, { stream: true });
      const lines = pending.split("\n");
      pending = lines.pop() ?? "";
      for (const line of lines) {
        const record = parseEventLine(line);
        if (!record) continue;
        checkGeneration(generation);
        yield record;
        if (record.type === "end") return;
      }
    }
    pending += decoder.decode();
    const record = parseEventLine(pending);
    if (record) {
      checkGeneration(generation);
      yield record;
    }
  } finally {
    reader.cancel().catch(() => {});
  }
}

/** GET /builds/{buildId}/events: the build's live records until "end" or the signal. */
export async function* streamWorkEvents(
  buildId: string,
  signal?: AbortSignal,
): AsyncGenerator<WorkEventRecord> {
  const auth = currentAuthGeneration();
  if (!auth) throw new Error(NOT_AUTHENTICATED_MESSAGE);
  const init: RequestInit = {};
  if (signal) init.signal = signal;
  const response = await authorizedFetch(`${apiBaseUrl()}${buildPath(buildId, "events")}`, init);
  if (!response.ok) throw await errorFromResponse(response, "WORK_EVENTS_FAILED");
  if (!response.body) throw new Error("No response body");
  yield* readWorkEvents(response.body, auth.generation);
}

export const INTERRUPT_TIMEOUT_MS = 5000;
export const THREAD_TIMEOUT_MS = 10000;

/** POST /builds/{buildId}/interrupt; failures come back as presentations, never raised. */
export async function interruptWork(buildId: string): Promise<InterruptResult> {
  try {
    const { response, done } = await sendAuthenticated({
      path: buildPath(buildId, "interrupt"),
      method: "POST",
      timeoutMs: INTERRUPT_TIMEOUT_MS,
    });
    try {
      if (!response.ok) {
        const error = await errorFromResponse(response, "WORK_INTERRUPT_FAILED");
        return { error: workPresentation(error, "interrupt-work") };
      }
      let answer: unknown = {};
      try {
        answer = JSON.parse(await response.text());
      } catch {
        answer = {};
      }
      const record = typeof answer === "object" && answer !== null ? answer : {};
      const { ok, note } = record as { ok?: unknown; note?: unknown };
      return { ok: ok === true, note: typeof note === "string" ? note : "" };
    } finally {
      done();
    }
  } catch (failure) {
    return { error: workPresentation(failure, "interrupt-work") };
  }
}

/** GET /builds/{buildId}/thread: the agent thread, or none (404, or no events list). */
export async function loadWorkThread(buildId: string): Promise<WorkThread | undefined> {
  const { response, done } = await sendAuthenticated({
    path: buildPath(buildId, "thread"),
    timeoutMs: THREAD_TIMEOUT_MS,
  });
  try {
    if (response.status === 404) return undefined;
    if (!response.ok) throw await errorFromResponse(response, "WORK_THREAD_FAILED");
    const answer: unknown = await response.json();
    if (typeof answer !== "object" || answer === null) return undefined;
    const record = answer as Record<string, unknown>;
    const thread = "thread" in record && record.thread !== undefined ? record.thread : record;
    if (typeof thread !== "object" || thread === null) return undefined;
    if (!Array.isArray((thread as { events?: unknown }).events)) return undefined;
    const result = { ...(thread as WorkThread) };
    if (record.usageSummary !== undefined) {
      result.usageSummary = record.usageSummary as WorkThread["usageSummary"];
    }
    return result;
  } finally {
    done();
  }
}

// ---- One card's state ----

export type WorkConnection = "connecting" | "open" | "ended" | "failed";
export type InterruptState = "idle" | "sending" | "sent" | "failed";
export type ThreadState = "idle" | "loading" | "loaded" | "empty" | "error";

export interface WorkCardState {
  readonly status?: WorkStatus;
  readonly trace: readonly TraceEvent[];
  readonly connection: WorkConnection;
  readonly connectionError?: ErrorPresentation;
  readonly reconnectCount: number;
  readonly connectedAt: number;
  readonly lastEventAt: number;
  readonly clock: number;
  readonly expanded: boolean;
  readonly toggledByUser: boolean;
  readonly interrupt: InterruptState;
  readonly interruptAllowed: boolean;
  readonly interruptError?: ErrorPresentation;
  readonly threadOpen: boolean;
  readonly thread?: WorkThread;
  readonly threadState: ThreadState;
  readonly threadError?: ErrorPresentation;
}

export function initialWorkCardState(now: number): WorkCardState {
  return {
    trace: [],
    connection: "connecting",
    reconnectCount: 0,
    connectedAt: now,
    lastEventAt: now,
    clock: now,
    expanded: true,
    toggledByUser: false,
    interrupt: "idle",
    interruptAllowed: false,
    threadOpen: false,
    threadState: "idle",
  };
}

/** What a follower needs from the outside; replaced by fakes in tests. */
export interface WorkOperations {
  streamEvents(buildId: string, signal: AbortSignal): AsyncIterable<WorkEventRecord>;
  interrupt(buildId: string): Promise<InterruptResult>;
  loadThread(buildId: string): Promise<WorkThread | undefined>;
  now(): number;
}

export const defaultWorkOperations: WorkOperations = {
  streamEvents: streamWorkEvents,
  interrupt: interruptWork,
  loadThread: loadWorkThread,
  now: () => Date.now(),
};

export const CLOCK_TICK_MS = 1000;
export const STALE_AFTER_MS = 300_000;

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/**
 * Follows one build for one card: the event stream (reopened on reconnect),
 * the interrupt and the agent thread. Results that arrive after the card was
 * left or reconnected are dropped.
 */
export class WorkThreadFollower {
  private state: WorkCardState;
  private readonly listeners = new Set<() => void>();
  private stream: AbortController | undefined;
  private ticker: ReturnType<typeof setInterval> | undefined;
  private running = false;

  constructor(
    readonly buildId: string,
    private readonly operations: WorkOperations = defaultWorkOperations,
  ) {
    this.state = initialWorkCardState(operations.now());
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): WorkCardState => this.state;

  /** Starts following (on showing the card). */
  start(): void {
    if (this.running) return;
    this.running = true;
    this.follow();
  }

  /** Stops following (on leaving the card): the stream is aborted, the clock stops. */
  stop(): void {
    this.running = false;
    this.stream?.abort();
    this.stream = undefined;
    this.updateTicker();
  }

  reconnect(): void {
    this.set({
      interrupt: "idle",
      interruptError: undefined,
      reconnectCount: this.state.reconnectCount + 1,
    });
    if (this.running) this.follow();
  }

  toggleExpanded(): void {
    this.set({ expanded: !this.state.expanded, toggledByUser: true });
  }

  async interrupt(): Promise<void> {
    if (this.state.interrupt === "sending" || this.state.interrupt === "sent") return;
    const round = this.state.reconnectCount;
    this.set({ interrupt: "sending", interruptAllowed: false, interruptError: undefined });
    const result = await this.operations.interrupt(this.buildId);
    if (!this.running || this.state.reconnectCount !== round) return;
    if ("error" in result) {
      this.set({ interrupt: "failed", interruptError: result.error });
    } else if (!result.ok) {
      const rejected = new ApiClientError("Interrupt was not accepted", {
        code: "WORK_INTERRUPT_REJECTED",
      });
      this.set({
        interrupt: "failed",
        interruptError: workPresentation(rejected, "interrupt-work"),
      });
    } else {
      this.set({ interrupt: "sent" });
    }
  }

  async toggleThread(): Promise<void> {
    const open = !this.state.threadOpen;
    this.set({ threadOpen: open });
    if (!open || this.state.threadState !== "idle") return;
    this.set({ threadState: "loading", threadError: undefined });
    try {
      const thread = await this.operations.loadThread(this.buildId);
      this.set(thread ? { thread, threadState: "loaded" } : { threadState: "empty" });
    } catch (failure) {
      this.set({ threadState: "error", threadError: workPresentation(failure, "read-work") });
    }
  }

  private follow(): void {
    this.stream?.abort();
    const controller = new AbortController();
    this.stream = controller;
    const now = this.operations.now();
    this.set({
      trace: [],
      connection: "connecting",
      connectionError: undefined,
      interruptAllowed: false,
      connectedAt: now,
      lastEventAt: now,
      clock: now,
    });
    void this.read(controller);
  }

  private async read(controller: AbortController): Promise<void> {
    const { signal } = controller;
    let sawStatus = false;
    try {
      for await (const record of this.operations.streamEvents(this.buildId, signal)) {
        if (signal.aborted) return;
        const now = this.operations.now();
        const patch: { -readonly [K in keyof WorkCardState]?: WorkCardState[K] } = {
          lastEventAt: now,
          clock: now,
        };
        if (this.state.connection === "connecting") patch.connection = "open";
        if (record.type === "status" && isRecord(record.status)) {
          const status = record.status as unknown as WorkStatus;
          sawStatus = true;
          patch.status = status;
          patch.interruptAllowed = status.status === "running";
        } else if (record.type === "trace" && isRecord(record.event)) {
          patch.trace = [...this.state.trace, record.event as unknown as TraceEvent];
        }
        this.set(patch);
        if (record.type === "end") break;
      }
      if (signal.aborted) return;
      if (sawStatus) {
        this.set({ interruptAllowed: false, connection: "ended" });
      } else {
        const missing = new ApiClientError("Execution provider returned no work status", {
          code: "WORK_STATUS_UNAVAILABLE",
        });
        this.set({
          interruptAllowed: false,
          connection: "failed",
          connectionError: workPresentation(missing, "stream-work"),
        });
      }
    } catch (failure) {
      if (signal.aborted) return;
      this.set({
        interruptAllowed: false,
        connection: "failed",
        connectionError: workPresentation(failure, "stream-work"),
      });
    }
  }

  private set(patch: Partial<WorkCardState>): void {
    let next: WorkCardState = { ...this.state, ...patch };
    // A finished build folds itself away unless the user has chosen otherwise.
    if (deriveWork(next).finished && !next.toggledByUser && next.expanded) {
      next = { ...next, expanded: false };
    }
    this.state = next;
    this.updateTicker();
    for (const listener of this.listeners) listener();
  }

  private updateTicker(): void {
    const ticking = this.running && deriveWork(this.state).live;
    if (ticking && this.ticker === undefined) {
      this.ticker = setInterval(() => this.set({ clock: this.operations.now() }), CLOCK_TICK_MS);
    } else if (!ticking && this.ticker !== undefined) {
      clearInterval(this.ticker);
      this.ticker = undefined;
    }
  }
}

// ---- Derived values ----

export interface WorkDerived {
  running: boolean;
  live: boolean;
  finished: boolean;
  stale: boolean;
  /** Milliseconds, or undefined when unknown. */
  elapsedMs: number | undefined;
}

function timeOf(value: number | string | undefined): number | undefined {
  if (typeof value === "number") return Number.isFinite(value) ? value : undefined;
  if (typeof value === "string") {
    const parsed = Date.parse(value);
    return Number.isNaN(parsed) ? undefined : parsed;
  }
  return undefined;
}

export function deriveWork(state: WorkCardState): WorkDerived {
  const status = state.status;
  const running = status?.status === "running";
  const live = running && state.connection === "open";
  const finished = status !== undefined && !running;
  const stale =
    running &&
    (state.connection === "ended" ||
      state.connection === "failed" ||
      state.clock - state.lastEventAt > STALE_AFTER_MS);
  let elapsedMs: number | undefined;
  if (status) {
    if (live) {
      elapsedMs = state.clock - (timeOf(status.startedAt) ?? state.connectedAt);
    } else if (typeof status.durationMs === "number") {
      elapsedMs = status.durationMs;
    } else {
      const started = timeOf(status.startedAt);
      const updated = timeOf(status.updatedAt);
      if (started !== undefined && updated !== undefined) elapsedMs = updated - started;
    }
  }
  return { running, live, finished, stale, elapsedMs };
}

export type PillStyle = "error" | "connecting" | "running" | "shipped" | "noop";

export interface StatusPill {
  text: string;
  style: PillStyle;
  /** Announced to assistive technology as a status update. */
  announce: boolean;
}

export function statusPill(state: WorkCardState): StatusPill {
  const status = state.status?.status;
  if (status === undefined) {
    return state.connection === "failed"
      ? { text: "unavailable", style: "error", announce: true }
      : { text: "waiting for status", style: "connecting", announce: true };
  }
  if (status === "running" && (state.connection === "ended" || state.connection === "failed")) {
    return { text: "disconnected · last reported running", style: "connecting", announce: true };
  }
  switch (status) {
    case "running":
      return { text: "running", style: "running", announce: false };
    case "shipped":
      return { text: "shipped", style: "shipped", announce: false };
    case "noop":
      return { text: "no changes", style: "noop", announce: false };
    case "error":
      return { text: "failed", style: "error", announce: false };
    default:
      return { text: status, style: "noop", announce: false };
  }
}

// ---- Formats ----

/** "59s", "1m 1s", "1h 0m"; empty for a negative or unknown value. */
export function formatElapsed(ms: number | undefined): string {
  if (ms === undefined || !Number.isFinite(ms) || ms < 0) return "";
  const seconds = Math.floor(ms / 1000);
  if (seconds < 60) return `${seconds}s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}m ${seconds % 60}s`;
  return `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
}

/** "999", "1.5k", "12k", "2.5M". */
export function formatTokenCount(count: number): string {
  if (count < 1000) return String(count);
  if (count < 1_000_000) return `${(count / 1000).toFixed(count < 10_000 ? 1 : 0)}k`;
  return `${(count / 1_000_000).toFixed(1)}M`;
}

/** "$" with 4 decimals under one cent, otherwise 2. */
export function formatWorkCost(costUsd: number): string {
  return `$${costUsd.toFixed(costUsd < 0.01 ? 4 : 2)}`;
}

export function formatWorkUsage(usage: WorkUsage): string {
  let text = `${formatTokenCount(usage.input ?? 0)} in · ${formatTokenCount(usage.output ?? 0)} out`;
  if ((usage.cacheRead ?? 0) > 0 || (usage.cacheWrite ?? 0) > 0) {
    text += ` · ${formatTokenCount(usage.cacheRead ?? 0)} cached`;
  }
  return text;
}

/** "owner/repo#12" for a GitHub pull request, host and path for another URL, else the text. */
export function pullRequestLabel(url: string): string {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return url;
  }
  const segments = parsed.pathname.split("/").filter((segment) => segment !== "");
  const host = parsed.hostname.toLowerCase();
  if (
    (host === "github.com" || host === "www.github.com") &&
    segments.length === 4 &&
    segments[2] === "pull" &&
    /^\d+$/.test(segments[3]!)
  ) {
    return `${segments[0]}/${segments[1]}#${segments[3]}`;
  }
  return `${parsed.hostname}${parsed.pathname}`;
}

const ENTRY_CONTENT_LIMIT = 600;

function contentText(content: unknown): string {
  if (typeof content === "string") return content;
  if (Array.isArray(content)) {
    return content
      .map((item) => {
        if (typeof item === "string") return item;
        if (isRecord(item) && typeof item.text === "string") return item.text;
        return JSON.stringify(item);
      })
      .join(" ");
  }
  return JSON.stringify(content) ?? "";
}

function entryText(content: unknown): string {
  if (typeof content === "string") return content;
  if (isRecord(content)) {
    if (typeof content.text === "string") return content.text;
    if (typeof content.message === "string") return content.message;
    if (content.content !== undefined) return contentText(content.content);
  }
  return JSON.stringify(content) ?? "";
}

/** One agent-thread entry as a single line of at most 600 characters. */
export function threadEntryContent(content: unknown): string {
  const text = entryText(content).replace(/\s+/g, " ").trim();
  return text.length > ENTRY_CONTENT_LIMIT ? `${text.slice(0, ENTRY_CONTENT_LIMIT - 1)}…` : text;
}

/** The time of the last confirmed event: hour, minute and second in the user's locale. */
export function formatConfirmedTime(ms: number, locale?: string): string {
  return new Date(ms).toLocaleTimeString(locale, {
    hour: "numeric",
    minute: "2-digit",
    second: "2-digit",
  });
}
