// One message of the conversation. A user's message is a plain-text bubble
// with its delivery label; an assistant's message shows its blocks in order
// (Markdown text, tool rows with their build cards), then the generating row,
// the quota note and the failure card. Memoized on the message object, which
// the reducer replaces only when that message changed.
import { memo } from "react";
import type { AssistantMessage, ChatMessage, UserMessage } from "../conversationState";
import { buildIdForTool } from "../workThreads";
import { BuildCard } from "./BuildCard";
import { ErrorCard } from "./ErrorCard";
import { deliveryLabel } from "./formats";
import { Markdown } from "./Markdown";
import { PhaseRow } from "./PhaseRow";

export interface MessageRowProps {
  message: ChatMessage;
  onRetry?: (userMessageId: string) => void;
  animateEntry?: boolean;
}

function UserRow({ message }: { message: UserMessage }) {
  const state = message.delivery?.state;
  const label = deliveryLabel(state);
  return (
    <>
      <div className="user-bubble">{message.content}</div>
      {label && (
        <div
          className="delivery-status"
          role="status"
          aria-live="polite"
          data-delivery-state={state}
        >
          <span className="delivery-dot" style={{ background: label.color }} aria-hidden="true" />
          {label.label}
        </div>
      )}
    </>
  );
}

function AssistantRow({
  message,
  onRetry,
}: {
  message: AssistantMessage;
  onRetry?: (userMessageId: string) => void;
}) {
  const { error, replyToId } = message;
  const retry =
    error?.retryable && replyToId !== undefined && onRetry ? () => onRetry(replyToId) : undefined;
  return (
    <>
      {message.blocks.map((block) => {
        if (block.kind === "text") return <Markdown key={block.id} text={block.content} />;
        const tool = block.phase.data?.tool;
        const buildId = tool ? buildIdForTool(tool.name, tool.resultPreview) : undefined;
        return (
          <div key={block.id} className="tool-block">
            <PhaseRow phase={block.phase} />
            {buildId !== undefined && <BuildCard buildId={buildId} />}
          </div>
        );
      })}
      {message.generatingPhase && <PhaseRow phase={message.generatingPhase} />}
      {message.quotaNotice && (
        <div className={`quota-notice ${message.quotaNotice.level}`} role="status">
          {message.quotaNotice.message}
        </div>
      )}
      {error && <ErrorCard presentation={error} onAction={retry} />}
    </>
  );
}

export const MessageRow = memo(function MessageRow({
  message,
  onRetry,
  animateEntry = false,
}: MessageRowProps) {
  const roleClass = message.role === "user" ? "message-user" : "message-assistant";
  return (
    <div
      className={`message-row ${roleClass}${animateEntry ? " entering" : ""}`}
      data-message-id={message.id}
      data-role={message.role}
    >
      {message.role === "user" ? (
        <UserRow message={message} />
      ) : (
        <AssistantRow message={message} onRetry={onRetry} />
      )}
    </div>
  );
});
