// The first-run flow's rules as plain functions: which history source cards
// come first for a work style, and what the importing step shows for the
// last profile read and the seconds since the step opened.
import type { Profile } from "../../core/serviceInterface";

export type OnboardingStep = "welcome" | "teach" | "segment" | "source" | "connect" | "importing";
export type WorkStyle = "coder" | "chat" | "both";
export type SourceCard = "claude" | "chatgpt" | "local";

export const PROFILE_POLL_MS = 3000;
export const STALLED_AFTER_SECONDS = 18;
export const CONNECTING_SECONDS = 8;

/** Chat users start with the Claude export; everyone else with local sessions. */
export function sourceCardOrder(style: WorkStyle): SourceCard[] {
  return style === "chat" ? ["claude", "chatgpt", "local"] : ["local", "claude", "chatgpt"];
}

export interface ImportingView {
  ready: boolean;
  progress: number;
  conversations: number;
  digested: number;
  entities: number;
  sources: { source: string; count: number }[];
  stalled: boolean;
  title: string;
  line: string;
  /** Shown instead of the source chips when there are none. */
  waitingLine: string | undefined;
  action: { label: string; disabled: boolean; reveal: boolean };
  note: string | undefined;
}

export function importingView(
  profile: Profile | undefined,
  seconds: number,
  inShell: boolean,
): ImportingView {
  const ready = profile?.ready === true;
  const stats = profile?.stats;
  const conversations = stats?.conversations ?? 0;
  const digested = stats?.digested ?? 0;
  const entities = stats?.entities ?? 0;
  let progress = 0;
  if (ready) progress = 100;
  else if (conversations > 0) {
    progress = Math.min(96, Math.max(8, Math.round((digested / conversations) * 100)));
  }
  const sources = (stats?.sources ?? []).filter((s) => s.count > 0);
  const stalled = conversations === 0 && seconds > STALLED_AFTER_SECONDS;

  let waitingLine: string | undefined;
  if (sources.length === 0) {
    if (stalled && inShell) {
      waitingLine = "Nothing syncing yet on this Mac — you can add sources any time from Settings.";
    } else if (stalled) {
      waitingLine = "Your upload hasn’t landed yet — you can re-import any time from Settings.";
    } else if (seconds < CONNECTING_SECONDS) {
      waitingLine = "Connecting to your sources…";
    } else {
      waitingLine = "Still reading — a large history can take a couple of minutes.";
    }
  }

  let action: ImportingView["action"];
  if (stalled) action = { label: "Continue to Lumenary →", disabled: false, reveal: false };
  else if (ready) action = { label: "See what we found →", disabled: false, reveal: true };
  else if (digested > 0) {
    action = { label: "Show me what you have so far →", disabled: false, reveal: true };
  } else action = { label: "Reading…", disabled: true, reveal: true };

  return {
    ready,
    progress,
    conversations,
    digested,
    entities,
    sources,
    stalled,
    title: ready ? "Your memory is ready" : "Reading your history…",
    line: ready
      ? "We distilled your past work into memory. Here’s the start of what we found."
      : "We’re distilling your sessions into memory. This continues in the background — you don’t have to wait here.",
    waitingLine,
    action,
    note:
      !stalled && !ready && digested > 0
        ? "Still distilling — new patterns will keep appearing as it finishes."
        : undefined,
  };
}
