// The live card of a build under its tool call: status pill, phase, elapsed
// time and usage in the header; interrupt and reconnect; the trace feed; the
// pull requests and reviewer verdict when finished; the agent thread on
// demand. State lives in a WorkThreadFollower; a card that fails to draw is
// replaced by a compact failure card that can draw it afresh.
import { ChevronDown, ChevronRight, Hammer, LoaderCircle } from "lucide-react";
import {
  Component,
  createContext,
  type ReactNode,
  useContext,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  useSyncExternalStore,
} from "react";
import { ApiClientError } from "../../core/apiClient";
import { openExternalUrl } from "../../core/bridge";
import { classifyFailure, type ErrorPresentation } from "../../core/failures";
import {
  defaultWorkOperations,
  deriveWork,
  formatConfirmedTime,
  formatElapsed,
  formatTokenCount,
  formatWorkCost,
  formatWorkUsage,
  pullRequestLabel,
  statusPill,
  type TraceEvent,
  threadEntryContent,
  type WorkCardState,
  type WorkOperations,
  WorkThreadFollower,
} from "../workThreads";
import { ErrorCard } from "./ErrorCard";
import { BOTTOM_THRESHOLD_PX } from "./scrollFollow";

function workFailure(message: string, code: string, requestId?: string): ErrorPresentation {
  const init: { code: string; requestId?: string } = { code };
  if (requestId !== undefined) init.requestId = requestId;
  return classifyFailure(new ApiClientError(message, init), {
    scope: "work",
    operation: "read-work",
  });
}

