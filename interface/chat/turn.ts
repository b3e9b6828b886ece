// The turn procedure: runs one turn of a chat controller from the user's
// message (or a retry, or the resumption of an unsettled turn) to its
// settlement. It opens the pair in the conversation, pulls the run adapter's
// events, turns them into delivery states, reply content, session cost and
// recovery records, and ends the turn as completed or failed.
//
// Everything runs on the interface's single event loop, but the procedure
// waits on the network between steps, so every step after a wait first checks
// the turn guard: the controller is mounted, the turn is still the active,
// unretired, unaborted one, the event's session snapshot is the turn's, and
// that session is still the active one. A step whose guard fails does nothing,
// which is how late results of an old turn or an old session are dropped.
//
// A turn owns an abort handle (passed to every request it makes) and its
// timers. It is active from the moment it takes the sending lock, settled when
// it releases it, and retired once settled with no timer left (or earlier when
// the next turn starts, the controller is discarded or the session changes).
// Retiring cancels its timers and aborts its requests.
import {
  ApiClientError,
  type AuthGeneration,
  assertAuthSnapshot,
  currentAuthGeneration,
  isApiClientError,
} from "../core/apiClient";
import {
  type Acceptance,
  classifyFailure,
  type ErrorPresentation,
  type FailureOperation,
} from "../core/failures";
import type { SessionUsageResponse } from "../core/serviceInterface";
import {
  type ActivityFold,
  type AssistantMessage,
  type AssistantPatch,
  type ConversationEvent,
  conversationReducer,
  type DeliveryState,
  foldAccepted,
  foldActivity,
  newMessageId,
  startActivityFold,
  type UserMessage,
} from "./conversationState";
import type { ChatEvent, RunState } from "./eventStream";
import {
  newSubmissionIdentity,
  type PendingTurn,
  removePendingTurn,
  savePendingTurn,
  savePendingTurnProgress,
} from "./recoveryStore";
import type { AdapterEvent, RunAdapter, RunReference, TurnPayload } from "./runAdapter";
import { titleFromMessage } from "./title";

export const WAITING_DELAY_MS = 800;
export const USAGE_RECONCILIATION_DELAY_MS = 500;

export const UNTRUSTED_AUTH_MESSAGE = "Run adapter returned an untrusted authentication identity";
export const UNTRUSTED_AUTH_CODE = "ADAPTER_AUTH_SAFETY_CONFLICT";
export const PROVIDER_STREAM_ERROR_CODE = "PROVIDER_STREAM_ERROR";
export const CONNECTION_ENDED_MESSAGE = "Connection ended before completion";

/** Running cost and token totals of one thread. */
export interface SessionUsage {
  readonly threadId: string;
  readonly costUsd: number;
  readonly calls: number;
  readonly inputTokens: number;
  readonly outputTokens: number;
  readonly cacheReadTokens: number;
  readonly cacheWriteTokens: number;
}

/** The session a turn (or an adapter event) was produced under. */
export interface AuthSnapshot {
  readonly generation: number;
  readonly sessionIdentity: string;
}

export type TurnTimerKind = "waiting" | "usage-reconciliation";

interface TurnTimer {
  readonly id: number;
  readonly kind: TurnTimerKind;
  readonly turnId: string;
  readonly auth: AuthSnapshot;
  readonly handle: ReturnType<typeof setTimeout>;
}

/** The turn that currently runs (or last ran) in a controller. */
export interface ActiveTurn {
  /** The user message id. */
  readonly turnId: string;
  readonly auth: AuthSnapshot;
  readonly abort: AbortController;
  readonly timers: Map<number, TurnTimer>;
  /** Work started by a fired timer that has not finished yet (the usage load). */
  timerWork: number;
  retired: boolean;
  settled: boolean;
}

/** The controller state the procedure reads and changes. */
export interface TurnInner {
  mounted: boolean;
  sendingLock: boolean;
  activeTurn: ActiveTurn | undefined;
  titleSet: boolean;
  threadId: string | undefined;
  anonymousThreadId: string | undefined;
  /** The controller's turn records, by user message id. */
  readonly turns: Map<string, PendingTurn>;
}

