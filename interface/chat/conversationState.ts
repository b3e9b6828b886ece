// The open conversation as one immutable value, changed only by the pure
// `conversationReducer`, plus the activity fold that turns a turn's ChatEvents
// into the assistant message's content. Nothing here keeps state between calls
// except the message id counter; inputs are never mutated, so React can compare
// snapshots by reference.
import type { ErrorPresentation } from "../core/failures";
import type { ChatEvent, UsageRecord } from "./eventStream";
import type { RunReference } from "./runAdapter";

export type DeliveryState =
  | "sending"
  | "server-accepted"
  | "waiting"
  | "streaming"
  | "needs-attention"
  | "reconnecting"
  | "completed"
  | "retryable"
  | "failed"
  | "unavailable";

export interface Delivery {
  readonly state: DeliveryState;
  readonly reference?: RunReference;
  /** Present only in "retryable", "failed" and "unavailable". */
  readonly error?: ErrorPresentation;
}

export interface UserMessage {
  readonly id: string;
  readonly role: "user";
  readonly content: string;
  /** Absent on messages loaded from history. */
  readonly delivery?: Delivery;
}

export interface TokenUsage {
  readonly model: string;
  readonly inputTokens: number;
  readonly outputTokens: number;
  readonly cacheReadTokens?: number;
  readonly cacheWriteTokens?: number;
  readonly costUsd?: number;
}

export interface ToolCallData {
  readonly name: string;
  readonly input: unknown;
  readonly resultPreview?: string;
  readonly resultBytes?: number;
  readonly durationMs?: number;
}

export interface PhaseData {
  readonly tool?: ToolCallData;
  readonly tokenUsage?: TokenUsage;
}

export interface Phase {
  readonly kind: "tool" | "generating";
  /** The tool call id, or "generating" for the closing phase. */
  readonly callId: string;
  readonly label: string;
  readonly active: boolean;
  readonly startedAt: number;
  readonly completedAt?: number;
  readonly data?: PhaseData;
}

export interface TextBlock {
  readonly kind: "text";
  /** "text-" and the number of the text block within its message, from 1. */
  readonly id: string;
  readonly content: string;
}

export interface ToolBlock {
  readonly kind: "tool";
  /** The tool call's `callId`. */
  readonly id: string;
  readonly phase: Phase;
}

export type ContentBlock = TextBlock | ToolBlock;

export interface QuotaNotice {
  readonly level: "info" | "warning";
  readonly message: string;
}

export interface AssistantMessage {
  readonly id: string;
  readonly role: "assistant";
  readonly blocks: readonly ContentBlock[];
  readonly isStreaming: boolean;
  readonly replyToId?: string;
  readonly generatingPhase?: Phase;
  readonly quotaNotice?: QuotaNotice;
  readonly error?: ErrorPresentation;
}

export type ChatMessage = UserMessage | AssistantMessage;

export interface ConversationState {
  readonly messages: readonly ChatMessage[];
}

/** The fields of an assistant message that "assistant-patched" may replace. */
export type AssistantPatch = {
  readonly [K in "blocks" | "generatingPhase" | "isStreaming" | "quotaNotice" | "error"]?:
    | AssistantMessage[K]
    | undefined;
};

export type ConversationEvent =
  | { readonly type: "auth-reset" }
  | { readonly type: "history-loaded"; readonly messages: readonly ChatMessage[] }
  | {
      readonly type: "pending-restored";
      readonly user: UserMessage;
      readonly assistant: AssistantMessage;
    }
  | {
      readonly type: "turn-started";
      readonly user: UserMessage;
      readonly assistant: AssistantMessage;
    }
  | { readonly type: "turn-retried"; readonly userId: string; readonly assistantId: string }
  | {
      readonly type: "turn-reconnect-started";
      readonly userId: string;
      readonly assistantId: string;
      readonly reference: RunReference;
    }
  | {
      readonly type: "turn-status";
      readonly userId: string;
      readonly state: DeliveryState;
      readonly reference?: RunReference;
    }
  | {
      readonly type: "assistant-patched";
      readonly assistantId: string;
      readonly patch: AssistantPatch;
    }
  | {
      readonly type: "turn-failed";
      readonly userId: string;
      readonly assistantId: string;
      readonly state: DeliveryState;
      readonly error: ErrorPresentation;
    }
  | { readonly type: "turn-completed"; readonly userId: string; readonly assistantId: string };

