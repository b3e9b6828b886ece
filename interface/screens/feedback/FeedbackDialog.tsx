// The "Send feedback" dialog: a kind (bug, feature request, other) and a text
// sent with POST /feedback. A server without a feedback channel (503) gets
// its own "unavailable" panel; any other failure keeps the text for another
// try. Closing resets the form 200 ms later (after the closing animation),
// keeping the chosen kind for the next opening.
import { CircleCheck, Clock, LoaderCircle, MessageSquarePlus } from "lucide-react";
import { Dialog } from "radix-ui";
import { useEffect, useRef, useState } from "react";
import "../../assets/dialog.css";
import "../../assets/feedback.css";
import { FeedbackUnavailableError, sendFeedback } from "../../core/account";
import type { FeedbackKind } from "../../core/serviceInterface";

export const FEEDBACK_KINDS: readonly {
  value: FeedbackKind;
  label: string;
  placeholder: string;
}[] = [
  { value: "bug", label: "Bug", placeholder: "What went wrong? What did you expect to happen?" },
  {
    value: "feature",
    label: "Feature request",
    placeholder: "What would you like Lumenary to do?",
  },
  { value: "other", label: "Other", placeholder: "What's on your mind?" },
];

export const FEEDBACK_RESET_MS = 200;

type FeedbackStatus = "idle" | "sending" | "done" | "unavailable" | "error";

export interface FeedbackDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  /** The send operation; POST /feedback unless given (tests). */
  send?: (message: string, kind: FeedbackKind) => Promise<unknown>;
}

export function FeedbackDialog({ open, onOpenChange, send = sendFeedback }: FeedbackDialogProps) {
  const [kind, setKind] = useState<FeedbackKind>("feature");
  const [text, setText] = useState("");
  const [status, setStatus] = useState<FeedbackStatus>("idle");
  const [error, setError] = useState<string | undefined>(undefined);
  const resetTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => () => clearTimeout(resetTimer.current), []);

  if (!open) return null;

  const close = () => {
    onOpenChange(false);
    clearTimeout(resetTimer.current);
    resetTimer.current = setTimeout(() => {
      setStatus("idle");
      setText("");
      setError(undefined);
    }, FEEDBACK_RESET_MS);
  };

  const submit = async () => {
    const message = text.trim();
    if (message === "" || status === "sending") return;
    setStatus("sending");
    setError(undefined);
    try {
      await send(message, kind);
      setStatus("done");
    } catch (failure) {
      if (failure instanceof FeedbackUnavailableError) {
        setStatus("unavailable");
        return;
      }
      const text = failure instanceof Error ? failure.message : "";
      setError(text !== "" ? text : "Could not send feedback. Please try again.");
      setStatus("error");
    }
  };

  const sending = status === "sending";
  const current = FEEDBACK_KINDS.find((k) => k.value === kind) ?? FEEDBACK_KINDS[1]!;
  return (
    <Dialog.Root
      open
      onOpenChange={(next) => {
        if (!next) close();
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog-panel feedback-dialog" aria-describedby={undefined}>
          <div className="dialog-header">
            <Dialog.Title className="dialog-title feedback-title">
              <MessageSquarePlus size={17} aria-hidden="true" />
              Send feedback
            </Dialog.Title>
            <button
              type="button"
              className="dialog-close feedback-close"
              aria-label="Close"
              onClick={close}
            >
              ✕
            </button>
          </div>
          {status === "done" ? (
            <div className="feedback-result" role="status">
              <CircleCheck size={28} aria-hidden="true" className="feedback-result-icon done" />
              <p className="feedback-result-title">Thanks — we got it.</p>
              <p className="feedback-result-body">Your feedback went straight to the team.</p>
            </div>
          ) : status === "unavailable" ? (
            <div className="feedback-result" role="status">
              <Clock size={28} aria-hidden="true" className="feedback-result-icon" />
              <p className="feedback-result-title">Feedback isn’t wired up just yet.</p>
              <p className="feedback-result-body">
                We’re still hooking up the feedback pipeline — it’ll be live shortly. Thanks for
                wanting to tell us; please try again soon.
              </p>
            </div>
          ) : (
            <form
              className="feedback-form"
              onSubmit={(event) => {
                event.preventDefault();
                void submit();
              }}
            >
              <p className="feedback-hint">
                Bugs, ideas, gripes — it all goes straight to the team. Tell us what would make
                Lumenary better.
              </p>
              <div className="feedback-kinds" role="radiogroup" aria-label="Feedback type">
                {FEEDBACK_KINDS.map((k) => (
                  // biome-ignore lint/a11y/useSemanticElements: the kinds are pill buttons; role and aria-checked make them a radio group
                  <button
                    key={k.value}
                    type="button"
                    role="radio"
                    aria-checked={k.value === kind}
                    className={k.value === kind ? "feedback-kind active" : "feedback-kind"}
                    disabled={sending}
                    onClick={() => setKind(k.value)}
                  >
                    {k.label}
                  </button>
                ))}
              </div>
              <textarea
                className="feedback-text"
                rows={5}
                maxLength={5000}
                aria-label="Your feedback"
                placeholder={current.placeholder}
                value={text}
                disabled={sending}
                onChange={(event) => setText(event.target.value)}
              />
              {error ? (
                <p className="feedback-error" role="alert">
                  {error}
                </p>
              ) : null}
              <div className="dialog-footer feedback-footer">
                <button
                  type="button"
                  className="dialog-btn feedback-btn"
                  disabled={sending}
                  onClick={close}
                >
                  Cancel
                </button>
                <button
                  type="submit"
                  className="dialog-btn feedback-btn primary"
                  disabled={sending || text.trim() === ""}
                >
                  {sending ? (
                    <>
                      <LoaderCircle size={14} className="icon-spin" aria-hidden="true" />
                      Sending…
                    </>
                  ) : (
                    "Send feedback"
                  )}
                </button>
              </div>
            </form>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
