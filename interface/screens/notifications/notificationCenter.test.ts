import { afterEach, describe, expect, it, vi } from "vitest";
import type { NotificationRecord } from "../../core/serviceInterface";
import { chunkedBody, controlledBody, deferred } from "../../testing/fakeFetch";
import {
  type Notification,
  NotificationCenter,
  type NotificationFrame,
  type NotificationOperations,
  readNotificationStream,
  reportMessage,
} from "./notificationCenter";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

async function framesOf(chunks: (string | Uint8Array)[]): Promise<NotificationFrame[]> {
  const frames: NotificationFrame[] = [];
  await readNotificationStream(
    chunkedBody(chunks),
    1,
    async (frame) => {
      frames.push(frame);
    },
    () => {},
  );
  return frames;
}

describe("notification stream lines", () => {
  const euro = new TextEncoder().encode('data: {"type":"t","text":"€"}\n');
  it.each([
    ["one data line", ['data: {"type":"a"}\n'], [{ type: "a" }]],
    ["a line split across chunks", ['data: {"ty', 'pe":"a"}\n'], [{ type: "a" }]],
    [
      "a character split across chunks",
      [euro.slice(0, 25), euro.slice(25)],
      [{ type: "t", text: "€" }],
    ],
    ["no blank after the colon", ['data:{"type":"a"}\n'], []],
    [
      "the last line without a line feed",
      ['data: {"type":"a"}\ndata: {"type":"b"}'],
      [{ type: "a" }, { type: "b" }],
    ],
    ["surrounding white space", ['  data: {"type":"a"}  \r\n'], [{ type: "a" }]],
    ["not JSON", ["data: {nope\n"], []],
    ["not an object", ['data: [{"type":"a"}]\ndata: 3\ndata: "x"\ndata: null\n'], []],
    ["no string type", ['data: {"id":"x"}\ndata: {"type":7}\n'], []],
    ["other lines", [": keep-alive\n\nevent: x\nid: 3\n"], []],
    ["data lines are never joined", ['data: {"type":\ndata: "a"}\n'], []],
  ])("%s", async (_case, chunks, expected) => {
    expect(await framesOf(chunks)).toEqual(expected);
  });

  it("handles a split line once, after its second chunk", async () => {
    const body = controlledBody();
    const frames: NotificationFrame[] = [];
    const done = readNotificationStream(
      body.stream,
      1,
      async (frame) => {
        frames.push(frame);
      },
      () => {},
    );
    body.push('data: {"type":"a"');
    await settle();
    expect(frames).toEqual([]);
    body.push("}\n");
    await settle();
    expect(frames).toEqual([{ type: "a" }]);
    body.close();
    await done;
    expect(frames).toHaveLength(1);
  });

  it("stops when the authentication generation is no longer active", async () => {
    const body = controlledBody();
    let active = true;
    const frames: NotificationFrame[] = [];
    const done = readNotificationStream(
      body.stream,
      1,
      async (frame) => {
        frames.push(frame);
      },
      () => {
        if (!active) throw new Error("inactive");
      },
    );
    body.push('data: {"type":"a"}\n');
    await settle();
    active = false;
    body.push('data: {"type":"b"}\n');
    await expect(done).rejects.toThrow("inactive");
    expect(frames).toEqual([{ type: "a" }]);
  });
});

describe("report messages", () => {
  it.each([
    [
      "build_error",
      "The build you started just failed (T). Explain what went wrong and suggest next steps.",
    ],
    [
      "build_stalled",
      "The build you started was interrupted (T). Summarize the partial progress and what to do next.",
    ],
    [
      "build_done",
      "The build you started just finished (T). Summarize what happened and any follow-ups.",
    ],
    ["digest", "Update on a build you started (T). Summarize what happened and any follow-ups."],
  ])("%s", (kind, message) => {
    expect(reportMessage({ id: "n", kind, title: "T" })).toBe(message);
  });
});

// ---- the controller ----

interface Harness {
  center: NotificationCenter;
  operations: NotificationOperations;
  calls: string[];
  /** Pushes one stream line to the open connection. */
  send(frame: object): void;
  /** Ends the open connection; the controller pauses, then reconnects. */
  endStream(): void;
  listed: NotificationRecord[];
  claims: Map<string, boolean>;
  reports: { message: string; threadId: string }[];
  sleeps: number[];
}

function harness(): Harness {
  const calls: string[] = [];
  const reports: { message: string; threadId: string }[] = [];
  const sleeps: number[] = [];
  const claims = new Map<string, boolean>();
  const listed: NotificationRecord[] = [];
  let current: ReturnType<typeof controlledBody> | undefined;
  const operations: NotificationOperations = {
    openStream: async () => {
      calls.push("open");
      current = controlledBody();
      return { body: current.stream, generation: 1 };
    },
    checkGeneration: () => {},
    list: async () => {
      calls.push("list");
      return listed;
    },
    markRead: async (id) => {
      calls.push(`read ${id}`);
    },
    claim: async (id) => {
      calls.push(`claim ${id}`);
      return claims.get(id) ?? true;
    },
    report: async function* (message, threadId) {
      reports.push({ message, threadId });
      yield { type: "done" };
    },
    sleep: async (ms) => {
      sleeps.push(ms);
      await settle();
    },
  };
  const center = new NotificationCenter(operations);
  return {
    center,
    operations,
    calls,
    listed,
    claims,
    reports,
    sleeps,
    send: (frame) => current?.push(`data: ${JSON.stringify(frame)}\n`),
    endStream: () => current?.close(),
  };
}