export const initialConversationState: ConversationState = Object.freeze({
  messages: Object.freeze([]) as readonly ChatMessage[],
});

let messageCounter = 0;

/** A new client-made message id: "msg-", a per-page counter, "-", the time in ms. */
export function newMessageId(now: number = Date.now()): string {
  messageCounter += 1;
  return `msg-${messageCounter}-${now}`;
}

/** Id of the assistant message rebuilt for a turn restored from the recovery store. */
export function restoredAssistantId(runId: string | undefined, submissionId: string): string {
  return `${runId ?? submissionId}:assistant`;
}

function delivery(
  state: DeliveryState,
  reference: RunReference | undefined,
  error?: ErrorPresentation,
): Delivery {
  const next: { state: DeliveryState; reference?: RunReference; error?: ErrorPresentation } = {
    state,
  };
  if (reference !== undefined) next.reference = reference;
  if (error !== undefined) next.error = error;
  return next;
}

function withoutKeys<T extends object, K extends keyof T>(value: T, keys: readonly K[]): T {
  const copy = { ...value };
  for (const key of keys) delete copy[key];
  return copy;
}

function updateMessages(
  state: ConversationState,
  userId: string | undefined,
  updateUser: ((message: UserMessage) => UserMessage) | undefined,
  assistantId: string | undefined,
  updateAssistant: ((message: AssistantMessage) => AssistantMessage) | undefined,
): ConversationState {
  let changed = false;
  const messages = state.messages.map((message) => {
    if (message.role === "user" && updateUser && message.id === userId) {
      changed = true;
      return updateUser(message);
    }
    if (message.role === "assistant" && updateAssistant && message.id === assistantId) {
      changed = true;
      return updateAssistant(message);
    }
    return message;
  });
  return changed ? { messages } : state;
}

function applyPatch(message: AssistantMessage, patch: AssistantPatch): AssistantMessage {
  const next: Record<string, unknown> = { ...message };
  for (const [key, value] of Object.entries(patch)) {
    if (value === undefined) delete next[key];
    else next[key] = value;
  }
  return next as unknown as AssistantMessage;
}

/**
 * The conversation reducer. Pure: the given state is never changed; messages an
 * event does not touch are carried over as the same objects, and an event that
 * matches no message gives back the given state itself.
 */
export function conversationReducer(
  state: ConversationState,
  event: ConversationEvent,
): ConversationState {
  switch (event.type) {
    case "auth-reset":
      return initialConversationState;
    case "history-loaded":
      return { messages: [...event.messages] };
    case "pending-restored": {
      const ids = new Set([event.user.id, event.assistant.id]);
      return {
        messages: [
          ...state.messages.filter((message) => !ids.has(message.id)),
          event.user,
          event.assistant,
        ],
      };
    }
    case "turn-started":
      return { messages: [...state.messages, event.user, event.assistant] };
    case "turn-retried":
      return updateMessages(
        state,
        event.userId,
        (user) => ({ ...user, delivery: delivery("sending", undefined) }),
        event.assistantId,
        (assistant) => ({
          ...withoutKeys(assistant, ["generatingPhase", "error"]),
          blocks: [],
          isStreaming: true,
        }),
      );
    case "turn-reconnect-started":
      return updateMessages(
        state,
        event.userId,
        (user) => ({ ...user, delivery: delivery("reconnecting", event.reference) }),
        event.assistantId,
        (assistant) => ({ ...withoutKeys(assistant, ["error"]), isStreaming: true }),
      );
    case "turn-status":
      return updateMessages(
        state,
        event.userId,
        (user) => ({
          ...user,
          delivery: delivery(event.state, event.reference ?? user.delivery?.reference),
        }),
        undefined,
        undefined,
      );
    case "assistant-patched":
      return updateMessages(state, undefined, undefined, event.assistantId, (assistant) =>
        applyPatch(assistant, event.patch),
      );
    case "turn-failed":
      return updateMessages(
        state,
        event.userId,
        (user) => ({
          ...user,
          delivery: delivery(event.state, user.delivery?.reference, event.error),
        }),
        event.assistantId,
        (assistant) => ({ ...assistant, error: event.error, isStreaming: false }),
      );
    case "turn-completed":
      return updateMessages(
        state,
        event.userId,
        (user) => ({ ...user, delivery: delivery("completed", user.delivery?.reference) }),
        event.assistantId,
        (assistant) => ({ ...withoutKeys(assistant, ["error"]), isStreaming: false }),
      );
  }
}

