// The chat controller runs one open conversation for as long as its pane shows
// it: it connects (health, models, history), restores and resumes turns left
// unsettled, starts new turns and retries, keeps the conversation's running
// cost and title, and makes sure nothing of a previous sign-in session reaches
// the screen after the session changed.
//
// Published state is one immutable snapshot. Every change makes a new snapshot
// and queues it; queued snapshots are handed to the subscribers strictly in
// the order the changes were made, each to every subscriber before the next,
// also when a subscriber makes a change while it is being notified (that
// change is queued behind the one being delivered). `getSnapshot` always gives
// the newest snapshot, as `useSyncExternalStore` expects.
//
// The controller lives on the interface's single event loop. Its steps wait on
// the network, so every step of `connect` that changes state after a wait
// first checks the connection guard (still mounted, the session of the
// snapshot taken when `connect` began still active); turns have their own
// guard (turn.ts). Results for a session that is gone or for a discarded
// controller are dropped without trace.
import { assertAuthSnapshot, currentAuthGeneration, probeHealth } from "../core/apiClient";
import {
  deleteConversation,
  listModels,
  loadConversationHistory,
  loadConversationUsage,
} from "../core/conversations";
import { classifyFailure, type ErrorPresentation, offlinePresentation } from "../core/failures";
import type { ModelInfo, ModelsResponse, SessionUsageResponse } from "../core/serviceInterface";
import {
  type AssistantMessage,
  type ChatMessage,
  type ConversationEvent,
  conversationReducer,
  type DeliveryState,
  restoredAssistantId,
  type UserMessage,
} from "./conversationState";
import type { RunState } from "./eventStream";
import { showableHistory } from "./historyMessages";
import {
  isNonterminalRunState,
  newSubmissionIdentity,
  type PendingTurn,
  pendingForConversation,
  type RecoveryRecord,
  reconcileThreadRecords,
  recoveryForThread,
  removePendingTurn,
} from "./recoveryStore";
import {
  defaultRunAdapter,
  listRuns,
  type RunAdapter,
  type RunRecord,
  type RunReference,
} from "./runAdapter";
import { DEFAULT_TITLE } from "./title";
import {
  type AuthSnapshot,
  reportUncaught,
  retireTurn,
  runTurn,
  type SessionUsage,
  type TurnHost,
  type TurnInner,
  type TurnOptions,
  type TurnOutcome,
} from "./turn";

export type { SessionUsage, TurnOutcome } from "./turn";

export const DEFAULT_MODEL_ID = "sonnet";

export type ConnectionStatus = "connecting" | "connected" | "error";
export type HistoryStatus = "idle" | "loading" | "error";

/** What the view and the conversation pane read. */
export interface ChatControllerState {
  readonly messages: readonly ChatMessage[];
  readonly isStreaming: boolean;
  readonly connectionStatus: ConnectionStatus;
  readonly connectionError: ErrorPresentation | undefined;
  readonly historyStatus: HistoryStatus;
  readonly historyError: ErrorPresentation | undefined;
  readonly models: readonly ModelInfo[];
  readonly selectedModelId: string;
  readonly sessionUsage: SessionUsage | undefined;
  readonly sessionTitle: string;
}

export type ChatControllerListener = (state: ChatControllerState) => void;

/** The history of a saved conversation as the controller uses it. */
export interface ConversationHistory {
  readonly title?: string | undefined;
  readonly messages: readonly unknown[];
}

/** The service operations the controller uses; tests may replace them. */
export interface ChatServices {
  probeHealth(): Promise<boolean>;
  listModels(): Promise<ModelsResponse>;
  loadHistory(threadId: string): Promise<ConversationHistory>;
  loadUsage(threadId: string, signal?: AbortSignal): Promise<SessionUsageResponse>;
  deleteConversation(threadId: string): Promise<boolean>;
  listRuns(): Promise<RunRecord[]>;
}

