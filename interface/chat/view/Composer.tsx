// The message field and its controls. The draft lives in the per-window store
// under "chat-draft:{key}", so it survives switching conversations and reloads
// of the interface but not closing the window. Enter sends, Shift+Enter breaks
// the line; a send that throws puts the text back.
import { ArrowUp, EyeOff } from "lucide-react";
import { type ChangeEvent, type KeyboardEvent, useLayoutEffect, useRef, useState } from "react";
import type { ModelInfo } from "../../core/serviceInterface";
import { ModelSelector } from "./ModelSelector";

export const DRAFT_KEY_PREFIX = "chat-draft:";
/** The field grows with its content up to this height, then scrolls. */
export const COMPOSER_MAX_HEIGHT_PX = 144;

export const ANONYMOUS_LABEL_ON = "Anonymous mode on — turn off";
export const ANONYMOUS_LABEL_OFF = "Turn on anonymous mode";
export const ANONYMOUS_TOOLTIP_ON = "Anonymous mode on — this chat will not be saved";
export const ANONYMOUS_TOOLTIP_OFF = "Anonymous mode (incognito chat — nothing is saved)";
export const COMPOSER_DISCLAIMER = "Lumenary can make mistakes. Please double-check responses.";

function windowStore(): Storage | undefined {
  try {
    return typeof window === "undefined" ? undefined : window.sessionStorage;
  } catch {
    return undefined;
  }
}

function readDraft(draftKey: string | undefined): string {
  if (!draftKey) return "";
  try {
    return windowStore()?.getItem(DRAFT_KEY_PREFIX + draftKey) ?? "";
  } catch {
    return "";
  }
}

function writeDraft(draftKey: string | undefined, text: string): void {
  if (!draftKey) return;
  try {
    const store = windowStore();
    if (!store) return;
    if (text === "") store.removeItem(DRAFT_KEY_PREFIX + draftKey);
    else store.setItem(DRAFT_KEY_PREFIX + draftKey, text);
  } catch {
    // A blocked or full store only loses the draft.
  }
}

export interface ComposerProps {
  onSend: (text: string) => void | Promise<void>;
  disabled?: boolean;
  models?: readonly ModelInfo[];
  selectedModelId?: string;
  onSelectModel?: (modelId: string) => void;
  anonymous?: boolean;
  onToggleAnonymous?: (anonymous: boolean) => void;
  draftKey?: string;
}

export function Composer({
  onSend,
  disabled = false,
  models = [],
  selectedModelId = "",
  onSelectModel,
  anonymous = false,
  onToggleAnonymous,
  draftKey,
}: ComposerProps) {
  const [text, setText] = useState(() => readDraft(draftKey));
  const field = useRef<HTMLTextAreaElement>(null);
  const handingOver = useRef(false);
  const shownKey = useRef(draftKey);

  // A composer reused for another conversation shows that conversation's draft.
  useLayoutEffect(() => {
    if (shownKey.current === draftKey) return;
    shownKey.current = draftKey;
    setText(readDraft(draftKey));
  }, [draftKey]);

  const updateText = (value: string) => {
    setText(value);
    writeDraft(draftKey, value);
  };

  // biome-ignore lint/correctness/useExhaustiveDependencies: re-measure whenever the text changes
  useLayoutEffect(() => {
    const element = field.current;
    if (!element) return;
    element.style.height = "auto";
    const height = Math.min(element.scrollHeight, COMPOSER_MAX_HEIGHT_PX);
    if (height > 0) element.style.height = `${height}px`;
    element.style.overflowY = element.scrollHeight > COMPOSER_MAX_HEIGHT_PX ? "auto" : "hidden";
  }, [text]);

  const send = async () => {
    const trimmed = text.trim();
    if (trimmed === "" || disabled || handingOver.current) return;
    handingOver.current = true;
    updateText("");
    try {
      await onSend(trimmed);
    } catch {
      updateText(text);
    } finally {
      handingOver.current = false;
    }
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      void send();
    }
  };

  const canSend = !disabled && text.trim() !== "";

  return (
    <div className="composer">
      <div className="composer-box">
        <textarea
          ref={field}
          className="composer-input"
          rows={1}
          placeholder="Reply..."
          aria-label="Message"
          aria-keyshortcuts="Enter"
          value={text}
          onChange={(event: ChangeEvent<HTMLTextAreaElement>) => updateText(event.target.value)}
          onKeyDown={onKeyDown}
        />
        <div className="composer-controls">
          {models.length > 0 && (
            <ModelSelector
              models={models}
              selectedModelId={selectedModelId}
              onSelect={(modelId) => onSelectModel?.(modelId)}
              disabled={disabled}
            />
          )}
          {onToggleAnonymous && (
            <button
              type="button"
              className="composer-icon-button"
              aria-pressed={anonymous}
              aria-label={anonymous ? ANONYMOUS_LABEL_ON : ANONYMOUS_LABEL_OFF}
              title={anonymous ? ANONYMOUS_TOOLTIP_ON : ANONYMOUS_TOOLTIP_OFF}
              disabled={disabled}
              onClick={() => onToggleAnonymous(!anonymous)}
            >
              <EyeOff size={16} aria-hidden="true" />
            </button>
          )}
          <button
            type="button"
            className={canSend ? "composer-send active" : "composer-send"}
            aria-label="Send message"
            disabled={!canSend}
            onClick={() => void send()}
          >
            <ArrowUp size={16} aria-hidden="true" />
          </button>
        </div>
      </div>
      <p className="composer-disclaimer">{COMPOSER_DISCLAIMER}</p>
    </div>
  );
}