// ---------------------------------------------------------------------------
// Activity fold

/** The working copy a turn keeps while its reply arrives. */
export interface ActivityFold {
  readonly blocks: readonly ContentBlock[];
  readonly generatingPhase?: Phase;
  /** Highest number used by a "text-N" block so far. */
  readonly textCounter: number;
  readonly model: string;
  readonly lastStepUsage?: TokenUsage;
  readonly stepCount: number;
  /** The turn's last quota notice, kept so a saved or restored reply still shows it. */
  readonly quotaNotice?: QuotaNotice;
}

export interface FoldStep {
  readonly fold: ActivityFold;
  /** What to publish with "assistant-patched"; absent when nothing is shown yet. */
  readonly patch?: AssistantPatch;
}

const TEXT_BLOCK_ID = /^text-(\d+)$/;
const INPUT_PREVIEW_LIMIT = 80;

function highestTextNumber(blocks: readonly ContentBlock[]): number {
  let highest = 0;
  for (const block of blocks) {
    if (block.kind !== "text") continue;
    const match = TEXT_BLOCK_ID.exec(block.id);
    if (match) highest = Math.max(highest, Number(match[1]));
  }
  return highest;
}

/**
 * Starts the fold of one turn. A resumed durable run continues after the last
 * applied event, so it carries on from the message's blocks; a new turn or a
 * retry that submits again starts empty, like the emptied message.
 */
export function startActivityFold(options: {
  readonly model: string;
  readonly resumeFrom?: AssistantMessage;
}): ActivityFold {
  const blocks = options.resumeFrom ? [...options.resumeFrom.blocks] : [];
  const fold: {
    blocks: readonly ContentBlock[];
    generatingPhase?: Phase;
    textCounter: number;
    model: string;
    stepCount: number;
    quotaNotice?: QuotaNotice;
  } = { blocks, textCounter: highestTextNumber(blocks), model: options.model, stepCount: 0 };
  if (options.resumeFrom?.generatingPhase)
    fold.generatingPhase = options.resumeFrom.generatingPhase;
  if (options.resumeFrom?.quotaNotice) fold.quotaNotice = options.resumeFrom.quotaNotice;
  return fold;
}

/** The service accepted the turn with this model. */
export function foldAccepted(fold: ActivityFold, model: string): ActivityFold {
  return { ...fold, model };
}

/** Compact JSON of a tool's input, cut to 77 characters and "..." beyond 80. */
export function toolInputPreview(input: unknown): string {
  const text = JSON.stringify(input) ?? String(input);
  return text.length > INPUT_PREVIEW_LIMIT ? `${text.slice(0, INPUT_PREVIEW_LIMIT - 3)}...` : text;
}

/** "Generated N tokens" with the locale's digit grouping. */
export function generatedTokensLabel(outputTokens: number, locale?: string): string {
  return `Generated ${new Intl.NumberFormat(locale).format(outputTokens)} tokens`;
}

function tokenUsageOf(model: string, usage: UsageRecord): TokenUsage {
  const result: {
    model: string;
    inputTokens: number;
    outputTokens: number;
    cacheReadTokens?: number;
    cacheWriteTokens?: number;
    costUsd?: number;
  } = { model, inputTokens: usage.input, outputTokens: usage.output };
  if (typeof usage.cacheRead === "number") result.cacheReadTokens = usage.cacheRead;
  if (typeof usage.cacheWrite === "number") result.cacheWriteTokens = usage.cacheWrite;
  if (typeof usage.costUsd === "number") result.costUsd = usage.costUsd;
  return result;
}