const defaultServices: ChatServices = {
  probeHealth,
  listModels,
  loadHistory: loadConversationHistory,
  loadUsage: (threadId, signal) => loadConversationUsage(threadId, signal),
  deleteConversation,
  listRuns: () => listRuns(),
};

/** Inputs the pane may change over the controller's life (the conversation never changes). */
export interface ChatControllerInputs {
  readonly authenticated: boolean;
  readonly recoveryNamespace?: string | undefined;
  readonly authGeneration?: number | undefined;
  readonly onTurnAccepted?: ((threadId: string) => void) | undefined;
  readonly onRunState?: ((threadId: string, state: RunState) => void) | undefined;
  readonly onTurnComplete?: ((threadId: string) => void) | undefined;
  /** The application's latest known run state of a thread (from its runs list and turns), if any. */
  readonly runStateOfThread?: ((threadId: string) => string | undefined) | undefined;
}

export interface ChatControllerOptions extends ChatControllerInputs {
  readonly initialThreadId?: string | undefined;
  readonly runAdapter?: RunAdapter | undefined;
  readonly services?: Partial<ChatServices> | undefined;
}

function usageOf(threadId: string, answer: SessionUsageResponse): SessionUsage {
  const n = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);
  return {
    threadId,
    costUsd: n(answer.costUsd),
    calls: n(answer.calls),
    inputTokens: n(answer.inputTokens),
    outputTokens: n(answer.outputTokens),
    cacheReadTokens: n(answer.cacheReadTokens),
    cacheWriteTokens: n(answer.cacheWriteTokens),
  };
}

function waitingUser(user: UserMessage, reference: RunReference | undefined): UserMessage {
  return {
    ...user,
    delivery: { state: "waiting", ...(reference !== undefined ? { reference } : {}) },
  };
}

const SETTLED_FAILURES: readonly DeliveryState[] = ["retryable", "failed", "unavailable"];

/** A turn that already failed: it comes back as failed, with its error and action, not as waiting. */
export function isSettledFailure(turn: PendingTurn): boolean {
  const state = turn.user.delivery?.state;
  return state !== undefined && SETTLED_FAILURES.includes(state);
}

/** Content and cursor that a resumed durable turn starts from; they always belong together. */
export interface ResumeStart {
  readonly assistant: AssistantMessage;
  readonly reference: RunReference;
}

/**
 * Chooses what a resumed durable turn starts from. Replay applies every event
 * after the cursor to the content, so the two must describe the same point of
 * the run's log: either this client's own partial reply with its own cursor
 * (a turn still held in memory), or an empty reply with cursor 0, which the
 * run's log rebuilds completely. Content from anywhere else (the history,
 * which a service may fold up to any point of a live run) is never paired
 * with a stored cursor: that would apply events twice or lose them.
 */
export function chooseResumeStart(
  reference: RunReference,
  assistantId: string,
  replyToId: string,
  own?: AssistantMessage,
): ResumeStart {
  if (own !== undefined) {
    return {
      reference,
      assistant: {
        id: assistantId,
        role: "assistant",
        blocks: [...own.blocks],
        ...(own.generatingPhase !== undefined ? { generatingPhase: own.generatingPhase } : {}),
        ...(own.quotaNotice !== undefined ? { quotaNotice: own.quotaNotice } : {}),
        isStreaming: true,
        replyToId,
      },
    };
  }
  return {
    reference: { ...reference, cursor: 0 },
    assistant: { id: assistantId, role: "assistant", blocks: [], isStreaming: true, replyToId },
  };
}

function durableReferenceOf(record: RecoveryRecord): RunReference {
  return {
    threadId: record.threadId,
    runId: record.runId,
    cursor: record.cursor,
    idempotencyKey: record.idempotencyKey,
    durability: "durable",
    transport: "durable-run-events",
  };
}