export interface TurnSettings {
  readonly conversationId: string;
  readonly initialThreadId: string | undefined;
  readonly recoveryNamespace: string | undefined;
  readonly authGeneration: number | undefined;
  readonly runAdapter: RunAdapter;
  readonly selectedModelId: string;
  readonly sessionUsage: SessionUsage | undefined;
  readonly onTurnAccepted?: ((threadId: string) => void) | undefined;
  readonly onRunState?: ((threadId: string, state: RunState) => void) | undefined;
  readonly onTurnComplete?: ((threadId: string) => void) | undefined;
}

/** What the procedure needs from its controller. */
export interface TurnHost {
  readonly inner: TurnInner;
  /** The controller's inputs and the published values a turn reads, as of now. */
  settings(): TurnSettings;
  dispatch(event: ConversationEvent): void;
  setStreaming(value: boolean): void;
  setTitle(title: string): void;
  setSessionUsage(usage: SessionUsage): void;
  loadUsage(threadId: string, signal: AbortSignal): Promise<SessionUsageResponse>;
}

/** How a call of the turn procedure ended: the turn ran to settlement, or it never started. */
export type TurnOutcome = "settled" | "refused";

export interface TurnOptions {
  readonly anonymous?: boolean;
}

// ---------------------------------------------------------------------------
// Guard, timers and retiring

/** The turn guard: may a step of this turn change state now? */
export function turnGuard(
  host: TurnHost,
  turn: ActiveTurn,
  snapshot: AuthSnapshot = turn.auth,
): boolean {
  const { inner } = host;
  if (!inner.mounted) return false;
  if (turn.retired || turn.abort.signal.aborted || inner.activeTurn !== turn) return false;
  if (
    snapshot.generation !== turn.auth.generation ||
    snapshot.sessionIdentity !== turn.auth.sessionIdentity
  ) {
    return false;
  }
  try {
    assertAuthSnapshot(snapshot.generation, snapshot.sessionIdentity);
  } catch {
    // The session is gone: nothing this turn still has in flight may land.
    turn.abort.abort();
    return false;
  }
  return true;
}

/** Cancels the turn's timers and aborts its requests; it can no longer change anything. */
export function retireTurn(host: TurnHost, turn: ActiveTurn): void {
  turn.retired = true;
  for (const timer of turn.timers.values()) clearTimeout(timer.handle);
  turn.timers.clear();
  turn.abort.abort();
  if (host.inner.activeTurn === turn) host.inner.activeTurn = undefined;
}

function retireWhenIdle(host: TurnHost, turn: ActiveTurn): void {
  if (turn.settled && turn.timers.size === 0 && turn.timerWork === 0) retireTurn(host, turn);
}

function cancelTimers(turn: ActiveTurn, kind: TurnTimerKind): void {
  for (const [id, timer] of turn.timers) {
    if (timer.kind !== kind) continue;
    clearTimeout(timer.handle);
    turn.timers.delete(id);
  }
}

let timerCounter = 0;

function startTimer(
  host: TurnHost,
  turn: ActiveTurn,
  kind: TurnTimerKind,
  delayMs: number,
  work: () => void | Promise<void>,
): void {
  timerCounter += 1;
  const id = timerCounter;
  const fire = () => {
    const registered = turn.timers.get(id);
    if (
      registered === undefined ||
      registered.kind !== kind ||
      registered.turnId !== turn.turnId ||
      registered.auth !== turn.auth
    ) {
      return;
    }
    turn.timers.delete(id);
    if (!turnGuard(host, turn)) return;
    turn.timerWork += 1;
    let outcome: void | Promise<void>;
    try {
      outcome = work();
    } catch {
      outcome = undefined;
    }
    void Promise.resolve(outcome)
      .catch(() => {
        // A timer's work never fails the turn (a failed usage load is ignored).
      })
      .finally(() => {
        turn.timerWork -= 1;
        if (!turn.retired) retireWhenIdle(host, turn);
      });
  };
  turn.timers.set(id, {
    id,
    kind,
    turnId: turn.turnId,
    auth: turn.auth,
    handle: setTimeout(fire, delayMs),
  });
}

