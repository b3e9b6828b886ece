import { describe, expect, it } from "vitest";
import { type FrameScheduler, frameBatched } from "./frameBatched";

interface State {
  messages: string[];
  status: string;
}

/** A store that publishes every change, and a frame the test runs by hand. */
function fixture() {
  let state: State = { messages: [], status: "connecting" };
  const listeners = new Set<() => void>();
  const source = {
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    getSnapshot: () => state,
    publish(changes: Partial<State>) {
      state = { ...state, ...changes };
      for (const listener of listeners) listener();
    },
  };
  let pending: (() => void)[] = [];
  const scheduler: FrameScheduler = {
    schedule(callback) {
      pending.push(callback);
      return () => {
        pending = pending.filter((entry) => entry !== callback);
      };
    },
  };
  const frame = () => {
    const due = pending;
    pending = [];
    for (const callback of due) callback();
  };
  const view = frameBatched(source, "messages", scheduler);
  const drawn: State[] = [];
  const stop = view.subscribe(() => drawn.push(view.getSnapshot()));
  return { source, view, frame, drawn, stop, pendingFrames: () => pending.length };
}

describe("frame-batched conversation view", () => {
  it("draws many message changes once, on the next frame, with the newest state", () => {
    const { source, view, frame, drawn, pendingFrames } = fixture();
    for (const token of ["a", "b", "c"]) {
      source.publish({ messages: [...source.getSnapshot().messages, token] });
    }
    expect(drawn).toEqual([]);
    expect(view.getSnapshot().messages).toEqual([]);
    expect(pendingFrames()).toBe(1);
    frame();
    expect(drawn.map((state) => state.messages)).toEqual([["a", "b", "c"]]);
    frame();
    expect(drawn).toHaveLength(1);
  });

  it("draws at once when anything besides the messages changed, pending tokens included", () => {
    const { source, frame, drawn, pendingFrames } = fixture();
    source.publish({ messages: ["a"] });
    source.publish({ status: "connected" });
    expect(drawn).toEqual([{ messages: ["a"], status: "connected" }]);
    expect(pendingFrames()).toBe(0);
    frame();
    expect(drawn).toHaveLength(1);
  });

  it("stops its frame when the last subscriber leaves and shows the newest state unwatched", () => {
    const { source, view, stop, pendingFrames } = fixture();
    source.publish({ messages: ["a"] });
    stop();
    expect(pendingFrames()).toBe(0);
    source.publish({ messages: ["a", "b"] });
    expect(view.getSnapshot().messages).toEqual(["a", "b"]);
  });
});
