// @vitest-environment jsdom
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, test, vi } from "vitest";
import type { Profile } from "../../core/serviceInterface";
import { DaemonStatusCard } from "./DaemonStatusCard";
import { OnboardingFlow, type OnboardingFlowProps } from "./OnboardingFlow";

const profile = (conversations: number, digested: number, ready = false): Profile => ({
  ready,
  stats: {
    conversations,
    digested,
    entities: 2,
    sources: conversations ? [{ source: "claude", count: conversations }] : [],
  },
  entities: [],
});

function mount(props: Partial<OnboardingFlowProps> = {}) {
  const onFinish = vi.fn();
  render(<OnboardingFlow onFinish={onFinish} inShell={false} {...props} />);
  return onFinish;
}

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole("button", { name }));

afterEach(() => {
  vi.useRealTimers();
});

describe("OnboardingFlow", { timeout: 30000 }, () => {
  test("welcome → teach: a blank rule sends nothing; a rule is enforced and the flow moves on", async () => {
    const addCorrection = vi.fn(async () => {});
    const user = userEvent.setup();
    mount({ services: { addCorrection } });
    expect(screen.getByText("already taught them.", { exact: false })).toBeTruthy();
    expect(screen.getByRole("figure", { name: "Example standing rule" })).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Let's find yours" }));

    const box = screen.getByRole("textbox", { name: "A rule to enforce" });
    const enforce = screen.getByRole("button", { name: "Enforce it" }) as HTMLButtonElement;
    expect(enforce.disabled).toBe(true);
    await user.type(box, "   ");
    await user.keyboard("{Control>}{Enter}{/Control}");
    expect(addCorrection).not.toHaveBeenCalled();

    await user.type(box, " Always run the tests ");
    await user.keyboard("{Control>}{Enter}{/Control}");
    expect(await screen.findByText("That’s the whole idea.")).toBeTruthy();
    expect(addCorrection).toHaveBeenCalledWith("Always run the tests");
    expect(screen.getByText("Always run the tests")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Find the rest from my history" }));
    expect(screen.getByText("How do you work with AI?")).toBeTruthy();
  });

  test.each([
    [new Error("Rule store is full"), "Rule store is full"],
    ["odd failure", "Couldn't save that rule. Please try again."],
  ])("a refused rule shows %s and can be sent again", async (failure, message) => {
    const addCorrection = vi.fn().mockRejectedValueOnce(failure);
    const user = userEvent.setup();
    mount({ services: { addCorrection }, initialStep: "teach" });
    await user.type(screen.getByRole("textbox", { name: "A rule to enforce" }), "No barrels");
    await user.click(screen.getByRole("button", { name: "Enforce it" }));
    expect((await screen.findByRole("alert")).textContent).toBe(message);
    expect((screen.getByRole("button", { name: "Enforce it" }) as HTMLButtonElement).disabled).toBe(
      false,
    );
  });

  test.each([
    [
      "I code with AI agents",
      [
        "Connect your local coding sessions",
        "Import your Claude history",
        "Import your ChatGPT history",
      ],
    ],
    [
      "Both — I code and chat with AI",
      [
        "Connect your local coding sessions",
        "Import your Claude history",
        "Import your ChatGPT history",
      ],
    ],
    [
      "Mostly ChatGPT / Claude",
      [
        "Import your Claude history",
        "Import your ChatGPT history",
        "Connect your local coding sessions",
      ],
    ],
  ])("work style %s orders the source cards", (choice, order) => {
    mount({ initialStep: "segment" });
    click(new RegExp(choice.replace(/[/()]/g, ".")));
    const titles = screen.getAllByRole("heading", { level: 2 }).map((h) => h.textContent);
    expect(titles).toEqual(order);
    const first = screen
      .getAllByRole("heading", { level: 2 })[0]
      ?.closest("section") as HTMLElement;
    expect(first.className).toBe("onb-source recommended");
    expect(within(first).getByText(/recommended/).textContent).toMatch(
      /^(Fastest|Instant) · recommended$/,
    );
  });

  test("an export card uploads its source and moves on to the connect step", async () => {
    const upload = vi.fn(async () => ({ source: "claude", inserted: 3, updated: 0, unchanged: 0 }));
    const user = userEvent.setup();
    mount({ services: { upload }, initialStep: "segment", connectorCards: <p>connector cards</p> });
    await user.click(screen.getByRole("button", { name: /Mostly ChatGPT/ }));
    expect(screen.getByText("up to ~48h")).toBeTruthy();
    await user.upload(
      screen.getByLabelText("Upload your Claude export"),
      new File(["[]"], "conversations.json"),
    );
    expect(await screen.findByText("Connect your work tools")).toBeTruthy();
    expect(upload).toHaveBeenCalledWith("claude", "[]");
    expect(screen.getByText("connector cards")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "See my standing rules" }));
    expect(screen.getByText("Reading your history…")).toBeTruthy();
  });

  test("importing: nothing lands for 19 s → continue without the profile", async () => {
    vi.useFakeTimers();
    const loadProfile = vi.fn(async () => profile(0, 0));
    const onFinish = mount({ services: { loadProfile }, initialStep: "importing" });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(screen.getByText("Connecting to your sources…")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Reading…" }) as HTMLButtonElement).disabled).toBe(
      true,
    );
    await act(async () => {
      await vi.advanceTimersByTimeAsync(18000);
    });
    expect(
      screen.getByText("Your upload hasn’t landed yet — you can re-import any time from Settings."),
    ).toBeTruthy();
    expect(loadProfile.mock.calls.length).toBe(7); // at once, then every 3 s
    click("Continue to Lumenary →");
    expect(onFinish).toHaveBeenCalledWith(false);
  });

  test("importing: progress, chips and the reveal once ready", async () => {
    vi.useFakeTimers();
    const answers = [profile(10, 0), profile(10, 4), profile(10, 10, true)];
    const loadProfile = vi.fn(async () => answers.shift() ?? profile(10, 10, true));
    const onFinish = mount({ services: { loadProfile }, initialStep: "importing" });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("8");
    expect(screen.getByText("Claude · 10")).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3000);
    });
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("40");
    expect(
      screen.getByText("Still distilling — new patterns will keep appearing as it finishes."),
    ).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3000);
    });
    expect(screen.getByText("Your memory is ready")).toBeTruthy();
    click("See what we found →");
    expect(onFinish).toHaveBeenCalledWith(true);
  });

  test("Skip for now ends the flow without the profile from any step", () => {
    const onFinish = mount({ initialStep: "source" });
    click("Skip for now");
    expect(onFinish).toHaveBeenCalledWith(false);
  });
});

