// Full-pane notice shown when the API cannot be reached (also the start-up
// error screen). With a presentation it is that failure's card; otherwise it
// tells the user to start the local API or to check their connection.
import { apiBaseUrl, isLocalApiOrigin } from "../../core/apiClient";
import type { ErrorPresentation } from "../../core/failures";
import { ErrorCard } from "./ErrorCard";

export interface UnreachableApiStateProps {
  onRetry: () => void;
  presentation?: ErrorPresentation;
  /** The API origin being reached; the configured one unless given. */
  apiOrigin?: string;
}

export function UnreachableApiState({
  onRetry,
  presentation,
  apiOrigin,
}: UnreachableApiStateProps) {
  if (presentation) {
    return (
      <div className="unreachable-api">
        <div className="unreachable-api-inner">
          <ErrorCard presentation={presentation} onAction={onRetry} />
        </div>
      </div>
    );
  }
  const local = isLocalApiOrigin(apiOrigin ?? apiBaseUrl());
  return (
    <div className="unreachable-api">
      <div className="unreachable-api-inner">
        {local ? (
          <>
            <h2>Lumenary API is not running</h2>
            <p>Start the API server with:</p>
            <p>
              <code>lumenary serve</code>
            </p>
          </>
        ) : (
          <>
            <h2>Can’t reach Lumenary</h2>
            <p>Check your internet connection — we’ll keep retrying.</p>
          </>
        )}
        <button type="button" className="button-secondary" onClick={onRetry}>
          Retry connection
        </button>
      </div>
    </div>
  );
}