async function connected(): Promise<Harness> {
  const h = harness();
  h.center.setAuthGeneration(1);
  h.center.setEnabled(true);
  await settle();
  return h;
}

const done: Notification = {
  id: "n1",
  kind: "build_done",
  title: "DEMO-101 · Dark mode",
  body: "Shipped",
  chatThreadId: "thr_1",
};

describe("NotificationCenter delivery", () => {
  let h: Harness | undefined;
  afterEach(() => h?.center.dispose());

  it("marks a notification without a conversation read as soon as its toast shows", async () => {
    h = await connected();
    h.send({ type: "notification", notification: { id: "n0", kind: "digest", title: "Weekly" } });
    await settle();
    expect(h.center.getSnapshot().toasts.map((toast) => toast.id)).toEqual(["n0"]);
    expect(h.calls).toEqual(["open", "read n0"]);
    expect(h.reports).toEqual([]);
  });

  it("shows a toast but sends no report when the claim is refused", async () => {
    h = await connected();
    h.claims.set("n1", false);
    h.send({ type: "notification", notification: done });
    await settle();
    expect(h.center.getSnapshot().toasts).toEqual([done]);
    expect(h.calls).toEqual(["open", "claim n1"]);
    expect(h.reports).toEqual([]);
  });

  it("gives one toast, one claim and one report for an id that arrives by both forms", async () => {
    h = await connected();
    h.listed.push(done);
    const onReport = vi.fn();
    h.center.setActiveThreadId("thr_1");
    h.center.setOnProactiveReport(onReport);
    h.send({ type: "notification", notification: done });
    h.send({ type: "notification_id", id: "n1" });
    h.send({ type: "notification", notification: done });
    await settle();
    await settle();
    expect(h.center.getSnapshot().toasts).toHaveLength(1);
    expect(h.calls.filter((call) => call.startsWith("claim"))).toEqual(["claim n1"]);
    expect(h.reports).toEqual([
      {
        message:
          "The build you started just finished (DEMO-101 · Dark mode). Summarize what happened and any follow-ups.",
        threadId: "thr_1",
      },
    ]);
    expect(onReport).toHaveBeenCalledTimes(1);
    expect(onReport).toHaveBeenCalledWith("thr_1");
  });

  it("reports without touching the view when the conversation is not on screen", async () => {
    h = await connected();
    const onReport = vi.fn();
    h.center.setActiveThreadId("thr_other");
    h.center.setOnProactiveReport(onReport);
    h.send({ type: "notification", notification: done });
    await settle();
    expect(h.reports).toHaveLength(1);
    expect(onReport).not.toHaveBeenCalled();
  });

  it("reads the conversation on screen when the report ends, not when it starts", async () => {
    h = await connected();
    const finish = deferred();
    h.operations.report = async function* () {
      yield { type: "token" };
      await finish.promise;
    };
    const onReport = vi.fn();
    h.center.setOnProactiveReport(onReport);
    h.send({ type: "notification", notification: done });
    await settle();
    h.center.setActiveThreadId("thr_1");
    expect(onReport).not.toHaveBeenCalled();
    finish.resolve();
    await settle();
    expect(onReport).toHaveBeenCalledWith("thr_1");
  });

  it("looks an id up and drops it when the list does not have it or fails", async () => {
    h = await connected();
    h.send({ type: "notification_id", id: "missing" });
    await settle();
    h.operations.list = async () => {
      throw new Error("offline");
    };
    h.send({ type: "notification_id", id: "n1" });
    await settle();
    expect(h.center.getSnapshot().toasts).toEqual([]);
  });

  it("keeps a dismissed id seen until the authentication changes", async () => {
    h = await connected();
    h.send({ type: "notification", notification: { id: "n0", title: "A" } });
    await settle();
    h.center.dismissToast("n0");
    h.send({ type: "notification", notification: { id: "n0", title: "A" } });
    await settle();
    expect(h.center.getSnapshot().toasts).toEqual([]);
  });

  it("forgets toasts and seen ids on sign-out and sign-in as another user", async () => {
    h = await connected();
    h.send({ type: "notification", notification: { id: "n0", title: "A" } });
    await settle();
    expect(h.center.getSnapshot().toasts).toHaveLength(1);
    h.center.setAuthGeneration(undefined);
    h.center.setEnabled(false);
    expect(h.center.getSnapshot().toasts).toEqual([]);
    h.center.setAuthGeneration(2);
    h.center.setEnabled(true);
    await settle();
    h.send({ type: "notification", notification: { id: "n0", title: "A" } });
    await settle();
    expect(h.center.getSnapshot().toasts.map((toast) => toast.id)).toEqual(["n0"]);
  });
});

describe("NotificationCenter connection", () => {
  it("reconnects after a fixed 3000 ms pause and stops when disabled", async () => {
    const h = await connected();
    h.endStream();
    await settle();
    await settle();
    expect(h.sleeps).toEqual([3000]);
    expect(h.calls.filter((call) => call === "open")).toHaveLength(2);
    h.operations.openStream = async () => {
      throw new Error("Notifications stream error: 502");
    };
    h.endStream();
    await settle();
    await settle();
    await settle();
    expect(h.sleeps.every((ms) => ms === 3000)).toBe(true);
    const before = h.sleeps.length;
    expect(before).toBeGreaterThanOrEqual(2);
    h.center.setEnabled(false);
    await settle();
    await settle();
    expect(h.sleeps.length).toBeLessThanOrEqual(before + 1);
    const settled = h.sleeps.length;
    await settle();
    await settle();
    expect(h.sleeps.length).toBe(settled);
  });
});