// ---------------------------------------------------------------------------
// Presentations

const RUN_ENDED_TEXTS = {
  safety: "Your message remains in this conversation.",
  nextAction: "Try again to start a new response.",
  actionLabel: "Try again",
} as const;

/** What the user is told when the run itself ended "failed" or "cancelled". */
export function runEndedPresentation(
  state: "failed" | "cancelled",
  reasonCode?: string,
): ErrorPresentation {
  return {
    kind: "failed",
    whatHappened: state === "cancelled" ? "This response was cancelled." : "This response failed.",
    safety: RUN_ENDED_TEXTS.safety,
    nextAction: RUN_ENDED_TEXTS.nextAction,
    retryable: true,
    actionLabel: RUN_ENDED_TEXTS.actionLabel,
    diagnostics: { rawCode: reasonCode ?? `run_${state}` },
  };
}

/** The delivery state a failed turn's message shows. */
export function failedDeliveryState(presentation: ErrorPresentation): DeliveryState {
  if (presentation.kind === "unavailable") return "unavailable";
  return presentation.retryable ? "retryable" : "failed";
}

/** An adapter event's session must be exactly { generation > 0, non-empty sessionIdentity }. */
export function isTrustedAdapterAuth(auth: unknown): auth is AuthSnapshot {
  if (typeof auth !== "object" || auth === null || Array.isArray(auth)) return false;
  const keys = Reflect.ownKeys(auth);
  if (keys.length !== 2 || !keys.includes("generation") || !keys.includes("sessionIdentity"))
    return false;
  const { generation, sessionIdentity } = auth as Record<string, unknown>;
  return (
    Number.isInteger(generation) &&
    (generation as number) > 0 &&
    typeof sessionIdentity === "string" &&
    sessionIdentity !== ""
  );
}

function zeroUsage(threadId: string): SessionUsage {
  return {
    threadId,
    costUsd: 0,
    calls: 0,
    inputTokens: 0,
    outputTokens: 0,
    cacheReadTokens: 0,
    cacheWriteTokens: 0,
  };
}

function numberOr0(value: number | null | undefined): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

/**
 * Hands an error thrown by a subscriber or callback to the platform's report
 * of uncaught errors, without unwinding the controller's own work.
 */
export function reportUncaught(failure: unknown): void {
  const report = (globalThis as { reportError?: (error: unknown) => void }).reportError;
  if (typeof report === "function") {
    report(failure);
    return;
  }
  setTimeout(() => {
    throw failure;
  }, 0);
}

/** Calls a controller callback; a faulty callback must not break the turn. */
function notify<A extends unknown[]>(
  callback: ((...args: A) => void) | undefined,
  ...args: A
): void {
  if (!callback) return;
  try {
    callback(...args);
  } catch (failure) {
    reportUncaught(failure);
  }
}

function withDelivery(
  user: UserMessage,
  state: DeliveryState,
  reference: RunReference | undefined,
  error?: ErrorPresentation,
): UserMessage {
  return {
    ...user,
    delivery: {
      state,
      ...(reference !== undefined ? { reference } : {}),
      ...(error !== undefined ? { error } : {}),
    },
  };
}

// ---------------------------------------------------------------------------
// One running turn

type Step = "continue" | "stop";

class TurnRun {
  private accepted = false;
  private completed = false;
  private terminal = false;
  private needsAttention = false;
  private streamingShown = false;
  private reconnected = false;
  private lastRunState: RunState = "queued";
  private failure: ErrorPresentation | undefined;

  constructor(
    private readonly host: TurnHost,
    private readonly turn: ActiveTurn,
    private record: PendingTurn,
    private fold: ActivityFold,
    private readonly anonymous: boolean,
    private readonly wasDurable: boolean,
  ) {}

  private get userId(): string {
    return this.record.user.id;
  }

  private get assistantId(): string {
    return this.record.assistant.id;
  }

  private guard(snapshot?: AuthSnapshot): boolean {
    return turnGuard(this.host, this.turn, snapshot);
  }

