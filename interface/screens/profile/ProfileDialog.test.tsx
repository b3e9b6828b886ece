// @vitest-environment jsdom
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, test, vi } from "vitest";
import type { Profile, RuleSuggestion, RulesResponse } from "../../core/serviceInterface";
import { type FakeClock, useFakeClock } from "../../testing/fakeClock";
import { deferred } from "../../testing/fakeFetch";
import { ProfileDialog } from "./ProfileDialog";
import { PROFILE_POLL_MS, ProfileModel, sourcesPhrase } from "./profileModel";

function profile(overrides: Partial<Profile> = {}, stats: Partial<Profile["stats"]> = {}): Profile {
  return {
    ready: true,
    entities: [],
    ...overrides,
    stats: {
      conversations: 12,
      digested: 12,
      entities: 0,
      sources: [{ source: "claude_code", count: 12 }],
      ...stats,
    },
  };
}

function rules(overrides: Partial<RulesResponse> = {}): RulesResponse {
  return { mining: false, rules: [], emerging: [], enforced: [], ...overrides };
}

const pnpm: RuleSuggestion = {
  id: "r1",
  rule: "Use pnpm, not npm.",
  occurrences: 4,
  reason: "corrected this in 4 sessions",
  quote: "No, use pnpm, not npm.",
};
const tests: RuleSuggestion = { id: "r2", rule: "Always run the tests.", occurrences: 3 };

function services(first: { profile: Profile; rules: RulesResponse }) {
  const state = { ...first };
  return {
    state,
    loadProfile: vi.fn(async () => state.profile),
    loadRules: vi.fn(async () => state.rules),
    applyRuleAction: vi.fn(async () => {}),
    addCorrection: vi.fn(async () => {}),
    removeCorrection: vi.fn(async () => {}),
  };
}

let clock: FakeClock | undefined;
afterEach(() => {
  clock?.restore();
  clock = undefined;
});

async function mount(fake: ReturnType<typeof services>, onOpenChange = vi.fn()) {
  const model = new ProfileModel(fake);
  const view = render(<ProfileDialog open onOpenChange={onOpenChange} model={model} />);
  await act(async () => {});
  return { model, view, onOpenChange };
}

