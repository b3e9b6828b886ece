// A hand-driven stand-in for the build operations, for tests of the work-thread
// follower and the build card: the test pushes stream records and ends the
// stream; interrupt and thread loading are mock functions.
import { vi } from "vitest";
import type { InterruptResult, WorkEventRecord, WorkOperations, WorkThread } from "./workThreads";

/** A hand-driven work-event stream for the follower. */
export function scriptedWorkOperations() {
  let push: (record: WorkEventRecord) => void = () => {};
  let finish: (failure?: unknown) => void = () => {};
  const opened: AbortSignal[] = [];
  const interrupt = vi.fn<(buildId: string) => Promise<InterruptResult>>();
  const loadThread = vi.fn<(buildId: string) => Promise<WorkThread | undefined>>();
  const operations: WorkOperations = {
    async *streamEvents(_buildId, signal) {
      opened.push(signal);
      const queue: WorkEventRecord[] = [];
      let ended: { failure?: unknown } | undefined;
      let wake: () => void = () => {};
      push = (record) => {
        queue.push(record);
        wake();
      };
      finish = (failure) => {
        ended = { failure };
        wake();
      };
      for (;;) {
        const next = queue.shift();
        if (next) {
          yield next;
          continue;
        }
        if (ended) {
          if (ended.failure) throw ended.failure;
          return;
        }
        await new Promise<void>((resolve) => (wake = resolve));
      }
    },
    interrupt,
    loadThread,
    now: () => Date.now(),
  };
  return {
    operations,
    opened,
    interrupt,
    loadThread,
    push: (record: WorkEventRecord) => push(record),
    finish: (failure?: unknown) => finish(failure),
  };
}