  private save(changes: Partial<PendingTurn> = {}, progressOnly = false): void {
    this.record = { ...this.record, ...changes, updatedAt: Date.now() };
    this.host.inner.turns.set(this.userId, this.record);
    if (progressOnly) savePendingTurnProgress(this.record);
    else savePendingTurn(this.record);
  }

  private forget(): void {
    this.host.inner.turns.delete(this.userId);
    removePendingTurn(
      this.record.submissionId,
      this.record.recoveryNamespace,
      this.record.reference?.runId,
    );
  }

  private status(state: DeliveryState, reference?: RunReference): void {
    this.host.dispatch({
      type: "turn-status",
      userId: this.userId,
      state,
      ...(reference !== undefined ? { reference } : {}),
    });
  }

  private patch(patch: AssistantPatch): void {
    this.host.dispatch({ type: "assistant-patched", assistantId: this.assistantId, patch });
  }

  private startWaitingTimer(reference: RunReference | undefined): void {
    cancelTimers(this.turn, "waiting");
    startTimer(this.host, this.turn, "waiting", WAITING_DELAY_MS, () => {
      if (this.host.inner.sendingLock) this.status("waiting", reference);
    });
  }

  /** Acceptance as the presentation of a failure sees it. */
  private presentedAcceptance(otherwise: Acceptance): Acceptance {
    if (this.record.acceptance === "durable") return "accepted-durable";
    if (this.accepted || this.record.acceptance === "transient") return "accepted-transient";
    return otherwise;
  }

  private present(
    failure: unknown,
    operation: FailureOperation,
    otherwise: Acceptance,
  ): ErrorPresentation {
    return classifyFailure(failure, {
      scope: "chat",
      operation,
      acceptance: this.presentedAcceptance(otherwise),
    });
  }

  private workingAssistant(isStreaming: boolean, error?: ErrorPresentation): AssistantMessage {
    const { generatingPhase: _old, error: _oldError, ...rest } = this.record.assistant;
    return {
      ...rest,
      blocks: [...this.fold.blocks],
      ...(this.fold.generatingPhase !== undefined
        ? { generatingPhase: this.fold.generatingPhase }
        : {}),
      ...(this.fold.quotaNotice !== undefined ? { quotaNotice: this.fold.quotaNotice } : {}),
      isStreaming,
      ...(error !== undefined ? { error } : {}),
    };
  }

  // ---- events ----

  handle(event: AdapterEvent): Step {
    if (!isTrustedAdapterAuth(event.auth)) {
      this.failure = this.present(
        new ApiClientError(UNTRUSTED_AUTH_MESSAGE, { code: UNTRUSTED_AUTH_CODE }),
        "stream-turn",
        "not-accepted",
      );
      return "stop";
    }
    if (!this.guard(event.auth)) return "stop";

    switch (event.type) {
      case "accepted":
        this.onAccepted(event.model, event.reference);
        return "continue";
      case "run-state":
        return this.onRunState(event.state, event.reasonCode, event.reference);
      case "heartbeat":
        this.save(event.reference ? { reference: event.reference } : {});
        if (this.reconnected) {
          this.status(this.statusOfRunState(this.lastRunState), event.reference);
          this.reconnected = false;
        }
        return "continue";
      case "reconnecting":
        cancelTimers(this.turn, "waiting");
        this.reconnected = true;
        this.save({
          acceptance: "durable",
          ...(event.reference ? { reference: event.reference } : {}),
        });
        this.status("reconnecting", event.reference);
        return "continue";
      case "provider-error":
        this.failure = this.present(
          new ApiClientError(event.message, {
            code: event.code ?? PROVIDER_STREAM_ERROR_CODE,
            ...(event.requestId !== undefined ? { requestId: event.requestId } : {}),
          }),
          "stream-turn",
          "not-accepted",
        );
        return "stop";
      case "activity":
        this.onActivity(event.event, event.reference);
        return "continue";
    }
  }