describe("loading and polling", () => {
  test("shows the spinner until the first load, then the ready view", async () => {
    const profileLoad = deferred<Profile>();
    const fake = services({ profile: profile(), rules: rules() });
    fake.loadProfile.mockImplementationOnce(() => profileLoad.promise);
    const model = new ProfileModel(fake);
    render(<ProfileDialog open onOpenChange={vi.fn()} model={model} />);
    expect(screen.getByRole("dialog", { name: "Your standing rules" })).toBeTruthy();
    expect(screen.getByText("Reading your history…")).toBeTruthy();
    await act(async () => profileLoad.resolve(profile()));
    expect(screen.queryByText("Reading your history…")).toBeNull();
    expect(document.querySelector(".profile-lede")?.textContent).toBe(
      "From 12 sessions across Claude Code, here are the rules you keep giving your agents. " +
        "Accept the ones you want enforced on every run — on any model.",
    );
  });

  test.each([
    { name: "mining", profile: profile(), rules: rules({ mining: true }), polls: true },
    {
      name: "not ready, not mining",
      profile: profile({ ready: false }),
      rules: rules(),
      polls: true,
    },
    { name: "ready and mined", profile: profile(), rules: rules(), polls: false },
    {
      name: "nothing imported",
      profile: profile({ ready: false }, { conversations: 0 }),
      rules: rules({ mining: true }),
      polls: false,
    },
  ])("re-polls every 4 s only while working: $name", async (c) => {
    clock = useFakeClock();
    const fake = services({ profile: c.profile, rules: c.rules });
    await mount(fake);
    expect(fake.loadRules).toHaveBeenCalledTimes(1);
    await act(() => clock?.advance(PROFILE_POLL_MS - 1));
    expect(fake.loadRules).toHaveBeenCalledTimes(1);
    await act(() => clock?.advance(1));
    expect(fake.loadRules).toHaveBeenCalledTimes(c.polls ? 2 : 1);
    expect(fake.loadProfile).toHaveBeenCalledTimes(fake.loadRules.mock.calls.length);
  });

  test("a not-ready profile shows the ready view and polls until it is ready", async () => {
    clock = useFakeClock();
    const fake = services({ profile: profile({ ready: false }), rules: rules({ rules: [pnpm] }) });
    await mount(fake);
    expect(screen.getByText("Use pnpm, not npm.")).toBeTruthy();
    fake.state.profile = profile();
    await act(() => clock?.advance(PROFILE_POLL_MS));
    await act(() => clock?.advance(PROFILE_POLL_MS * 3));
    expect(fake.loadRules).toHaveBeenCalledTimes(2);
  });

  test("mining shows the processing view with its progress, then the suggestions", async () => {
    clock = useFakeClock();
    const fake = services({
      profile: profile({ ready: false }, { conversations: 40, digested: 10, sources: [] }),
      rules: rules({ mining: true }),
    });
    await mount(fake);
    const status = screen.getByRole("status");
    expect(within(status).getByText(/Reading your history for the rules/).textContent).toBe(
      "Reading your history for the rules you keep repeating…",
    );
    expect(status.querySelector(".profile-hint")?.textContent).toBe(
      "We've taken in 40 sessions from your history. The rules you've corrected most will " +
        "appear here — this usually takes a minute.",
    );
    const bar = screen.getByRole("progressbar", { name: "Reading your history" });
    expect(bar.getAttribute("aria-valuenow")).toBe("25");
    fake.state.profile = profile({}, { conversations: 40, digested: 40 });
    fake.state.rules = rules({ rules: [pnpm] });
    await act(() => clock?.advance(PROFILE_POLL_MS));
    expect(screen.getByText("Use pnpm, not npm.")).toBeTruthy();
  });

  test("closing cancels the next poll; a late result is kept but schedules nothing", async () => {
    clock = useFakeClock();
    const fake = services({ profile: profile(), rules: rules({ mining: true }) });
    const model = new ProfileModel(fake);
    const view = render(<ProfileDialog open onOpenChange={vi.fn()} model={model} />);
    await act(async () => {});
    view.rerender(<ProfileDialog open={false} onOpenChange={vi.fn()} model={model} />);
    await act(() => clock?.advance(PROFILE_POLL_MS * 3));
    expect(fake.loadRules).toHaveBeenCalledTimes(1);

    const late = deferred<RulesResponse>();
    fake.loadRules.mockImplementationOnce(() => late.promise);
    view.rerender(<ProfileDialog open onOpenChange={vi.fn()} model={model} />);
    // The last data stays on screen while the new poll runs: no spinner.
    expect(screen.queryByText("Reading your history…")).toBeNull();
    view.rerender(<ProfileDialog open={false} onOpenChange={vi.fn()} model={model} />);
    await act(async () => late.resolve(rules({ rules: [pnpm] })));
    expect(model.getSnapshot().rules?.rules).toEqual([pnpm]);
    await act(() => clock?.advance(PROFILE_POLL_MS * 3));
    expect(fake.loadRules).toHaveBeenCalledTimes(2);
  });

  test("a failed first load shows the error alone; a later failure keeps the data", async () => {
    clock = useFakeClock();
    const fake = services({ profile: profile(), rules: rules({ mining: true }) });
    fake.loadRules.mockRejectedValueOnce(new Error(""));
    const model = new ProfileModel(fake);
    const view = render(<ProfileDialog open onOpenChange={vi.fn()} model={model} />);
    await act(async () => {});
    expect(screen.getByRole("alert").textContent).toBe("Could not load your memory.");
    await act(() => clock?.advance(PROFILE_POLL_MS * 2));
    expect(fake.loadRules).toHaveBeenCalledTimes(1);

    view.rerender(<ProfileDialog open={false} onOpenChange={vi.fn()} model={model} />);
    view.rerender(<ProfileDialog open onOpenChange={vi.fn()} model={model} />);
    await act(async () => {});
    expect(screen.getByText(/Reading your history for the rules/)).toBeTruthy();
    fake.loadRules.mockRejectedValueOnce(new Error("Failed to fetch rules: 500"));
    await act(() => clock?.advance(PROFILE_POLL_MS));
    expect(model.getSnapshot().error).toBe("Failed to fetch rules: 500");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText(/Reading your history for the rules/)).toBeTruthy();
    await act(() => clock?.advance(PROFILE_POLL_MS * 2));
    expect(fake.loadRules).toHaveBeenCalledTimes(3);
  });
});