/**
 * Finds the turn to restore after a history load: an in-memory pending turn of
 * this conversation first, else the persisted record of its thread, matched to
 * the last user message (with a pending turn, the last one with its text; a
 * pending turn the history does not know yet keeps its own pair). A turn that
 * already failed keeps its failure; one still in flight is "waiting"; a
 * durable one starts from `chooseResumeStart`. A pending turn that was never
 * durably accepted and whose reply the history shows finished gives nothing:
 * it settled while this client was away.
 */
export function restoreUnsettledTurn(
  messages: readonly ChatMessage[],
  pending: PendingTurn | undefined,
  record: RecoveryRecord | undefined,
  namespace: string,
  conversationId: string,
): PendingTurn | undefined {
  let userIndex = -1;
  for (let index = messages.length - 1; index >= 0; index -= 1) {
    const message = messages[index];
    if (message?.role !== "user") continue;
    if (pending && message.content !== pending.payload.message) continue;
    userIndex = index;
    break;
  }
  if (userIndex < 0 && !pending) return undefined;
  const found = userIndex >= 0 ? (messages[userIndex] as UserMessage) : undefined;
  const next = userIndex >= 0 ? messages[userIndex + 1] : undefined;
  const foundAssistant = next?.role === "assistant" ? next : undefined;

  if (pending) {
    const user = found ?? pending.user;
    const assistantId =
      foundAssistant?.id ??
      (found ? restoredAssistantId(pending.reference?.runId, pending.submissionId) : undefined) ??
      pending.assistant.id;
    if (isSettledFailure(pending)) {
      return {
        ...pending,
        user: { ...user, ...(pending.user.delivery ? { delivery: pending.user.delivery } : {}) },
        assistant: {
          ...pending.assistant,
          id: assistantId,
          replyToId: user.id,
          isStreaming: false,
        },
      };
    }
    if (pending.acceptance === "durable" && pending.reference) {
      const start = chooseResumeStart(pending.reference, assistantId, user.id, pending.assistant);
      return {
        ...pending,
        reference: start.reference,
        user: waitingUser(user, start.reference),
        assistant: start.assistant,
      };
    }
    if (foundAssistant && !foundAssistant.isStreaming) return undefined;
    return {
      ...pending,
      user: waitingUser(user, pending.reference),
      assistant: foundAssistant ?? {
        ...pending.assistant,
        id: assistantId,
        replyToId: user.id,
        isStreaming: true,
      },
    };
  }
  if (!record || !found) return undefined;
  const start = chooseResumeStart(
    durableReferenceOf(record),
    foundAssistant?.id ?? restoredAssistantId(record.runId, record.runId),
    found.id,
  );
  return {
    version: 1,
    recoveryNamespace: namespace,
    conversationId,
    submissionId: record.runId,
    idempotencyKey: record.idempotencyKey,
    payload: {
      message: found.content,
      model: record.model,
      threadId: record.threadId,
      anonymous: false,
    },
    acceptance: "durable",
    reference: start.reference,
    user: waitingUser(found, start.reference),
    assistant: start.assistant,
    updatedAt: record.updatedAt,
  };
}

/**
 * Adopts a live run of the thread for a pending turn the client lost sight of
 * (left while its submission was in flight) when the run carries the turn's
 * key; otherwise restores the run from its record alone. Either way the turn
 * starts from an empty reply at cursor 0.
 */
export function followLiveRun(
  messages: readonly ChatMessage[],
  pending: PendingTurn | undefined,
  record: RecoveryRecord,
  namespace: string,
  conversationId: string,
): PendingTurn | undefined {
  const fromRecord = restoreUnsettledTurn(messages, undefined, record, namespace, conversationId);
  if (!pending) return fromRecord;
  if (pending.idempotencyKey !== record.idempotencyKey || isSettledFailure(pending)) {
    return undefined;
  }
  // The client never applied an event of this run: nothing of its own content counts.
  const adopted: PendingTurn = {
    ...pending,
    acceptance: "durable",
    reference: { ...durableReferenceOf(record), cursor: 0 },
    payload: { ...pending.payload, threadId: record.threadId },
    assistant: {
      id: pending.assistant.id,
      role: "assistant",
      blocks: [],
      isStreaming: true,
      ...(pending.assistant.replyToId !== undefined
        ? { replyToId: pending.assistant.replyToId }
        : {}),
    },
  };
  return restoreUnsettledTurn(messages, adopted, undefined, namespace, conversationId);
}