  private onAccepted(model: string, reference: RunReference | undefined): void {
    this.accepted = true;
    this.fold = foldAccepted(this.fold, model);
    if (reference) {
      this.save({
        acceptance: reference.durability === "durable" ? "durable" : "transient",
        reference,
        user: withDelivery(this.record.user, "server-accepted", reference),
      });
    } else {
      this.save({ user: withDelivery(this.record.user, "server-accepted", this.record.reference) });
    }
    this.status("server-accepted", reference);
    this.startWaitingTimer(reference);
    if (!reference) return;

    const usage = this.host.settings().sessionUsage;
    if (!usage || usage.threadId !== reference.threadId) {
      this.host.setSessionUsage(zeroUsage(reference.threadId));
    }
    if (this.anonymous) this.host.inner.anonymousThreadId = reference.threadId;
    else this.host.inner.threadId = reference.threadId;
    if (reference.durability === "durable" && !this.anonymous) {
      const settings = this.host.settings();
      notify(settings.onTurnAccepted, reference.threadId);
      if (!this.wasDurable) notify(settings.onRunState, reference.threadId, "queued");
    }
  }

  private statusOfRunState(state: RunState): DeliveryState {
    if (state === "running") return "streaming";
    if (state === "paused" || state.startsWith("waiting_for_")) return "needs-attention";
    return "waiting";
  }

  private onRunState(
    state: RunState,
    reasonCode: string | undefined,
    eventReference: RunReference | undefined,
  ): Step {
    cancelTimers(this.turn, "waiting");
    this.reconnected = false;
    this.lastRunState = state;
    const reference = eventReference ?? this.record.reference;
    if (reference) notify(this.host.settings().onRunState, reference.threadId, state);
    this.save(eventReference ? { reference: eventReference } : {});
    switch (state) {
      case "queued":
      case "running":
        this.needsAttention = false;
        this.status(this.statusOfRunState(state), eventReference);
        return "continue";
      case "paused":
      case "waiting_for_device":
      case "waiting_for_approval":
      case "waiting_for_input":
        this.needsAttention = true;
        this.status("needs-attention", eventReference);
        return "continue";
      case "succeeded":
        this.terminal = true;
        this.completed = true;
        return "stop";
      case "failed":
      case "cancelled":
        this.terminal = true;
        this.failure = runEndedPresentation(state, reasonCode);
        return "stop";
    }
  }

  private markStreaming(): void {
    cancelTimers(this.turn, "waiting");
    if (!this.streamingShown || this.reconnected) {
      this.streamingShown = true;
      this.reconnected = false;
      this.status("streaming");
    }
  }

  private applyFold(event: ChatEvent): void {
    const step = foldActivity(this.fold, event, Date.now());
    this.fold = step.fold;
    if (step.patch) this.patch(step.patch);
  }

  private onActivity(event: ChatEvent, reference: RunReference | undefined): void {
    if (reference) this.record = { ...this.record, reference };
    switch (event.type) {
      case "step_usage":
      case "tool_use_start":
      case "tool_use_end":
      case "token":
        this.markStreaming();
        this.applyFold(event);
        break;
      case "done":
        this.onDone(event);
        break;
      case "quota_notice":
        this.applyFold(event);
        break;
      default:
        break;
    }
    const delivery: DeliveryState = this.completed
      ? "completed"
      : this.streamingShown
        ? "streaming"
        : "server-accepted";
    // Every record of the reply moves the cursor on: written in batches.
    this.save(
      {
        user: withDelivery(this.record.user, delivery, this.record.reference),
        assistant: this.workingAssistant(!this.completed),
      },
      true,
    );
  }

