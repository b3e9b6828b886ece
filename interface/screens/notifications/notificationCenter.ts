// The notification controller of the app shell: one long-lived notification
// stream while enabled (reconnected after a fixed 3,000 ms pause), a toast per
// new notification, and — for a notification that belongs to a conversation —
// a claim on the server and, when granted, the report turn posted into that
// conversation. The toast stack (ToastStack.tsx) reads it through
// subscribe/getSnapshot.
//
// Ordering: every record is checked against the authentication generation it
// was read under; the seen set is updated before any wait, so a record that
// arrives twice (by both stream forms) gives one toast, one claim and at most
// one report. Every failure is silent: the stream reconnects, the rest is
// dropped, the toast stays.
import { streamChat } from "../../chat/runAdapter";
import { claimNotification, loadNotifications, markNotificationRead } from "../../core/account";
import {
  apiBaseUrl,
  assertAuthGeneration,
  authorizedFetch,
  currentAuthGeneration,
  NOT_AUTHENTICATED_MESSAGE,
} from "../../core/apiClient";
import type { NotificationRecord } from "../../core/serviceInterface";

export const NOTIFICATION_RECONNECT_MS = 3000;

/** A notification as the toasts and the report need it. */
export interface Notification extends NotificationRecord {
  kind?: string;
  title?: string;
  body?: string;
  chatThreadId?: string;
}

export type NotificationFrame =
  | { type: "notification"; notification: unknown }
  | { type: "notification_id"; id: unknown }
  | { type: string; [key: string]: unknown };

/** The frame a stream line carries: only "data: " lines with a JSON object that has a string type. */
export function parseNotificationLine(line: string): NotificationFrame | undefined {
  const trimmed = line.trim();
  if (!trimmed.startsWith("data: ")) return undefined;
  try {
    const value: unknown = JSON.parse(trimmed.slice(6));
    if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
    if (typeof (value as { type?: unknown }).type !== "string") return undefined;
    return value as NotificationFrame;
  } catch {
    return undefined;
  }
}

/**
 * Reads a notification stream body line by line and hands every frame to
 * `onFrame`, waiting for each before the next. The generation is checked
 * around every chunk and before every frame. The reader is cancelled however
 * the reading ends.
 */
export async function readNotificationStream(
  body: ReadableStream<Uint8Array>,
  generation: number,
  onFrame: (frame: NotificationFrame) => Promise<void>,
  checkGeneration: (generation: number) => void = assertAuthGeneration,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  const handle = async (line: string) => {
    const frame = parseNotificationLine(line);
    if (!frame) return;
    checkGeneration(generation);
    await onFrame(frame);
  };
  try {
    for (;;) {
      checkGeneration(generation);
      const { done, value } = await reader.read();
      checkGeneration(generation);
      if (done) break;
      buffer += decoder.decode(value, { stream: true });
      const lines = buffer.split("\n");
      buffer = lines.pop() ?? "";
      for (const line of lines) await handle(line);
    }
    buffer += decoder.decode();
    await handle(buffer);
  } finally {
    reader.cancel().catch(() => {});
  }
}

/** The report turn's message for a claimed notification. */
export function reportMessage(notification: Notification): string {
  const title = notification.title ?? "";
  switch (notification.kind) {
    case "build_error":
      return `The build you started just failed (${title}). Explain what went wrong and suggest next steps.`;
    case "build_stalled":
      return `The build you started was interrupted (${title}). Summarize the partial progress and what to do next.`;
    case "build_done":
      return `The build you started just finished (${title}). Summarize what happened and any follow-ups.`;
    default:
      return `Update on a build you started (${title}). Summarize what happened and any follow-ups.`;
  }
}

/** What the controller needs from the outside; replaced by fakes in tests. */
export interface NotificationOperations {
  /** Opens GET /notifications/stream under the active authentication. */
  openStream(
    signal: AbortSignal,
  ): Promise<{ body: ReadableStream<Uint8Array>; generation: number }>;
  checkGeneration(generation: number): void;
  list(): Promise<NotificationRecord[]>;
  markRead(id: string): Promise<void>;
  claim(id: string): Promise<boolean>;
  /** The plain streamed turn into `threadId`; its events are only read to the end. */
  report(message: string, threadId: string): AsyncIterable<unknown>;
  sleep(ms: number, signal: AbortSignal): Promise<void>;
}

export async function openNotificationStream(
  signal: AbortSignal,
): Promise<{ body: ReadableStream<Uint8Array>; generation: number }> {
  const auth = currentAuthGeneration();
  if (!auth) throw new Error(NOT_AUTHENTICATED_MESSAGE);
  const response = await authorizedFetch(`${apiBaseUrl()}/notifications/stream`, { signal });
  if (!response.ok) throw new Error(`Notifications stream error: ${response.status}`);
  if (!response.body) throw new Error("No response body");
  return { body: response.body, generation: auth.generation };
}

