// Shows one ErrorPresentation: an assertive alert, amber for passing trouble
// and red otherwise, with an action button only when the caller offers a
// handler and the presentation names the action, and the raw diagnostics
// behind a collapsed "Details" disclosure.
import type { ErrorPresentation } from "../../core/failures";

const AMBER_KINDS = new Set(["busy", "retryable", "disconnected", "unavailable"]);

export interface ErrorCardProps {
  presentation: ErrorPresentation;
  onAction?: () => void;
  compact?: boolean;
}

export function ErrorCard({ presentation, onAction, compact = false }: ErrorCardProps) {
  const tone = AMBER_KINDS.has(presentation.kind) ? "amber" : "red";
  const { requestId, rawCode, status } = presentation.diagnostics ?? {};
  const hasDetails = Boolean(requestId) || Boolean(rawCode) || typeof status === "number";
  const className = ["error-card", tone, compact ? "compact" : ""].filter(Boolean).join(" ");
  return (
    <section className={className} role="alert" aria-live="assertive" data-kind={presentation.kind}>
      <p className="error-card-what">{presentation.whatHappened}</p>
      {onAction && presentation.actionLabel ? (
        <button type="button" className="error-card-action" onClick={onAction}>
          {presentation.actionLabel}
        </button>
      ) : null}
      {hasDetails && (
        <details className="error-card-details">
          <summary>Details</summary>
          <dl>
            {requestId ? (
              <>
                <dt>Request ID</dt>
                <dd>{requestId}</dd>
              </>
            ) : null}
            {rawCode ? (
              <>
                <dt>Code</dt>
                <dd>{rawCode}</dd>
              </>
            ) : null}
            {typeof status === "number" ? (
              <>
                <dt>HTTP status</dt>
                <dd>{status}</dd>
              </>
            ) : null}
          </dl>
        </details>
      )}
    </section>
  );
}
