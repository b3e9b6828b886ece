// The dot a Recents row shows for its thread's live run. Only the six live
// states below have a dot; terminal and unknown states show nothing.

export type RunIndicatorTone = "accent" | "amber";

export interface RunIndicator {
  text: string;
  tone: RunIndicatorTone;
  pulsing: boolean;
}

const RUN_INDICATORS: Record<string, RunIndicator> = {
  queued: { text: "Queued", tone: "accent", pulsing: false },
  running: { text: "Working", tone: "accent", pulsing: true },
  waiting_for_device: { text: "Waiting for device", tone: "amber", pulsing: false },
  waiting_for_approval: { text: "Needs approval", tone: "amber", pulsing: false },
  waiting_for_input: { text: "Needs input", tone: "amber", pulsing: false },
  paused: { text: "Needs attention", tone: "amber", pulsing: false },
};

export function runIndicatorFor(state: string | undefined): RunIndicator | undefined {
  if (state === undefined || !Object.hasOwn(RUN_INDICATORS, state)) return undefined;
  return RUN_INDICATORS[state];
}
