// Builders for a run's event log as the service streams it: canonical frames
// (short form, or full with `full: true`), heartbeats, stream errors, and the
// server-sent-events encoding of one record. Defaults name one run in one
// thread; tests override only what they look at.
export const FRAME_RUN = "run-1";
export const FRAME_THREAD = "thread-1";
export const FRAME_KEY = "key-1";

export type Frame = Record<string, unknown>;

/** One record as a server-sent event. */
export const sse = (record: unknown) => `data: ${JSON.stringify(record)}\n\n`;

export function sequencedFrame(seq: number, type: string, data: Frame, full = false): Frame {
  const frame: Frame = { type, runId: FRAME_RUN, threadId: FRAME_THREAD, seq, data };
  if (!full) return frame;
  return {
    ...frame,
    schemaVersion: 1,
    idempotencyKey: FRAME_KEY,
    createdAt: "2025-01-15T12:00:00.000Z",
  };
}

export const acceptedFrame = (seq: number) =>
  sequencedFrame(seq, "run.accepted", {
    runId: FRAME_RUN,
    threadId: FRAME_THREAD,
    messageSeq: 1,
    turnOrder: 1,
    state: "queued",
    stateCategory: "queued",
    reasonCode: "accepted",
  });

export const stateFrame = (seq: number, from: string, state: string, reasonCode: string) =>
  sequencedFrame(seq, "run.state_changed", {
    from,
    state,
    stateCategory: state.startsWith("waiting_for_") ? "waiting" : state,
    reasonCode,
  });

export const tokenFrame = (seq: number, delta = `t${seq}`) =>
  sequencedFrame(seq, "chat.token", { type: "token", delta });

export interface DoneFields {
  threadId?: string;
  model?: string;
  usage?: { input: number; output: number };
}

export const doneFrame = (seq: number, fields: DoneFields = {}) =>
  sequencedFrame(seq, "chat.done", {
    type: "done",
    threadId: fields.threadId ?? FRAME_THREAD,
    model: fields.model ?? "sonnet",
    usage: fields.usage ?? { input: 1, output: 2 },
    turn: { user: 1, assistant: 2 },
  });

export const heartbeatFrame = (afterSeq: number, runId = FRAME_RUN) => ({
  type: "heartbeat",
  runId,
  threadId: FRAME_THREAD,
  afterSeq,
});

export const streamErrorFrame = (
  afterSeq: number,
  code: string,
  retryable: boolean,
  requestId?: string,
) => ({
  type: "stream_error",
  code,
  message: `stream ${code}`,
  retryable,
  runId: FRAME_RUN,
  threadId: FRAME_THREAD,
  afterSeq,
  ...(requestId !== undefined ? { requestId } : {}),
});