export class ChatController {
  readonly conversationId: string;
  private readonly initialThreadId: string | undefined;
  private readonly runAdapter: RunAdapter;
  private readonly services: ChatServices;
  private inputs: ChatControllerInputs;

  private state: ChatControllerState;
  private readonly listeners = new Set<ChatControllerListener>();
  private readonly deliveries: ChatControllerState[] = [];
  private delivering = false;

  private readonly inner: TurnInner;
  private readonly host: TurnHost;
  private autoResumeDone = false;
  private historyLoaded = false;
  /** The session under which a history load is in flight, so a second connect does not load it twice. */
  private historyLoading: AuthSnapshot | undefined;
  private restoredTurn: PendingTurn | undefined;
  private lastAuthGeneration: number | undefined;

  constructor(conversationId: string, options: ChatControllerOptions) {
    this.conversationId = conversationId;
    this.initialThreadId = options.initialThreadId;
    this.runAdapter = options.runAdapter ?? defaultRunAdapter;
    this.services = { ...defaultServices, ...options.services };
    this.inputs = options;
    this.lastAuthGeneration = options.authGeneration;
    this.state = Object.freeze({
      messages: [],
      isStreaming: false,
      connectionStatus:
        options.authenticated && currentAuthGeneration() !== undefined ? "connected" : "connecting",
      connectionError: undefined,
      historyStatus: options.initialThreadId !== undefined ? "loading" : "idle",
      historyError: undefined,
      models: [],
      selectedModelId: DEFAULT_MODEL_ID,
      sessionUsage: undefined,
      sessionTitle: DEFAULT_TITLE,
    });
    this.inner = {
      mounted: true,
      sendingLock: false,
      activeTurn: undefined,
      titleSet: options.initialThreadId !== undefined,
      threadId: options.initialThreadId,
      anonymousThreadId: undefined,
      turns: new Map(),
    };
    this.host = {
      inner: this.inner,
      settings: () => ({
        conversationId: this.conversationId,
        initialThreadId: this.initialThreadId,
        recoveryNamespace: this.inputs.recoveryNamespace,
        authGeneration: this.inputs.authGeneration,
        runAdapter: this.runAdapter,
        selectedModelId: this.state.selectedModelId,
        sessionUsage: this.state.sessionUsage,
        onTurnAccepted: this.inputs.onTurnAccepted,
        onRunState: this.inputs.onRunState,
        onTurnComplete: this.inputs.onTurnComplete,
      }),
      dispatch: (event) => this.dispatch(event),
      setStreaming: (isStreaming) => this.publish({ isStreaming }),
      setTitle: (sessionTitle) => this.publish({ sessionTitle }),
      setSessionUsage: (sessionUsage) => this.publish({ sessionUsage }),
      loadUsage: (threadId, signal) => this.services.loadUsage(threadId, signal),
    };
  }

  // ---- publishing ----

  /** Registers a listener for every published change; returns the unsubscribe function. */
  subscribe = (listener: ChatControllerListener): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  /** The newest published state. */
  getSnapshot = (): ChatControllerState => this.state;

  private publish(changes: Partial<ChatControllerState>): void {
    this.state = Object.freeze({ ...this.state, ...changes });
    this.deliveries.push(this.state);
    if (this.delivering) return;
    this.delivering = true;
    try {
      for (let next = this.deliveries.shift(); next; next = this.deliveries.shift()) {
        for (const listener of [...this.listeners]) {
          try {
            listener(next);
          } catch (failure) {
            // One faulty subscriber must not stop the others or reorder deliveries.
            reportUncaught(failure);
          }
        }
      }
    } finally {
      this.delivering = false;
    }
  }

