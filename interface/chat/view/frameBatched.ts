// Draws a conversation at most once per animation frame while it streams.
//
// The controller applies every event in order and publishes a snapshot for
// each; handing each one to React would commit once per token. This view of
// the controller passes a snapshot on at once when anything besides the
// message list changed (connection, streaming flag, errors, title), and
// otherwise on the next animation frame, with the newest snapshot: the events
// are all applied, only drawing is batched. A timer backs up the frame for a
// window that does not paint (hidden, minimised), so the view never lags far.

export interface SnapshotSource<S> {
  subscribe(listener: () => void): () => void;
  getSnapshot(): S;
}

export interface FrameScheduler {
  /** Runs `callback` once on the next frame; returns a cancel function. */
  schedule(callback: () => void): () => void;
}

// Slower than any painted frame; only a window that paints nothing waits for it.
const FALLBACK_MS = 100;

export const animationFrameScheduler: FrameScheduler = {
  schedule(callback) {
    let done = false;
    const run = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (frame !== undefined) cancelAnimationFrame(frame);
      callback();
    };
    const frame =
      typeof requestAnimationFrame === "function" ? requestAnimationFrame(run) : undefined;
    const timer = setTimeout(run, frame === undefined ? 16 : FALLBACK_MS);
    return () => {
      done = true;
      clearTimeout(timer);
      if (frame !== undefined) cancelAnimationFrame(frame);
    };
  },
};

/**
 * A view of `source` for `useSyncExternalStore` whose snapshot changes at
 * most once per frame when only `batchedKey` changed.
 */
export function frameBatched<S extends object>(
  source: SnapshotSource<S>,
  batchedKey: keyof S,
  scheduler: FrameScheduler = animationFrameScheduler,
): SnapshotSource<S> {
  let shown = source.getSnapshot();
  const listeners = new Set<() => void>();
  let cancel: (() => void) | undefined;
  let unsubscribe: (() => void) | undefined;

  const flush = () => {
    cancel?.();
    cancel = undefined;
    const newest = source.getSnapshot();
    if (newest === shown) return;
    shown = newest;
    for (const listener of [...listeners]) listener();
  };

  const onChange = () => {
    const newest = source.getSnapshot();
    if (newest === shown) return;
    if (onlyKeyChanged(shown, newest, batchedKey)) {
      cancel ??= scheduler.schedule(() => {
        cancel = undefined;
        flush();
      });
    } else {
      flush();
    }
  };

  return {
    subscribe(listener) {
      listeners.add(listener);
      if (listeners.size === 1) {
        unsubscribe = source.subscribe(onChange);
        // Catch up on anything published while nobody listened.
        shown = source.getSnapshot();
      }
      return () => {
        listeners.delete(listener);
        if (listeners.size === 0) {
          unsubscribe?.();
          unsubscribe = undefined;
          cancel?.();
          cancel = undefined;
        }
      };
    },
    // Unwatched, the view has nothing to batch and shows the newest state.
    getSnapshot: () => {
      if (listeners.size === 0) shown = source.getSnapshot();
      return shown;
    },
  };
}

function onlyKeyChanged<S extends object>(before: S, after: S, key: keyof S): boolean {
  for (const name of Object.keys(after) as (keyof S)[]) {
    if (name !== key && before[name] !== after[name]) return false;
  }
  return Object.keys(before).length === Object.keys(after).length;
}
