// A run adapter driven by hand, for tests of the chat controller and the turn
// procedure. Every call of `events` is recorded as a `FakeRun`; the test pushes
// adapter events into it (the `auth` record defaults to the request's session,
// exactly as the real adapter copies it), ends it or makes it raise. Aborting
// the request's signal makes a waiting pull raise the abort error, as the real
// adapter's requests do. `stopped` tells whether the consumer stopped pulling.
//
//   const adapter = new FakeRunAdapter();
//   const controller = new ChatController("c1", { authenticated: true, runAdapter: adapter });
//   void controller.sendMessage("hi");
//   await clock.advance(0);
//   adapter.last.emit({ type: "accepted", model: "sonnet", reference });
//   adapter.last.end();

import type { AdapterEvent, RunAdapter, RunEventsRequest } from "../chat/runAdapter";

type WithoutAuth<T> = T extends unknown ? Omit<T, "auth"> : never;

/** An adapter event as a test writes it: `auth` may be left out or replaced by anything. */
export type FakeAdapterEvent = WithoutAuth<AdapterEvent> & { auth?: unknown };

type Item =
  { kind: "event"; event: AdapterEvent } | { kind: "end" } | { kind: "fail"; error: unknown };

export class FakeRun {
  /** The events handed to the consumer so far. */
  readonly delivered: AdapterEvent[] = [];
  stopped = false;
  private readonly queue: Item[] = [];
  private wake: (() => void) | undefined;

  constructor(readonly request: RunEventsRequest) {}

  emit(...events: FakeAdapterEvent[]): void {
    for (const event of events) {
      const auth =
        "auth" in event
          ? event.auth
          : Object.freeze({
              generation: this.request.auth.generation,
              sessionIdentity: this.request.auth.sessionIdentity,
            });
      this.push({ kind: "event", event: { ...event, auth } as AdapterEvent });
    }
  }

  end(): void {
    this.push({ kind: "end" });
  }

  fail(error: unknown): void {
    this.push({ kind: "fail", error });
  }

  private push(item: Item): void {
    this.queue.push(item);
    this.wake?.();
  }

  async *events(): AsyncGenerator<AdapterEvent, void, undefined> {
    const signal = this.request.signal;
    try {
      for (;;) {
        if (signal?.aborted) throw new DOMException("Aborted", "AbortError");
        const item = this.queue.shift();
        if (item === undefined) {
          await new Promise<void>((resolve) => {
            const done = () => {
              this.wake = undefined;
              signal?.removeEventListener("abort", done);
              resolve();
            };
            this.wake = done;
            signal?.addEventListener("abort", done, { once: true });
          });
          continue;
        }
        if (item.kind === "end") return;
        if (item.kind === "fail") throw item.error;
        this.delivered.push(item.event);
        yield item.event;
      }
    } finally {
      this.stopped = true;
    }
  }
}

export class FakeRunAdapter implements RunAdapter {
  readonly runs: FakeRun[] = [];

  events(request: RunEventsRequest): AsyncGenerator<AdapterEvent, void, undefined> {
    const run = new FakeRun(request);
    this.runs.push(run);
    return run.events();
  }

  /** The latest call of `events`. */
  get last(): FakeRun {
    const run = this.runs[this.runs.length - 1];
    if (!run) throw new Error("FakeRunAdapter: events was never called");
    return run;
  }
}
