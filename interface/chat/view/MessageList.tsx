// The scrolling column of messages. Rows are keyed by message id so unchanged
// messages keep their rows (and open details) while a reply streams. The list
// follows new content only while the reader is near the bottom, and a saved
// conversation jumps to its latest message once, without animation.
import { useCallback, useLayoutEffect, useRef } from "react";
import type { ChatMessage } from "../conversationState";
import { MessageRow } from "./MessageRow";
import { BOTTOM_THRESHOLD_PX } from "./scrollFollow";

export interface MessageListProps {
  messages: readonly ChatMessage[];
  isStreaming: boolean;
  /** True for a saved conversation: open at its latest message, rows not animated. */
  openAtLatest?: boolean;
  onRetry?: (userMessageId: string) => void;
}

function TypingIndicator() {
  return (
    <div className="typing-indicator" role="status" aria-label="Assistant is typing">
      <span />
      <span />
      <span />
    </div>
  );
}

export function MessageList({
  messages,
  isStreaming,
  openAtLatest = false,
  onRetry,
}: MessageListProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  const jumped = useRef(false);

  const onScroll = useCallback(() => {
    const element = scroller.current;
    if (!element) return;
    const distance = element.scrollHeight - element.scrollTop - element.clientHeight;
    atBottom.current = distance <= BOTTOM_THRESHOLD_PX;
  }, []);

  // biome-ignore lint/correctness/useExhaustiveDependencies: runs after every change of `messages`
  useLayoutEffect(() => {
    const element = scroller.current;
    if (!element) return;
    if (openAtLatest && !jumped.current && messages.length > 0) {
      jumped.current = true;
      atBottom.current = true;
      element.scrollTop = element.scrollHeight;
      return;
    }
    if (atBottom.current) {
      if (typeof element.scrollTo === "function") {
        element.scrollTo({ top: element.scrollHeight, behavior: "smooth" });
      } else {
        element.scrollTop = element.scrollHeight;
      }
    }
  }, [messages]);

  if (messages.length === 0) {
    return (
      <div className="message-list" ref={scroller}>
        <p className="message-list-empty">Start a conversation</p>
      </div>
    );
  }

  const last = messages[messages.length - 1];
  const awaitingFirstBlock = isStreaming && last?.role === "assistant" && last.blocks.length === 0;

  return (
    <div className="message-list" ref={scroller} onScroll={onScroll}>
      <div className="message-column">
        {messages.map((message) => (
          <MessageRow
            key={message.id}
            message={message}
            onRetry={onRetry}
            animateEntry={!openAtLatest}
          />
        ))}
        {awaitingFirstBlock && <TypingIndicator />}
      </div>
    </div>
  );
}