  private onDone(event: Extract<ChatEvent, { type: "done" }>): void {
    cancelTimers(this.turn, "waiting");
    this.completed = true;
    this.applyFold(event);

    const threadId = this.record.reference?.threadId ?? event.threadId;
    const current = this.host.settings().sessionUsage;
    const base = current && current.threadId === threadId ? current : zeroUsage(threadId);
    const usage = event.usage;
    this.host.setSessionUsage({
      threadId,
      costUsd: base.costUsd + numberOr0(usage.costUsd),
      calls: base.calls + this.fold.stepCount,
      inputTokens: base.inputTokens + numberOr0(usage.input),
      outputTokens: base.outputTokens + numberOr0(usage.output),
      cacheReadTokens: base.cacheReadTokens + numberOr0(usage.cacheRead),
      cacheWriteTokens: base.cacheWriteTokens + numberOr0(usage.cacheWrite),
    });

    const turn = this.turn;
    startTimer(this.host, turn, "usage-reconciliation", USAGE_RECONCILIATION_DELAY_MS, async () => {
      const answer = await this.host.loadUsage(threadId, turn.abort.signal);
      if (!turnGuard(this.host, turn)) return;
      this.host.setSessionUsage({
        threadId,
        costUsd: numberOr0(answer.costUsd),
        calls: numberOr0(answer.calls),
        inputTokens: numberOr0(answer.inputTokens),
        outputTokens: numberOr0(answer.outputTokens),
        cacheReadTokens: numberOr0(answer.cacheReadTokens),
        cacheWriteTokens: numberOr0(answer.cacheWriteTokens),
      });
    });
    if (!this.anonymous) notify(this.host.settings().onTurnComplete, threadId);
  }

  // ---- the end ----

  private fail(presentation: ErrorPresentation): DeliveryState {
    const state = failedDeliveryState(presentation);
    this.host.dispatch({
      type: "turn-failed",
      userId: this.userId,
      assistantId: this.assistantId,
      state,
      error: presentation,
    });
    this.record = {
      ...this.record,
      user: withDelivery(this.record.user, state, this.record.reference, presentation),
      assistant: this.workingAssistant(false, presentation),
    };
    return state;
  }

  end(raised: boolean, error: unknown): void {
    if (
      !raised &&
      !this.completed &&
      this.failure === undefined &&
      !this.terminal &&
      !this.needsAttention &&
      this.guard()
    ) {
      this.failure = this.present(new Error(CONNECTION_ENDED_MESSAGE), "stream-turn", "unknown");
    }

    if (this.completed) {
      // A reply whose "done" arrived stays complete, whatever the connection
      // did afterwards (a raised error or a yielded provider error alike).
      if (this.guard()) {
        this.forget();
        this.host.dispatch({
          type: "turn-completed",
          userId: this.userId,
          assistantId: this.assistantId,
        });
        this.patch({
          blocks: [...this.fold.blocks],
          generatingPhase: this.fold.generatingPhase,
          isStreaming: false,
        });
      }
    } else if (this.failure !== undefined) {
      if (this.guard()) {
        this.fail(this.failure);
        if (this.terminal) this.forget();
        else this.save();
      }
    } else if (raised) {
      if (this.guard()) {
        // Only the submission itself can be refused as busy; once the service
        // has taken the turn, a 409 comes from replay and means the accepted
        // run's identity conflicted.
        const submissionConflict =
          !this.accepted && isApiClientError(error) && error.status === 409;
        const presentation = this.present(
          error,
          submissionConflict ? "submit-turn" : "stream-turn",
          "unknown",
        );
        const answered = isApiClientError(error) && error.status !== undefined;
        const acceptance =
          this.record.acceptance === "durable" || answered ? this.record.acceptance : "unknown";
        this.fail(presentation);
        this.save({ acceptance });
      }
    }

    if (this.guard()) {
      cancelTimers(this.turn, "waiting");
      this.turn.settled = true;
      this.host.inner.sendingLock = false;
      this.host.setStreaming(false);
      retireWhenIdle(this.host, this.turn);
    }
  }
}

// ---------------------------------------------------------------------------
// The procedure

function sessionMatches(auth: AuthSnapshot): boolean {
  try {
    assertAuthSnapshot(auth.generation, auth.sessionIdentity);
    return true;
  } catch {
    return false;
  }
}

/**
 * Runs one turn: a new one from `text`, or `existing` again (a durable one is
 * resumed by replay, any other is submitted again with its key). Completes when
 * the turn has settled or was refused (and says which); never raises.
 */
