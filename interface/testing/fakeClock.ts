// Deterministic time for tests.
//
// `useFakeClock` switches Vitest's fake timers on (setTimeout, setInterval,
// Date, ...) at a fixed instant and returns helpers; `advance` runs due timers
// and lets promises settle in between, so code that awaits a time-out can be
// driven step by step. Call `restore` (or vi.useRealTimers) in afterEach.
//
// `ManualClock` is for code that takes an injected `now()` instead of reading
// the global clock.
//
// Time-zone dependent tests should also run under a fixed zone: set
// process.env.TZ before the first Date is made (see the usage tests).

import { vi } from "vitest";

export const DEFAULT_START = "2025-01-15T12:00:00.000Z";

export interface FakeClock {
  now(): number;
  advance(ms: number): Promise<void>;
  set(instant: string | number | Date): void;
  restore(): void;
}

export function useFakeClock(start: string | number | Date = DEFAULT_START): FakeClock {
  vi.useFakeTimers({ now: new Date(start) });
  return {
    now: () => Date.now(),
    advance: async (ms) => {
      await vi.advanceTimersByTimeAsync(ms);
    },
    set: (instant) => vi.setSystemTime(new Date(instant)),
    restore: () => vi.useRealTimers(),
  };
}

export class ManualClock {
  private current: number;

  constructor(start: string | number | Date = DEFAULT_START) {
    this.current = new Date(start).getTime();
  }

  readonly now = (): number => this.current;

  advance(ms: number): void {
    this.current += ms;
  }

  set(instant: string | number | Date): void {
    this.current = new Date(instant).getTime();
  }
}
