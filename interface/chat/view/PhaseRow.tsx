// One tool call, or the closing "generating" row with the turn's usage. Rows
// with details (a tool or a token usage) open and close them on activation.
import { Check, ChevronRight, LoaderCircle, Sparkles, Wrench } from "lucide-react";
import { memo, useState } from "react";
import type { Phase, TokenUsage, ToolCallData } from "../conversationState";
import {
  formatDurationSeconds,
  formatGrouped,
  formatUsageCost,
  formatUsageCounts,
} from "./formats";

function KindIcon({ kind }: { kind: Phase["kind"] }) {
  return kind === "tool" ? (
    <Wrench size={14} aria-hidden="true" />
  ) : (
    <Sparkles size={14} aria-hidden="true" />
  );
}

function ProgressIcon({ active }: { active: boolean }) {
  return active ? (
    <LoaderCircle size={14} className="icon-spin" aria-hidden="true" data-testid="phase-spinner" />
  ) : (
    <Check size={14} aria-hidden="true" />
  );
}

function ToolDetails({ tool }: { tool: ToolCallData }) {
  const input = JSON.stringify(tool.input, null, 2) ?? "";
  return (
    <div className="phase-tool">
      <p>
        <strong>{tool.name}</strong>
        {typeof tool.durationMs === "number" && ` — ${formatDurationSeconds(tool.durationMs)}`}
        {typeof tool.resultBytes === "number" &&
          ` — ${formatGrouped(tool.resultBytes)} bytes returned`}
      </p>
      <p>Input:</p>
      <pre>{input}</pre>
      {tool.resultPreview ? (
        <>
          <p>Result preview:</p>
          <pre>{tool.resultPreview}</pre>
        </>
      ) : null}
    </div>
  );
}

function UsageLine({ usage }: { usage: TokenUsage }) {
  const cost = usage.costUsd ?? 0;
  return (
    <p className="phase-usage">
      {formatUsageCounts(usage)}
      {cost > 0 && (
        <>
          {" · "}
          <strong>{formatUsageCost(cost)}</strong>
        </>
      )}
    </p>
  );
}

export const PhaseRow = memo(function PhaseRow({ phase }: { phase: Phase }) {
  const [open, setOpen] = useState(false);
  const tool = phase.data?.tool;
  const usage = phase.data?.tokenUsage;
  const hasDetails = tool !== undefined || usage !== undefined;

  if (!hasDetails && phase.active) {
    return (
      <div className="phase-row" data-phase-kind={phase.kind}>
        <div className="phase-row-head">
          <ProgressIcon active />
          <KindIcon kind={phase.kind} />
          <span className="phase-row-label">{phase.label}</span>
        </div>
      </div>
    );
  }

  return (
    <div className="phase-row" data-phase-kind={phase.kind}>
      <button
        type="button"
        className="phase-row-head"
        aria-expanded={hasDetails ? open : undefined}
        onClick={() => setOpen((value) => !value)}
      >
        <ProgressIcon active={phase.active} />
        <KindIcon kind={phase.kind} />
        <span className="phase-row-label">{phase.label}</span>
        {hasDetails && (
          <ChevronRight
            size={14}
            aria-hidden="true"
            className={open ? "phase-chevron open" : "phase-chevron"}
          />
        )}
      </button>
      {hasDetails && open && (
        <div className="phase-details">
          {tool && <ToolDetails tool={tool} />}
          {usage && <UsageLine usage={usage} />}
        </div>
      )}
    </div>
  );
});