describe("DaemonStatusCard", () => {
  test.each([
    ["installed", "Local coding sessions — syncing", "Watch it sync →"],
    ["running", "Local coding sessions — syncing", "Watch it sync →"],
    ["not-installed", "Local coding sessions", "Continue →"],
  ] as const)("status %s", async (status, title, button) => {
    const onContinue = vi.fn();
    render(
      <DaemonStatusCard recommended onContinue={onContinue} readStatus={async () => status} />,
    );
    expect(await screen.findByText(title, { exact: true })).toBeTruthy();
    click(button);
    expect(onContinue).toHaveBeenCalled();
  });

  test("a failed read shows the off variant; while checking it reads as syncing", async () => {
    let fail!: (e: unknown) => void;
    render(
      <DaemonStatusCard
        recommended={false}
        onContinue={() => {}}
        readStatus={() => new Promise((_, reject) => (fail = reject))}
      />,
    );
    expect(screen.getByRole("button", { name: "Watch it sync →" })).toBeTruthy();
    expect(screen.queryByText("Instant · recommended")).toBeNull();
    await act(async () => fail(new Error("sidecar missing")));
    expect(screen.getByRole("button", { name: "Continue →" })).toBeTruthy();
    expect(screen.getByText(/Automatic sync didn’t start on this Mac/)).toBeTruthy();
  });
});