function TraceRow({ event }: { event: TraceEvent }) {
  const [open, setOpen] = useState(false);
  return (
    <li className="build-trace-row">
      <div className="build-trace-head">
        <span className="build-badge">{event.actor ?? "system"}</span>
        <span>{event.title}</span>
        {event.body ? (
          <button
            type="button"
            className="build-icon-button"
            aria-expanded={open}
            aria-label={open ? "Hide details" : "Show details"}
            onClick={() => setOpen((value) => !value)}
          >
            {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
          </button>
        ) : null}
      </div>
      {event.body && open ? <pre className="build-trace-body">{event.body}</pre> : null}
    </li>
  );
}

function TraceFeed({ state }: { state: WorkCardState }) {
  const list = useRef<HTMLUListElement>(null);
  const following = useRef(true);
  // biome-ignore lint/correctness/useExhaustiveDependencies: follows every new trace entry
  useLayoutEffect(() => {
    const element = list.current;
    if (element && following.current) element.scrollTop = element.scrollHeight;
  }, [state.trace]);

  if (state.trace.length === 0) {
    const note = !state.status
      ? "Waiting for confirmed work status…"
      : state.status.status === "running"
        ? "Work is running; no trace events yet."
        : "No trace events were recorded.";
    return <p className="build-trace-empty">{note}</p>;
  }
  return (
    <ul
      className="build-trace"
      ref={list}
      onScroll={(event) => {
        const element = event.currentTarget;
        following.current =
          element.scrollHeight - element.scrollTop - element.clientHeight <= BOTTOM_THRESHOLD_PX;
      }}
    >
      {state.trace.map((event, index) => (
        <TraceRow
          key={
            event.tickId !== undefined || event.seq !== undefined
              ? `${event.tickId}:${event.seq}:${index}`
              : index
          }
          event={event}
        />
      ))}
    </ul>
  );
}

function ThreadSection({ state, onToggle }: { state: WorkCardState; onToggle: () => void }) {
  const thread = state.thread;
  let body: ReactNode = null;
  if (state.threadOpen) {
    if (state.threadState === "loading") {
      body = <p className="build-thread-note">Loading agent thread…</p>;
    } else if (state.threadState === "error" && state.threadError) {
      body = <ErrorCard presentation={state.threadError} compact />;
    } else if (state.threadState === "empty") {
      body = <p className="build-thread-note">No agent thread for this build.</p>;
    } else if (state.threadState === "loaded" && thread) {
      const usage = state.status?.usage;
      const workerCost = usage?.costUsd ?? 0;
      const memoryCalls = thread.usageSummary?.calls ?? 0;
      const memoryCost = thread.usageSummary?.costUsd ?? 0;
      const costParts: string[] = [];
      if (usage) {
        costParts.push(
          `Worker ${formatTokenCount((usage.input ?? 0) + (usage.output ?? 0))} tok · ${formatWorkCost(workerCost)}`,
        );
      }
      if (memoryCalls > 0) {
        costParts.push(
          `Memory ${memoryCalls}${memoryCalls === 1 ? " call" : " calls"} · ${formatWorkCost(memoryCost)}`,
        );
      }
      if (workerCost + memoryCost > 0) {
        costParts.push(`Reported cost ${formatWorkCost(workerCost + memoryCost)}`);
      }
      const entries = thread.events.filter((entry) => entry.type !== "seed");
      body = (
        <div className="build-thread">
          {(workerCost > 0 || memoryCalls > 0) && (
            <p className="build-thread-cost">{costParts.join(" · ")}</p>
          )}
          {thread.seededIntent ? (
            <div className="build-thread-entry">
              <span className="build-badge">seed</span>
              <span>{thread.seededIntent}</span>
            </div>
          ) : null}
          {entries.map((entry, index) => (
            // biome-ignore lint/suspicious/noArrayIndexKey: entries are fixed once loaded
            <div className="build-thread-entry" key={index}>
              <span className="build-badge">{`${entry.actor ?? "system"}/${entry.type ?? "event"}`}</span>
              <span>{threadEntryContent(entry.content)}</span>
            </div>
          ))}
          {entries.length === 0 && !thread.seededIntent ? (
            <p className="build-thread-note">No events yet.</p>
          ) : null}
        </div>
      );
    }
  }
  return (
    <div className="build-card-section">
      <button
        type="button"
        className="build-thread-toggle"
        aria-expanded={state.threadOpen}
        onClick={onToggle}
      >
        {state.threadOpen ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        View agent thread
      </button>
      {body}
    </div>
  );
}

function BuildCardBody({ buildId, follower }: { buildId: string; follower: WorkThreadFollower }) {
  const state = useSyncExternalStore(follower.subscribe, follower.getSnapshot);
  const derived = deriveWork(state);
  const pill = statusPill(state);
  const status = state.status;
  const reconnect = () => follower.reconnect();

  if (state.connection === "failed" && !status && state.trace.length === 0) {
    const presentation =
      state.connectionError ??
      classifyFailure(
        new ApiClientError("Execution provider unavailable", { code: "WORK_PROVIDER_UNAVAILABLE" }),
        { scope: "work", operation: "stream-work" },
      );
    return (
      <div className="build-card build-card-failed" data-build-id={buildId}>
        <ErrorCard presentation={presentation} onAction={reconnect} compact />
      </div>
    );
  }

  const disconnectedRunning =
    derived.running && (state.connection === "ended" || state.connection === "failed");
  const spinning = derived.live || (!status && state.connection === "connecting");
  const elapsed = formatElapsed(derived.elapsedMs);
  const interruptText =
    state.interrupt === "sending"
      ? "Interrupting…"
      : state.interrupt === "sent"
        ? "Interrupt sent"
        : "Interrupt";
  const interruptDisabled =
    state.interrupt === "sending" ||
    state.interrupt === "sent" ||
    state.interrupt === "failed" ||
    !state.interruptAllowed;

  return (
    <div className="build-card" data-build-id={buildId}>
      <button
        type="button"
        className="build-card-header"
        aria-expanded={state.expanded}
        onClick={() => follower.toggleExpanded()}
      >
        {spinning ? (
          <LoaderCircle size={14} className="icon-spin" aria-hidden="true" />
        ) : (
          <Hammer size={14} aria-hidden="true" />
        )}
        <span className="build-card-id">{status?.task?.identifier || buildId}</span>
        <span className="build-card-title">{status?.task?.title || "Build"}</span>
        <span
          className={`build-pill ${pill.style}`}
          role={pill.announce ? "status" : undefined}
          aria-live={pill.announce ? "polite" : undefined}
        >
          {pill.text}
        </span>
        {derived.stale && (
          <span className="build-card-stale">
            {`last confirmed ${formatConfirmedTime(state.lastEventAt)}`}
          </span>
        )}
        {derived.running && status?.phase ? (
          <span className="build-card-meta">{status.phase}</span>
        ) : null}
        {elapsed && <span className="build-card-meta">{elapsed}</span>}
        {status?.usage ? (
          <span className="build-card-meta">{formatWorkUsage(status.usage)}</span>
        ) : null}
        {state.expanded ? (
          <ChevronDown size={14} aria-hidden="true" />
        ) : (
          <ChevronRight size={14} aria-hidden="true" />
        )}
      </button>

      {(derived.live || disconnectedRunning) && (
        <div className="build-card-section">
          <div className="build-card-actions">
            {derived.live && (
              <button
                type="button"
                className="build-card-button"
                disabled={interruptDisabled}
                onClick={() => void follower.interrupt()}
              >
                {interruptText}
              </button>
            )}
            {disconnectedRunning && (
              <button type="button" className="build-card-button" onClick={reconnect}>
                Reconnect
              </button>
            )}
          </div>
          {state.interrupt === "failed" && state.interruptError ? (
            <ErrorCard presentation={state.interruptError} onAction={reconnect} compact />
          ) : null}
        </div>
      )}

      {state.expanded && (
        <div className="build-card-section">
          <TraceFeed state={state} />
        </div>
      )}

      {derived.finished && status && (
        <div className="build-card-section">
          {status.prUrls && status.prUrls.length > 0 ? (
            <div className="build-pr-links">
              {status.prUrls.map((url) => (
                <a
                  key={url}
                  href={url}
                  onClick={(event) => {
                    event.preventDefault();
                    void openExternalUrl(url);
                  }}
                >
                  {pullRequestLabel(url)}
                </a>
              ))}
            </div>
          ) : null}
          {status.steerer && typeof status.steerer.approve === "boolean" ? (
            <p className="build-steerer">
              {`${status.steerer.approve ? "Steerer: approved — " : "Steerer: flagged — "}${status.steerer.summary ?? ""}`}
            </p>
          ) : null}
          {status.status === "error" && status.error ? (
            <ErrorCard presentation={workFailure(status.error, "WORK_FAILED")} compact />
          ) : null}
        </div>
      )}

      <ThreadSection state={state} onToggle={() => void follower.toggleThread()} />

      {state.connection === "failed" && state.connectionError ? (
        <div className="build-card-section">
          <ErrorCard presentation={state.connectionError} onAction={reconnect} compact />
        </div>
      ) : null}
    </div>
  );
}

function FollowedBuildCard({
  buildId,
  operations,
}: {
  buildId: string;
  operations: WorkOperations;
}) {
  const [follower] = useState(() => new WorkThreadFollower(buildId, operations));
  useEffect(() => {
    follower.start();
    return () => follower.stop();
  }, [follower]);
  return <BuildCardBody buildId={buildId} follower={follower} />;
}

interface BoundaryProps {
  buildId: string;
  children: ReactNode;
  onRetry: () => void;
}

/** Keeps a card that cannot be drawn from taking the conversation down with it. */
class BuildCardBoundary extends Component<BoundaryProps, { failed: boolean }> {
  override state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  override render() {
    if (!this.state.failed) return this.props.children;
    const presentation = workFailure(
      "Build card failed to render",
      "WORK_VIEW_RENDER_FAILED",
      this.props.buildId,
    );
    return (
      <div className="build-card build-card-failed" data-build-id={this.props.buildId}>
        <ErrorCard
          presentation={presentation}
          compact
          onAction={() => {
            this.setState({ failed: false });
            this.props.onRetry();
          }}
        />
      </div>
    );
  }
}

/** The build operations cards use; a provider swaps in fakes (tests, dev pages). */
export const WorkOperationsContext = createContext<WorkOperations>(defaultWorkOperations);

export interface BuildCardProps {
  buildId: string;
  /** The build operations; those of the context unless given. */
  operations?: WorkOperations;
}

export function BuildCard({ buildId, operations: given }: BuildCardProps) {
  const fromContext = useContext(WorkOperationsContext);
  const operations = given ?? fromContext;
  const [attempt, setAttempt] = useState(0);
  return (
    <BuildCardBoundary buildId={buildId} onRetry={() => setAttempt((value) => value + 1)}>
      <FollowedBuildCard key={attempt} buildId={buildId} operations={operations} />
    </BuildCardBoundary>
  );
}