function contentPatch(fold: ActivityFold): AssistantPatch {
  return { blocks: [...fold.blocks], generatingPhase: fold.generatingPhase };
}

/**
 * Folds one ChatEvent into the turn's working copy. Pure: gives the next fold
 * and, when the event changes what is shown, the patch to publish.
 */
export function foldActivity(
  fold: ActivityFold,
  event: ChatEvent,
  now: number,
  locale?: string,
): FoldStep {
  switch (event.type) {
    case "step_usage": {
      const { lastStepUsage: _previous, ...rest } = fold;
      return {
        fold: {
          ...rest,
          stepCount: fold.stepCount + 1,
          lastStepUsage: tokenUsageOf(fold.model, event.usage),
        },
      };
    }
    case "tool_use_start": {
      const data: { tool: ToolCallData; tokenUsage?: TokenUsage } = {
        tool: { name: event.name, input: event.input },
      };
      if (fold.lastStepUsage) data.tokenUsage = fold.lastStepUsage;
      const block: ToolBlock = {
        kind: "tool",
        id: event.callId,
        phase: {
          kind: "tool",
          callId: event.callId,
          label: `${event.name}(${toolInputPreview(event.input)})`,
          active: true,
          startedAt: now,
          data,
        },
      };
      const { lastStepUsage: _used, ...rest } = fold;
      const next = { ...rest, blocks: [...fold.blocks, block] };
      return { fold: next, patch: contentPatch(next) };
    }
    case "tool_use_end": {
      const index = fold.blocks.findIndex(
        (block) => block.kind === "tool" && block.id === event.callId,
      );
      const found = fold.blocks[index];
      if (found === undefined || found.kind !== "tool") return { fold };
      const previousTool = found.phase.data?.tool;
      const tool: ToolCallData = {
        name: previousTool?.name ?? "",
        input: previousTool?.input,
        resultPreview: event.resultPreview,
        resultBytes: event.resultBytes,
        durationMs: event.durationMs,
      };
      const block: ToolBlock = {
        ...found,
        phase: {
          ...found.phase,
          active: false,
          completedAt: now,
          data: { ...found.phase.data, tool },
        },
      };
      const blocks = fold.blocks.map((existing, position) =>
        position === index ? block : existing,
      );
      const next = { ...fold, blocks };
      return { fold: next, patch: contentPatch(next) };
    }
    case "token": {
      const last = fold.blocks[fold.blocks.length - 1];
      let next: ActivityFold;
      if (last !== undefined && last.kind === "text") {
        const grown: TextBlock = { ...last, content: last.content + event.delta };
        next = { ...fold, blocks: [...fold.blocks.slice(0, -1), grown] };
      } else {
        const textCounter = fold.textCounter + 1;
        const block: TextBlock = { kind: "text", id: `text-${textCounter}`, content: event.delta };
        next = { ...fold, textCounter, blocks: [...fold.blocks, block] };
      }
      return { fold: next, patch: contentPatch(next) };
    }
    case "done": {
      const generatingPhase: Phase = {
        kind: "generating",
        callId: "generating",
        label: generatedTokensLabel(event.usage.output, locale),
        active: false,
        startedAt: now,
        completedAt: now,
        data: {
          tokenUsage: {
            model: event.model,
            inputTokens: event.usage.input,
            outputTokens: event.usage.output,
            cacheReadTokens: event.usage.cacheRead ?? 0,
            cacheWriteTokens: event.usage.cacheWrite ?? 0,
            costUsd: event.usage.costUsd ?? 0,
          },
        },
      };
      const next = { ...fold, generatingPhase };
      return { fold: next, patch: contentPatch(next) };
    }
    case "quota_notice": {
      const quotaNotice: QuotaNotice = { level: event.level, message: event.message };
      return { fold: { ...fold, quotaNotice }, patch: { quotaNotice } };
    }
    default:
      return { fold };
  }
}