function sleepUnlessAborted(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve();
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      signal.removeEventListener("abort", done);
      resolve();
    }
    signal.addEventListener("abort", done);
  });
}

export const defaultNotificationOperations: NotificationOperations = {
  openStream: openNotificationStream,
  checkGeneration: assertAuthGeneration,
  list: loadNotifications,
  markRead: markNotificationRead,
  claim: claimNotification,
  report: (message, threadId) => streamChat(message, { threadId, anonymous: false }),
  sleep: sleepUnlessAborted,
};

export interface NotificationSnapshot {
  readonly toasts: readonly Notification[];
}

function isNotification(value: unknown): value is Notification {
  return (
    typeof value === "object" &&
    value !== null &&
    typeof (value as { id?: unknown }).id === "string"
  );
}

export class NotificationCenter {
  private snapshot: NotificationSnapshot = { toasts: [] };
  private readonly listeners = new Set<() => void>();
  private seen = new Set<string>();
  private generation: number | undefined;
  private activeThreadId: string | undefined;
  private onProactiveReport: ((threadId: string) => void) | undefined;
  /** Bumped on every enable and disable; a loop stops once its number is stale. */
  private loopId = 0;
  private controller: AbortController | undefined;

  constructor(
    private readonly operations: NotificationOperations = defaultNotificationOperations,
  ) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): NotificationSnapshot => this.snapshot;

  /** Connects while enabled; disabling aborts the running request. */
  setEnabled(enabled: boolean): void {
    const running = this.controller !== undefined;
    if (enabled === running) return;
    this.loopId += 1;
    this.controller?.abort();
    this.controller = undefined;
    if (!enabled) return;
    const controller = new AbortController();
    this.controller = controller;
    void this.connectLoop(this.loopId, controller.signal);
  }

  /** A new authentication generation forgets every toast and seen id. */
  setAuthGeneration(generation: number | undefined): void {
    if (generation === this.generation) return;
    this.generation = generation;
    this.seen = new Set();
    this.publish({ toasts: [] });
  }

  setActiveThreadId(threadId: string | undefined): void {
    this.activeThreadId = threadId;
  }

  setOnProactiveReport(handler: ((threadId: string) => void) | undefined): void {
    this.onProactiveReport = handler;
  }

  dismissToast = (id: string): void => {
    this.publish({ toasts: this.snapshot.toasts.filter((toast) => toast.id !== id) });
  };

  /** Stops the stream for good (the app shell went away). */
  dispose(): void {
    this.setEnabled(false);
  }

  private publish(next: NotificationSnapshot): void {
    this.snapshot = next;
    for (const listener of this.listeners) listener();
  }

  private async connectLoop(loopId: number, signal: AbortSignal): Promise<void> {
    while (loopId === this.loopId) {
      try {
        await this.connectOnce(signal);
      } catch {
        // Stream failures are silent; the pause below leads to a reconnect.
      }
      if (loopId !== this.loopId) return;
      await this.operations.sleep(NOTIFICATION_RECONNECT_MS, signal);
    }
  }

  private async connectOnce(signal: AbortSignal): Promise<void> {
    const { body, generation } = await this.operations.openStream(signal);
    await readNotificationStream(
      body,
      generation,
      (frame) => this.handleFrame(frame),
      (current) => this.operations.checkGeneration(current),
    );
  }

  private async handleFrame(frame: NotificationFrame): Promise<void> {
    if (frame.type === "notification") {
      const record = (frame as { notification?: unknown }).notification;
      if (isNotification(record)) this.deliver(record);
      return;
    }
    if (frame.type === "notification_id") {
      const id = (frame as { id?: unknown }).id;
      if (typeof id !== "string") return;
      try {
        const found = (await this.operations.list()).find((record) => record.id === id);
        if (found) this.deliver(found as Notification);
      } catch {
        // A failed lookup drops this notification.
      }
    }
  }

  private deliver(record: Notification): void {
    if (this.seen.has(record.id)) return;
    this.seen.add(record.id);
    this.publish({ toasts: [...this.snapshot.toasts, record] });
    void this.followUp(record);
  }

  private async followUp(record: Notification): Promise<void> {
    const threadId = typeof record.chatThreadId === "string" ? record.chatThreadId : undefined;
    if (threadId === undefined || threadId === "") {
      await this.operations.markRead(record.id);
      return;
    }
    if (!(await this.operations.claim(record.id))) return;
    try {
      for await (const _event of this.operations.report(reportMessage(record), threadId)) {
        // Only the end of the turn matters here.
      }
      if (threadId === this.activeThreadId) this.onProactiveReport?.(threadId);
    } catch {
      // A failed report leaves the toast; nothing else happens.
    }
  }
}