export async function runTurn(
  host: TurnHost,
  text: string,
  options: TurnOptions = {},
  existing?: PendingTurn,
): Promise<TurnOutcome> {
  const { inner } = host;
  if (inner.sendingLock || text.trim() === "") return "refused";

  const settings = host.settings();
  const session: AuthGeneration | undefined = currentAuthGeneration();
  if (!session) return "refused";
  if (settings.authGeneration !== undefined && session.generation !== settings.authGeneration)
    return "refused";
  const auth: AuthSnapshot = Object.freeze({
    generation: session.generation,
    sessionIdentity: session.sessionIdentity,
  });

  const namespace = settings.recoveryNamespace ?? "";
  if (existing && existing.recoveryNamespace !== namespace) return "refused";

  const userId = existing?.user.id ?? newMessageId();
  const assistantId = existing?.assistant.id ?? newMessageId();

  const turn: ActiveTurn = {
    turnId: userId,
    auth,
    abort: new AbortController(),
    timers: new Map(),
    timerWork: 0,
    retired: false,
    settled: false,
  };
  if (!sessionMatches(auth)) return "refused";

  if (inner.activeTurn) retireTurn(host, inner.activeTurn);
  inner.activeTurn = turn;
  if (!turnGuard(host, turn)) {
    retireTurn(host, turn);
    return "refused";
  }
  inner.sendingLock = true;
  host.setStreaming(true);

  const message = text.trim();
  if (!existing && !inner.titleSet) {
    host.setTitle(titleFromMessage(message));
    inner.titleSet = true;
  }

  // Open the pair; the record's copies follow the same reducer as the view's.
  const resuming = existing?.acceptance === "durable" && existing.reference !== undefined;
  let opening: ConversationEvent;
  let user: UserMessage;
  let assistant: AssistantMessage;
  if (existing) {
    opening =
      resuming && existing.reference
        ? { type: "turn-reconnect-started", userId, assistantId, reference: existing.reference }
        : { type: "turn-retried", userId, assistantId };
    const pair = conversationReducer(
      { messages: [existing.user, existing.assistant] },
      opening,
    ).messages;
    user = pair[0] as UserMessage;
    assistant = pair[1] as AssistantMessage;
  } else {
    user = { id: userId, role: "user", content: message, delivery: { state: "sending" } };
    assistant = {
      id: assistantId,
      role: "assistant",
      blocks: [],
      isStreaming: true,
      replyToId: userId,
    };
    opening = { type: "turn-started", user, assistant };
  }
  host.dispatch(opening);

  const fold = startActivityFold({
    model: settings.selectedModelId,
    ...(resuming ? { resumeFrom: assistant } : {}),
  });

  const anonymous = existing
    ? existing.payload.anonymous
    : options.anonymous === true && settings.initialThreadId === undefined;
  const threadId = existing
    ? existing.payload.threadId
    : anonymous
      ? inner.anonymousThreadId
      : inner.threadId;
  const payload: TurnPayload = existing?.payload ?? {
    message,
    model: settings.selectedModelId,
    ...(threadId !== undefined ? { threadId } : {}),
    anonymous,
  };

  const record: PendingTurn = existing
    ? { ...existing, user, assistant, updatedAt: Date.now() }
    : {
        version: 1,
        recoveryNamespace: namespace,
        conversationId: settings.conversationId,
        ...newSubmissionIdentity(),
        payload,
        acceptance: "not-accepted",
        user,
        assistant,
        updatedAt: Date.now(),
      };
  inner.turns.set(userId, record);
  savePendingTurn(record);

  const run = new TurnRun(host, turn, record, fold, anonymous, existing?.acceptance === "durable");
  let raised = false;
  let error: unknown;
  try {
    const events = settings.runAdapter.events({
      payload,
      idempotencyKey: record.idempotencyKey,
      ...(record.acceptance === "durable" && record.reference
        ? { reference: record.reference }
        : {}),
      auth: session,
      signal: turn.abort.signal,
    });
    for await (const event of events) {
      if (run.handle(event) === "stop") break;
    }
  } catch (failure) {
    raised = true;
    error = failure;
  }
  run.end(raised, error);
  return "settled";
}
