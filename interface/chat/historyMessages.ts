// Checks the messages of a loaded history before they enter the conversation.
// The service's history is outside input: one message of the wrong shape must
// not blank the whole pane, so each message that cannot be shown is replaced
// by an assistant row that says so, and the others are kept as they are.
import type { ErrorPresentation } from "../core/failures";
import type { AssistantMessage, ChatMessage } from "./conversationState";

/** What the row that stands in for an unreadable history message says. */
export const UNREADABLE_MESSAGE_PRESENTATION: ErrorPresentation = Object.freeze({
  kind: "failed",
  whatHappened: "This message could not be shown.",
  safety: "The rest of this conversation is unaffected.",
  nextAction: "Reload the conversation; if this stays, the saved message may be damaged.",
  retryable: false,
  diagnostics: { rawCode: "HISTORY_MESSAGE_MALFORMED" },
});

type Value = Record<string, unknown>;

function isRecord(value: unknown): value is Value {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const isString = (value: unknown): value is string => typeof value === "string";
const isOptional = (value: unknown, check: (value: unknown) => boolean) =>
  value === undefined || check(value);

function isPhase(value: unknown): boolean {
  return (
    isRecord(value) &&
    (value.kind === "tool" || value.kind === "generating") &&
    isString(value.callId) &&
    isString(value.label) &&
    typeof value.active === "boolean" &&
    isOptional(value.data, isRecord)
  );
}

function isBlock(value: unknown): boolean {
  if (!isRecord(value) || !isString(value.id)) return false;
  if (value.kind === "text") return isString(value.content);
  if (value.kind === "tool") return isPhase(value.phase);
  return false;
}

function isPresentation(value: unknown): boolean {
  return isRecord(value) && isString(value.whatHappened) && isString(value.kind);
}

function isShowable(value: unknown): value is ChatMessage {
  if (!isRecord(value) || !isString(value.id) || value.id === "") return false;
  if (value.role === "user") return isString(value.content);
  if (value.role !== "assistant") return false;
  return (
    Array.isArray(value.blocks) &&
    value.blocks.every(isBlock) &&
    isOptional(value.isStreaming, (flag) => typeof flag === "boolean") &&
    isOptional(value.generatingPhase, isPhase) &&
    isOptional(
      value.quotaNotice,
      (notice) => isRecord(notice) && isString(notice.level) && isString(notice.message),
    ) &&
    isOptional(value.error, isPresentation) &&
    isOptional(value.replyToId, isString)
  );
}

/**
 * The history's messages as the conversation shows them: showable ones
 * unchanged (an assistant without `isStreaming` counts as finished), each
 * other one (or a repeated id) as an assistant row with the unreadable-message
 * presentation.
 */
export function showableHistory(messages: unknown): ChatMessage[] {
  if (!Array.isArray(messages)) return [];
  const seen = new Set<string>();
  return messages.map((message, index): ChatMessage => {
    if (isShowable(message) && !seen.has(message.id)) {
      seen.add(message.id);
      if (message.role === "assistant" && message.isStreaming === undefined) {
        return { ...message, isStreaming: false };
      }
      return message;
    }
    let id = `history-unreadable-${index}`;
    while (seen.has(id)) id = `${id}-`;
    seen.add(id);
    const stand: AssistantMessage = {
      id,
      role: "assistant",
      blocks: [],
      isStreaming: false,
      error: UNREADABLE_MESSAGE_PRESENTATION,
    };
    return stand;
  });
}