  private dispatch(event: ConversationEvent): void {
    const next = conversationReducer({ messages: this.state.messages }, event);
    if (next.messages !== this.state.messages) this.publish({ messages: next.messages });
  }

  // ---- inputs and lifecycle ----

  /**
   * Takes the pane's current inputs. A different session generation than the
   * last one seen resets everything of the previous session; the pane then
   * calls `connect` again.
   */
  setInputs(inputs: ChatControllerInputs): void {
    const previous = this.lastAuthGeneration;
    this.inputs = { ...inputs };
    if (previous !== undefined && inputs.authGeneration !== previous) {
      this.resetForSessionChange(inputs.authGeneration);
    }
    this.lastAuthGeneration = inputs.authGeneration;
  }

  private resetForSessionChange(generation: number | undefined): void {
    const active = this.inner.activeTurn;
    if (active && active.auth.generation !== generation) retireTurn(this.host, active);
    this.inner.sendingLock = false;
    this.inner.turns.clear();
    this.autoResumeDone = false;
    this.historyLoaded = false;
    this.historyLoading = undefined;
    this.inner.threadId = this.initialThreadId;
    this.inner.anonymousThreadId = undefined;
    this.restoredTurn = undefined;
    this.inner.titleSet = this.initialThreadId !== undefined;
    this.dispatch({ type: "auth-reset" });
    this.publish({
      isStreaming: false,
      connectionStatus: "connecting",
      connectionError: undefined,
      historyStatus: "idle",
      historyError: undefined,
      models: [],
      sessionUsage: undefined,
      sessionTitle: DEFAULT_TITLE,
    });
  }

  /**
   * Discards the controller: nothing it still has in flight is applied, its
   * active turn is retired (a durably accepted run goes on on the service and
   * its record stays for the next controller of this conversation).
   */
  dispose(): void {
    this.inner.mounted = false;
    const active = this.inner.activeTurn;
    if (active) retireTurn(this.host, active);
    this.autoResumeDone = false;
  }

  // ---- connect ----

  private connectionGuard(snapshot: AuthSnapshot): boolean {
    if (!this.inner.mounted) return false;
    try {
      assertAuthSnapshot(snapshot.generation, snapshot.sessionIdentity);
      return true;
    } catch {
      return false;
    }
  }

  /**
   * Checks the API when needed, loads the models and (once per session) the
   * history, and restores an unsettled turn. Given inputs are taken first (as
   * `setInputs`). Never raises.
   */
  async connect(inputs?: ChatControllerInputs): Promise<void> {
    if (inputs) this.setInputs(inputs);
    const session = currentAuthGeneration();
    if (!session) return;
    const { authGeneration, authenticated } = this.inputs;
    if (authGeneration !== undefined && session.generation !== authGeneration) return;
    const snapshot: AuthSnapshot = Object.freeze({
      generation: session.generation,
      sessionIdentity: session.sessionIdentity,
    });
    const guard = () => this.connectionGuard(snapshot);
    if (!guard()) return;

    this.publish({
      connectionStatus: authenticated ? "connected" : "connecting",
      connectionError: undefined,
    });

    if (!authenticated) {
      const reachable = await this.services.probeHealth().catch(() => false);
      if (!guard()) return;
      if (!reachable) {
        this.publish({ connectionError: offlinePresentation(), connectionStatus: "error" });
        return;
      }
    }

    const models = this.services.listModels().then(
      (answer) => {
        if (!guard()) return;
        const defaultModelId = answer.defaultModelId;
        this.publish({
          models: Array.isArray(answer.models) ? answer.models : [],
          ...(typeof defaultModelId === "string" && defaultModelId !== ""
            ? { selectedModelId: defaultModelId }
            : {}),
        });
      },
      () => {
        // Without a model list the selector keeps its current choice.
      },
    );

    if (this.initialThreadId !== undefined && !this.historyLoaded && !this.loadingUnder(snapshot)) {
      await this.loadHistory(this.initialThreadId, snapshot, guard);
    }

    await models;
    if (!guard()) return;
    this.publish({ connectionStatus: "connected" });
    this.autoResume();
  }

