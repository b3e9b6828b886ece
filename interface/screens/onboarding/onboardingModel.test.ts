import { describe, expect, it } from "vitest";
import type { Profile } from "../../core/serviceInterface";
import { importingView, sourceCardOrder } from "./onboardingModel";

const profile = (conversations: number, digested: number, ready?: boolean): Profile =>
  ({
    ...(ready === undefined ? {} : { ready }),
    stats: { conversations, digested, entities: 0, sources: [] },
    entities: [],
  }) as Profile;

describe("importingView", () => {
  it.each([
    { name: "nothing yet", p: undefined, progress: 0 },
    { name: "10 found, 0 distilled", p: profile(10, 0), progress: 8 },
    { name: "10 found, 3 distilled", p: profile(10, 3), progress: 30 },
    { name: "10 of 10 without ready", p: profile(10, 10), progress: 96 },
    { name: "ready", p: profile(10, 10, true), progress: 100 },
  ])("progress: $name → $progress %", ({ p, progress }) => {
    expect(importingView(p, 5, false).progress).toBe(progress);
  });

  it.each([
    {
      seconds: 3,
      p: profile(0, 0),
      shell: false,
      waiting: "Connecting to your sources…",
      action: "Reading…",
      disabled: true,
    },
    {
      seconds: 12,
      p: profile(0, 0),
      shell: false,
      waiting: "Still reading — a large history can take a couple of minutes.",
      action: "Reading…",
      disabled: true,
    },
    {
      seconds: 19,
      p: profile(0, 0),
      shell: false,
      waiting: "Your upload hasn’t landed yet — you can re-import any time from Settings.",
      action: "Continue to Lumenary →",
      disabled: false,
    },
    {
      seconds: 19,
      p: undefined,
      shell: true,
      waiting: "Nothing syncing yet on this Mac — you can add sources any time from Settings.",
      action: "Continue to Lumenary →",
      disabled: false,
    },
    {
      seconds: 40,
      p: profile(4, 1),
      shell: false,
      waiting: "Still reading — a large history can take a couple of minutes.",
      action: "Show me what you have so far →",
      disabled: false,
    },
  ])("after $seconds s: $action", ({ seconds, p, shell, waiting, action, disabled }) => {
    const view = importingView(p, seconds, shell);
    expect(view.waitingLine).toBe(waiting);
    expect(view.action.label).toBe(action);
    expect(view.action.disabled).toBe(disabled);
    expect(view.action.reveal).toBe(action !== "Continue to Lumenary →");
  });

  it("shows chips for sources with sessions and the still-distilling note", () => {
    const p = profile(5, 2);
    p.stats.sources = [
      { source: "claude", count: 5 },
      { source: "codex", count: 0 },
    ];
    const view = importingView(p, 30, false);
    expect(view.sources).toEqual([{ source: "claude", count: 5 }]);
    expect(view.waitingLine).toBeUndefined();
    expect(view.note).toBe("Still distilling — new patterns will keep appearing as it finishes.");
    expect(importingView(profile(5, 5, true), 30, false).note).toBeUndefined();
  });
});

describe("sourceCardOrder", () => {
  it.each([
    ["chat", ["claude", "chatgpt", "local"]],
    ["coder", ["local", "claude", "chatgpt"]],
    ["both", ["local", "claude", "chatgpt"]],
  ] as const)("%s", (style, order) => {
    expect(sourceCardOrder(style)).toEqual(order);
  });
});
