// The local-sessions card inside the desktop shell: reads the ingest daemon's
// status once and says whether automatic sync is on; its button always lets
// the user continue. While the status is still being read the card already
// reads as syncing; any failure of the read shows the "off" variant.
import { Check, MonitorDown } from "lucide-react";
import { useEffect, useState } from "react";
import { type IngestDaemonStatus, readIngestDaemonStatus } from "../../core/daemon";

export interface DaemonStatusCardProps {
  recommended: boolean;
  onContinue(): void;
  /** The status read; the shell's unless given (tests). */
  readStatus?(): Promise<IngestDaemonStatus>;
}

type CardStatus = IngestDaemonStatus | "checking";

export function DaemonStatusCard({
  recommended,
  onContinue,
  readStatus = readIngestDaemonStatus,
}: DaemonStatusCardProps) {
  const [status, setStatus] = useState<CardStatus>("checking");

  useEffect(() => {
    let live = true;
    readStatus().then(
      (next) => {
        if (live) setStatus(next);
      },
      () => {
        if (live) setStatus("unavailable");
      },
    );
    return () => {
      live = false;
    };
  }, [readStatus]);

  const off = status === "not-installed" || status === "unavailable";
  return (
    <div className={recommended ? "onb-source recommended" : "onb-source"}>
      <div className="onb-source-head">
        {off ? (
          <MonitorDown size={18} aria-hidden="true" />
        ) : (
          <Check size={18} aria-hidden="true" />
        )}
        <span className="onb-source-title">
          {off ? "Local coding sessions" : "Local coding sessions — syncing"}
        </span>
        {recommended ? <span className="onb-badge-fast">Instant · recommended</span> : null}
      </div>
      <p className="onb-source-desc">
        {off
          ? "Automatic sync didn’t start on this Mac. You can turn it on any time under Settings → Devices — or continue and import a history export instead."
          : "Always-on ingest is on. Your Claude Code, Codex & Wispr Flow sessions on this Mac sync automatically in the background — even when the app is closed. Only the digest ever leaves your device."}
      </p>
      <button type="button" className="onb-source-btn" onClick={onContinue}>
        {off ? "Continue →" : "Watch it sync →"}
      </button>
    </div>
  );
}