  private loadingUnder(snapshot: AuthSnapshot): boolean {
    const loading = this.historyLoading;
    return (
      loading !== undefined &&
      loading.generation === snapshot.generation &&
      loading.sessionIdentity === snapshot.sessionIdentity
    );
  }

  private async loadHistory(
    threadId: string,
    snapshot: AuthSnapshot,
    guard: () => boolean,
  ): Promise<void> {
    this.historyLoading = snapshot;
    this.publish({ historyStatus: "loading" });
    let history: ConversationHistory;
    let usage: SessionUsageResponse | undefined;
    try {
      [history, usage] = await Promise.all([
        this.services.loadHistory(threadId),
        this.services.loadUsage(threadId).catch(() => undefined),
      ]);
    } catch (failure) {
      if (this.historyLoading === snapshot) this.historyLoading = undefined;
      if (!guard()) return;
      this.publish({
        historyStatus: "error",
        historyError: classifyFailure(failure, {
          scope: "chat",
          operation: "load-history",
          acceptance: "not-accepted",
        }),
      });
      return;
    }
    if (this.historyLoading === snapshot) this.historyLoading = undefined;
    if (!guard()) return;

    this.historyLoaded = true;
    const messages = showableHistory(history.messages);
    const lastOfHistory = messages[messages.length - 1];
    const replyStillStreaming = lastOfHistory?.role === "assistant" && lastOfHistory.isStreaming;
    this.dispatch({ type: "history-loaded", messages });
    const title = typeof history.title === "string" ? history.title.trim() : "";
    this.publish({ sessionTitle: title === "" ? DEFAULT_TITLE : title });

    const namespace = this.inputs.recoveryNamespace;
    let restored: PendingTurn | undefined;
    if (namespace !== undefined) {
      const pending = pendingForConversation(namespace, this.conversationId, threadId);
      restored = restoreUnsettledTurn(
        this.state.messages,
        pending,
        recoveryForThread(namespace, threadId),
        namespace,
        this.conversationId,
      );
      // A turn never durably accepted whose reply the history shows finished
      // settled while this client was away.
      if (pending && !restored) removePendingTurn(pending.submissionId, namespace);
      this.showRestored(restored);
    }
    this.publish({
      ...(usage !== undefined ? { sessionUsage: usageOf(threadId, usage) } : {}),
      historyStatus: "idle",
      historyError: undefined,
    });
    if (namespace !== undefined && this.mayHaveLostRun(threadId, restored, replyStillStreaming)) {
      await this.followLostRun(threadId, namespace, guard);
    }
    this.autoResume();
  }

  private showRestored(restored: PendingTurn | undefined): void {
    this.restoredTurn = restored;
    if (!restored) return;
    this.inner.turns.set(restored.user.id, restored);
    this.dispatch({ type: "pending-restored", user: restored.user, assistant: restored.assistant });
  }

  /**
   * Whether the thread may have a live run this client does not follow: no
   * durable or failed turn was restored, and the history's last reply is
   * still streaming or the application knows a live run of the thread.
   */
  private mayHaveLostRun(
    threadId: string,
    restored: PendingTurn | undefined,
    replyStillStreaming: boolean,
  ): boolean {
    if (restored && (restored.acceptance === "durable" || isSettledFailure(restored))) return false;
    if (replyStillStreaming) return true;
    const known = this.inputs.runStateOfThread?.(threadId);
    return known !== undefined && isNonterminalRunState(known);
  }