describe("the views", () => {
  test("the empty view offers the import only when there is an import action", async () => {
    const fake = services({ profile: profile({}, { conversations: 0 }), rules: rules() });
    const model = new ProfileModel(fake);
    const onImport = vi.fn();
    const view = render(<ProfileDialog open onOpenChange={vi.fn()} model={model} />);
    await act(async () => {});
    const empty = document.querySelector(".profile-empty");
    expect(empty?.getAttribute("role")).toBe("status");
    expect(within(empty as HTMLElement).getByText("Nothing to supervise — yet.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Import your history/ })).toBeNull();
    view.rerender(<ProfileDialog open onOpenChange={vi.fn()} model={model} onImport={onImport} />);
    await userEvent.click(screen.getByRole("button", { name: "Import your history" }));
    expect(onImport).toHaveBeenCalledTimes(1);
  });

  test("rule cards: counts, hover text, reason and quote", async () => {
    const single = { id: "r3", rule: "Never push to main.", occurrences: 1 };
    await mount(services({ profile: profile(), rules: rules({ rules: [pnpm, single] }) }));
    const cards = document.querySelectorAll(".rule-card");
    expect(cards).toHaveLength(2);
    const first = cards[0] as HTMLElement;
    expect(first.querySelector(".rule-count")?.textContent).toBe("4× sessions");
    expect(first.querySelector(".rule-count")?.getAttribute("title")).toBe(
      "Seen across 4 of your sessions",
    );
    expect(first.querySelector(".rule-reason")?.textContent).toBe(
      "Because you corrected this in 4 sessions",
    );
    expect(first.querySelector(".rule-quote")?.textContent).toBe("“No, use pnpm, not npm.”");
    const second = cards[1] as HTMLElement;
    expect(second.querySelector(".rule-count")?.textContent).toBe("1× session");
    expect(second.querySelector(".rule-count")?.getAttribute("title")).toBe(
      "Seen across 1 of your sessions",
    );
    expect(second.querySelector(".rule-reason")).toBeNull();
    expect(second.querySelector(".rule-quote")).toBeNull();
  });

  test.each([
    {
      name: "suggestions hide early signals",
      r: rules({ rules: [pnpm], emerging: [tests, { ...tests, id: "r9" }] }),
      cards: ["Use pnpm, not npm."],
      note: undefined,
    },
    {
      name: "early signals as a sample",
      r: rules({ emerging: [tests] }),
      cards: ["Always run the tests."],
      note: "Early signals — seen only once or twice so far. We confirm a rule once you've repeated it a few times, so a weak guess never gets enforced. A sample while we gather more:",
    },
    {
      name: "nothing yet",
      r: rules(),
      cards: [],
      note: "No repeated rules surfaced yet. As you correct your agents, Lumenary spots the ones you keep repeating and suggests them here.",
    },
  ])("ready view lists: $name", async (c) => {
    await mount(services({ profile: profile(), rules: c.r }));
    const texts = Array.from(document.querySelectorAll(".rule-card .rule-text")).map(
      (n) => n.textContent,
    );
    expect(texts).toEqual(c.cards);
    const notes = Array.from(document.querySelectorAll(".profile-ready > .profile-note")).map(
      (n) => n.textContent,
    );
    expect(notes).toEqual(c.note ? [c.note] : []);
    if (c.cards.length && c.note) {
      expect(document.querySelector(".rule-count")?.classList.contains("sample")).toBe(true);
    }
  });

  test.each([
    [[], "your history"],
    [[{ source: "chatgpt", count: 1 }], "ChatGPT"],
    [
      [
        { source: "claude_code", count: 1 },
        { source: "cli", count: 1 },
        { source: "desktop", count: 1 },
      ],
      "Claude Code, the CLI & the desktop app",
    ],
    [
      [
        { source: "wispr", count: 1 },
        { source: "notion", count: 1 },
      ],
      "Wispr Flow & notion",
    ],
  ])("sources phrase %#", (sources, phrase) => {
    expect(sourcesPhrase(sources)).toBe(phrase);
  });

  test("one session, no sources, and entities with and without a description", async () => {
    await mount(
      services({
        profile: profile(
          { entities: [{ name: "Lumenary", description: "A desktop client" }, { name: "pnpm" }] },
          { conversations: 1, digested: 1, sources: [] },
        ),
        rules: rules(),
      }),
    );
    expect(document.querySelector(".profile-lede")?.textContent).toMatch(
      /^From 1 session across your history, here/,
    );
    const entities = Array.from(document.querySelectorAll(".entity"));
    expect(entities.map((e) => e.textContent)).toEqual(["LumenaryA desktop client", "pnpm"]);
    expect(entities[0]?.getAttribute("title")).toBe("A desktop client");
    expect(entities[1]?.hasAttribute("title")).toBe(false);
    expect(screen.getByRole("heading", { name: "What you work with" })).toBeTruthy();
  });

  test("Let's build and ✕ close the dialog; Escape does not", async () => {
    const { onOpenChange } = await mount(services({ profile: profile(), rules: rules() }));
    await userEvent.keyboard("{Escape}");
    expect(onOpenChange).not.toHaveBeenCalled();
    await userEvent.click(screen.getByRole("button", { name: "Let's build" }));
    expect(onOpenChange).toHaveBeenLastCalledWith(false);
    await userEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(onOpenChange).toHaveBeenCalledTimes(2);
  });
});

const enforcedTitle = () => document.querySelector(".enforced-card h3")?.textContent?.trim();
const enforcedTexts = () =>
  Array.from(document.querySelectorAll(".enforced-text")).map((n) => n.textContent);

describe("decisions", () => {
  test("accepting moves the rule to the enforced card and the count grows", async () => {
    const fake = services({
      profile: profile(),
      rules: rules({ rules: [pnpm, tests], enforced: [{ rule: "Reply in English." }] }),
    });
    await mount(fake);
    expect(enforcedTitle()).toBe("Enforced on every run · 1");
    const card = screen.getByText("Use pnpm, not npm.").closest("li") as HTMLElement;
    await userEvent.click(within(card).getByRole("button", { name: "Enforce this" }));
    expect(screen.queryByText("Use pnpm, not npm.", { selector: ".rule-text" })).toBeNull();
    expect(enforcedTitle()).toBe("Enforced on every run · 2");
    expect(enforcedTexts()).toEqual(["Reply in English.", "Use pnpm, not npm."]);
    expect(fake.applyRuleAction).toHaveBeenCalledWith("r1", "accept");
    expect(fake.loadRules).toHaveBeenCalledTimes(1);
  });

  test("a refused dismiss reloads the server's lists without a message", async () => {
    const fake = services({ profile: profile(), rules: rules({ rules: [pnpm] }) });
    fake.applyRuleAction.mockRejectedValueOnce(new Error("Failed to dismiss rule: 409"));
    await mount(fake);
    await userEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    await act(async () => {});
    expect(fake.applyRuleAction).toHaveBeenCalledWith("r1", "dismiss");
    expect(fake.loadRules).toHaveBeenCalledTimes(2);
    expect(screen.getByText("Use pnpm, not npm.")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  test("the same text added twice shows two rows; removing one removes both", async () => {
    const fake = services({ profile: profile(), rules: rules() });
    await mount(fake);
    expect(enforcedTitle()).toBe("Enforced on every run");
    expect(
      screen.getByText("Nothing enforced yet — accept a rule above, or add one below."),
    ).toBeTruthy();
    const field = screen.getByRole("textbox", { name: "Add a rule" });
    const add = screen.getByRole("button", { name: "Add rule" });
    expect((add as HTMLButtonElement).disabled).toBe(true);
    await userEvent.type(field, "   ");
    expect((add as HTMLButtonElement).disabled).toBe(true);
    await userEvent.clear(field);
    await userEvent.type(field, "  Be brief.  {Enter}");
    expect((field as HTMLInputElement).value).toBe("");
    await userEvent.type(field, "Be brief.");
    await userEvent.click(add);
    expect(enforcedTexts()).toEqual(["Be brief.", "Be brief."]);
    expect(enforcedTitle()).toBe("Enforced on every run · 2");
    expect(fake.addCorrection).toHaveBeenCalledTimes(2);
    expect(fake.addCorrection).toHaveBeenCalledWith("Be brief.");

    const remove = screen.getAllByRole("button", { name: "Remove: Be brief." });
    await userEvent.click(remove[0] as HTMLElement);
    expect(enforcedTexts()).toEqual([]);
    expect(fake.removeCorrection).toHaveBeenCalledWith("Be brief.");
  });
});
