// @vitest-environment jsdom
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useFakeClock } from "../../testing/fakeClock";
import type { WorkStatus } from "../workThreads";
import { scriptedWorkOperations } from "../workThreads.testing";
import { BuildCard } from "./BuildCard";

const opened = vi.hoisted(() => [] as string[]);
vi.mock("../../core/bridge", () => ({
  openExternalUrl: async (url: string) => {
    opened.push(url);
  },
}));

let clock: ReturnType<typeof useFakeClock>;
beforeEach(() => {
  opened.length = 0;
  clock = useFakeClock();
});
afterEach(() => clock.restore());

const flush = () => act(() => clock.advance(0));

async function showCard() {
  const script = scriptedWorkOperations();
  const view = render(<BuildCard buildId="b1" operations={script.operations} />);
  await flush();
  const status = async (value: WorkStatus) => {
    script.push({ type: "status", status: value });
    await flush();
  };
  const end = async (failure?: unknown) => {
    script.finish(failure);
    await flush();
  };
  return { script, view, status, end };
}

const header = () => document.querySelector(".build-card-header") as HTMLElement;
const codes = (card: HTMLElement) =>
  [...card.querySelectorAll("dd")].map((value) => value.textContent);

describe("BuildCard", () => {
  it("waits for a status with a spinner and the build id", async () => {
    await showCard();
    expect(header().textContent).toContain("b1");
    expect(header().textContent).toContain("Build");
    expect(screen.getByRole("status").textContent).toBe("waiting for status");
    expect(screen.getByText("Waiting for confirmed work status…")).toBeTruthy();
    expect(header().querySelector(".icon-spin")).not.toBeNull();
  });

  it("shows only the no-status failure with a retry when the stream ends without a status", async () => {
    const { script, end } = await showCard();
    await end();
    const card = screen.getByRole("alert");
    expect(card.textContent).toContain("Live work information is unavailable.");
    expect(codes(card)).toEqual(["WORK_STATUS_UNAVAILABLE"]);
    expect(header()).toBeNull();
    fireEvent.click(within(card).getByRole("button", { name: "Retry" }));
    await flush();
    expect(script.opened).toHaveLength(2);
    expect(screen.getByRole("status").textContent).toBe("waiting for status");
  });

  it("offers Reconnect for running work whose stream stopped", async () => {
    const { status, end, script } = await showCard();
    await status({
      status: "running",
      task: { identifier: "ENG-7", title: "Fix login" },
      phase: "testing",
      usage: { input: 1500, output: 200 },
    });
    expect(header().textContent).toContain("ENG-7");
    expect(header().textContent).toContain("Fix login");
    expect(header().textContent).toContain("testing");
    expect(header().textContent).toContain("1.5k in · 200 out");
    expect(screen.getByRole("button", { name: "Interrupt" })).toBeTruthy();
    expect(screen.queryByText(/last confirmed/)).toBeNull();
    await end();
    expect(screen.getByRole("status").textContent).toBe("disconnected · last reported running");
    expect(screen.getByText(/^last confirmed /)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Interrupt" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Reconnect" }));
    await flush();
    expect(script.opened).toHaveLength(2);
  });

  it("shows last confirmed after five minutes without records", async () => {
    const { status } = await showCard();
    await status({ status: "running" });
    await act(() => clock.advance(299_000));
    expect(screen.queryByText(/last confirmed/)).toBeNull();
    await act(() => clock.advance(2_000));
    expect(screen.getByText(/^last confirmed /)).toBeTruthy();
    expect(header().querySelector(".build-pill")!.textContent).toBe("running");
    expect(header().textContent).toContain("5m 1s");
  });

  it("keeps Interrupt off after a rejected interrupt until a reconnect", async () => {
    const { status, end, script } = await showCard();
    script.interrupt.mockResolvedValue({ ok: false, note: "" });
    await status({ status: "running" });
    fireEvent.click(screen.getByRole("button", { name: "Interrupt" }));
    await flush();
    const button = screen.getByRole("button", { name: "Interrupt" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    const card = screen.getByRole("alert");
    expect(codes(card)).toEqual(["WORK_INTERRUPT_REJECTED"]);
    await status({ status: "running" });
    expect((screen.getByRole("button", { name: "Interrupt" }) as HTMLButtonElement).disabled).toBe(
      true,
    );
    await end();
    fireEvent.click(screen.getByRole("button", { name: "Reconnect" }));
    await flush();
    await status({ status: "running" });
    expect((screen.getByRole("button", { name: "Interrupt" }) as HTMLButtonElement).disabled).toBe(
      false,
    );
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("reads Interrupting… and then Interrupt sent", async () => {
    const { status, script } = await showCard();
    let answer!: (value: { ok: boolean; note: string }) => void;
    script.interrupt.mockReturnValue(new Promise((resolve) => (answer = resolve)));
    await status({ status: "running" });
    fireEvent.click(screen.getByRole("button", { name: "Interrupt" }));
    expect(
      (screen.getByRole("button", { name: "Interrupting…" }) as HTMLButtonElement).disabled,
    ).toBe(true);
    answer({ ok: true, note: "" });
    await flush();
    expect(
      (screen.getByRole("button", { name: "Interrupt sent" }) as HTMLButtonElement).disabled,
    ).toBe(true);
  });

  it("collapses a finished build and shows its pull requests, verdict and failure", async () => {
    const { status, script } = await showCard();
    script.push({ type: "trace", event: { actor: "worker", title: "Edited files", body: "a.ts" } });
    await status({
      status: "error",
      durationMs: 61_000,
      prUrls: ["https://github.com/acme/app/pull/42"],
      steerer: { approve: false, summary: "tests missing" },
      error: "Worker crashed",
    });
    expect(header().getAttribute("aria-expanded")).toBe("false");
    expect(header().querySelector(".build-pill")!.textContent).toBe("failed");
    expect(header().textContent).toContain("1m 1s");
    expect(screen.queryByText("Edited files")).toBeNull();
    fireEvent.click(screen.getByRole("link", { name: "acme/app#42" }));
    expect(opened).toEqual(["https://github.com/acme/app/pull/42"]);
    expect(screen.getByText("Steerer: flagged — tests missing")).toBeTruthy();
    expect(codes(screen.getByRole("alert"))).toEqual(["WORK_FAILED"]);

    fireEvent.click(header());
    expect(header().getAttribute("aria-expanded")).toBe("true");
    expect(screen.getByText("Edited files")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Show details" }));
    expect(screen.getByText("a.ts").tagName).toBe("PRE");
  });

  it("says when an agent thread does not exist", async () => {
    const { script } = await showCard();
    script.loadThread.mockResolvedValue(undefined);
    fireEvent.click(screen.getByRole("button", { name: "View agent thread" }));
    expect(screen.getByText("Loading agent thread…")).toBeTruthy();
    await flush();
    expect(screen.getByText("No agent thread for this build.")).toBeTruthy();
  });

  it("shows the agent thread with its cost line, seed and entries", async () => {
    const { script, status } = await showCard();
    await status({ status: "shipped", usage: { input: 1000, output: 500, costUsd: 0.5 } });
    script.loadThread.mockResolvedValue({
      seededIntent: "Fix the login bug",
      events: [
        { seq: 1, type: "seed", actor: "user", content: "hidden" },
        { seq: 2, type: "message", actor: "worker", content: { text: "Looking  at\nauth.ts" } },
      ],
      usageSummary: { calls: 1, costUsd: 0.004 },
    });
    fireEvent.click(screen.getByRole("button", { name: "View agent thread" }));
    await flush();
    expect(
      screen.getByText("Worker 1.5k tok · $0.50 · Memory 1 call · $0.0040 · Reported cost $0.50"),
    ).toBeTruthy();
    expect(screen.getByText("Fix the login bug")).toBeTruthy();
    expect(screen.getByText("worker/message")).toBeTruthy();
    expect(screen.getByText("Looking at auth.ts")).toBeTruthy();
    expect(screen.queryByText("hidden")).toBeNull();
  });

  it("replaces a card that cannot be drawn with a failure card", async () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    const { status } = await showCard();
    await status({ status: "running", task: { title: { bad: true } as unknown as string } });
    const card = screen.getByRole("alert");
    expect(codes(card)).toEqual(["b1", "WORK_VIEW_RENDER_FAILED"]);
    quiet.mockRestore();
  });
});