  /**
   * Asks the service for its runs, reconciles this thread's records and
   * follows its live run from cursor 0 (adopting a pending turn that carries
   * the run's key). A failed list changes nothing.
   */
  private async followLostRun(
    threadId: string,
    namespace: string,
    guard: () => boolean,
  ): Promise<void> {
    let runs: RunRecord[];
    try {
      runs = await this.services.listRuns();
    } catch {
      return;
    }
    if (!guard() || this.autoResumeDone || this.inner.sendingLock) return;
    const record = reconcileThreadRecords(namespace, threadId, runs)[0];
    if (!record) return;
    const followed = followLiveRun(
      this.state.messages,
      pendingForConversation(namespace, this.conversationId, threadId),
      record,
      namespace,
      this.conversationId,
    );
    if (followed) this.showRestored(followed);
  }

  /** Resumes a durably accepted restored turn, once per controller and session. */
  private autoResume(): void {
    const restored = this.restoredTurn;
    if (
      this.autoResumeDone ||
      !restored ||
      restored.acceptance !== "durable" ||
      isSettledFailure(restored) ||
      this.state.connectionStatus !== "connected" ||
      this.state.historyStatus === "error" ||
      !this.inner.mounted
    ) {
      return;
    }
    this.dispatch({ type: "pending-restored", user: restored.user, assistant: restored.assistant });
    this.autoResumeDone = true;
    void runTurn(
      this.host,
      restored.payload.message,
      { anonymous: restored.payload.anonymous },
      restored,
    );
  }

  // ---- turns ----

  /**
   * Runs a new turn; completes when it settles or is refused (busy, blank, no
   * session) and says which, so the composer can give refused text back.
   */
  sendMessage(text: string, options: TurnOptions = {}): Promise<TurnOutcome> {
    return runTurn(this.host, text, options);
  }

  /**
   * Tries a turn again: a held record resumes by replay when durable and is
   * otherwise submitted again with its key; a turn known only from the history
   * gets a new identity.
   */
  retryTurn(userMessageId: string): Promise<void> {
    const held = this.inner.turns.get(userMessageId);
    if (held) {
      return runTurn(
        this.host,
        held.payload.message,
        { anonymous: held.payload.anonymous },
        held,
      ).then(() => {});
    }
    const messages = this.state.messages;
    const userIndex = messages.findIndex(
      (message) => message.role === "user" && message.id === userMessageId,
    );
    const user = messages[userIndex] as UserMessage | undefined;
    if (!user) return Promise.resolve();
    // History messages may lack `replyToId`; then the assistant right after the message answers it.
    const following = messages[userIndex + 1];
    const assistant =
      (messages.find(
        (message) => message.role === "assistant" && message.replyToId === userMessageId,
      ) as AssistantMessage | undefined) ??
      (following?.role === "assistant" && following.replyToId === undefined
        ? following
        : undefined);
    if (!assistant) return Promise.resolve();

    const threadId = this.inner.threadId;
    const turn: PendingTurn = {
      version: 1,
      recoveryNamespace: this.inputs.recoveryNamespace ?? "",
      conversationId: this.conversationId,
      ...newSubmissionIdentity(),
      payload: {
        message: user.content,
        model: this.state.selectedModelId,
        ...(threadId !== undefined ? { threadId } : {}),
        anonymous: false,
      },
      acceptance: "not-accepted",
      user,
      assistant,
      updatedAt: Date.now(),
    };
    return runTurn(this.host, user.content, {}, turn).then(() => {});
  }

  setSelectedModelId(modelId: string): void {
    if (modelId !== this.state.selectedModelId) this.publish({ selectedModelId: modelId });
  }

  /** Forgets the anonymous thread and deletes it on the service (the answer is ignored). */
  endAnonymousSession(): void {
    const threadId = this.inner.anonymousThreadId;
    if (threadId === undefined) return;
    this.inner.anonymousThreadId = undefined;
    void this.services.deleteConversation(threadId).catch(() => false);
  }

  activeAnonymousThreadId(): string | undefined {
    return this.inner.anonymousThreadId;
  }
}
