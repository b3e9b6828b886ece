// @vitest-environment jsdom
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { StrictMode } from "react";
import { describe, expect, test, vi } from "vitest";
import { ApiClientError } from "../../core/apiClient";
import type { ConversationSummary } from "../../core/serviceInterface";
import { deferred } from "../../testing/fakeFetch";
import { ConfirmDialog } from "../widgets";
import { CACHED_LIST_NOTICE, RUN_STATUS_UNAVAILABLE, Sidebar, type SidebarProps } from "./Sidebar";

const NOW = Date.parse("2025-01-15T12:00:00.000Z");
const minutesAgo = (m: number) => new Date(NOW - m * 60_000).toISOString();

function summary(threadId: string, title: string, updatedAt: string): ConversationSummary {
  return { threadId, title, updatedAt };
}

function mount(overrides: Partial<SidebarProps> = {}, options: { strict?: boolean } = {}) {
  const services = {
    listConversations: vi.fn(async (): Promise<ConversationSummary[]> => []),
    deleteConversation: vi.fn(async () => true),
  };
  const props: SidebarProps = {
    collapsed: false,
    onToggle: vi.fn(),
    onNewChat: vi.fn(),
    activeThreadId: undefined,
    onSelectThread: vi.fn(),
    refreshKey: 0,
    runStates: {},
    runStatesUnavailable: false,
    authGeneration: 1,
    rulesCount: 0,
    services,
    now: () => NOW,
    ...overrides,
  };
  const tree = (next: Partial<SidebarProps>) => {
    const sidebar = (
      <ConfirmDialog>
        <Sidebar {...props} {...next} />
      </ConfirmDialog>
    );
    return options.strict ? <StrictMode>{sidebar}</StrictMode> : sidebar;
  };
  const view = render(tree({}));
  const rerender = (next: Partial<SidebarProps>) => view.rerender(tree(next));
  return { props, services: (overrides.services as typeof services) ?? services, rerender };
}

const rowTitles = () =>
  Array.from(document.querySelectorAll(".recent-title")).map((node) => node.textContent);

describe("Recents", () => {
  test("shows Loading… until the first load, then rows newest first", async () => {
    const list = deferred<ConversationSummary[]>();
    const services = {
      listConversations: vi.fn(() => list.promise),
      deleteConversation: vi.fn(async () => true),
    };
    mount({ services, activeThreadId: "t-b" });
    expect(screen.getByText("Loading…")).toBeTruthy();
    await act(async () => {
      list.resolve([
        summary("t-a", "Older", minutesAgo(90)),
        summary("t-b", "", minutesAgo(5)),
        summary("t-c", "Undated", "not a date"),
      ]);
    });
    expect(screen.queryByText("Loading…")).toBeNull();
    expect(rowTitles()).toEqual(["New chat", "Older", "Undated"]);
    const current = screen.getByRole("button", { name: "New chat", current: true });
    expect(current.getAttribute("title")).toBe("New chat");
    expect(screen.getByText("5m ago")).toBeTruthy();
    expect(screen.getByText("1h ago")).toBeTruthy();
  });

  test("mounted twice in a row (strict mode), the list still lands", async () => {
    const services = {
      listConversations: vi.fn(async () => [summary("t-1", "Survivor", minutesAgo(1))]),
      deleteConversation: vi.fn(async () => true),
    };
    mount({ services }, { strict: true });
    expect(await screen.findByText("Survivor")).toBeTruthy();
    expect(screen.queryByText("Loading…")).toBeNull();
  });

  test("an empty list says so", async () => {
    mount();
    expect(await screen.findByText("No saved conversations")).toBeTruthy();
  });

  test("rows show the run indicator of their thread unless run states are unavailable", async () => {
    const services = {
      listConversations: vi.fn(async () => [
        summary("t-1", "Running one", minutesAgo(1)),
        summary("t-2", "Paused one", minutesAgo(2)),
        summary("t-3", "Odd state", minutesAgo(3)),
      ]),
      deleteConversation: vi.fn(async () => true),
    };
    const runStates = { "t-1": "running", "t-2": "paused", "t-3": "compacting" };
    const { rerender } = mount({ services, runStates });
    const working = await screen.findByRole("img", { name: "Working" });
    expect(working.className).toBe("recent-run-indicator running");
    expect(working.getAttribute("title")).toBe("Working");
    expect(screen.getByRole("img", { name: "Needs attention" })).toBeTruthy();
    expect(document.querySelectorAll(".recent-run-indicator")).toHaveLength(2);
    rerender({ runStatesUnavailable: true });
    expect(document.querySelectorAll(".recent-run-indicator")).toHaveLength(0);
    expect(screen.getByText(RUN_STATUS_UNAVAILABLE)).toBeTruthy();
  });

  test("reloads whenever the refresh counter changes", async () => {
    const { services, rerender } = mount();
    await screen.findByText("No saved conversations");
    services.listConversations.mockResolvedValueOnce([summary("t-1", "Fresh", minutesAgo(0))]);
    rerender({ refreshKey: 1 });
    expect(await screen.findByText("Fresh")).toBeTruthy();
    expect(services.listConversations).toHaveBeenCalledTimes(2);
  });

  test("a failed first load shows the compact error card whose action reloads", async () => {
    const user = userEvent.setup();
    const services = {
      listConversations: vi
        .fn()
        .mockRejectedValueOnce(new ApiClientError("down", { status: 503, requestId: "req-7" }))
        .mockResolvedValueOnce([summary("t-1", "Back again", minutesAgo(1))]),
      deleteConversation: vi.fn(async () => true),
    };
    mount({ services, runStatesUnavailable: true });
    const card = await screen.findByRole("alert");
    expect(card.className).toContain("compact");
    expect(within(card).getByText("Saved conversations are unavailable.")).toBeTruthy();
    expect(screen.queryByText(RUN_STATUS_UNAVAILABLE)).toBeNull();
    await user.click(within(card).getByRole("button", { name: "Retry" }));
    expect(await screen.findByText("Back again")).toBeTruthy();
  });

  test("a failed reload keeps the cached list with a notice and a Retry", async () => {
    const user = userEvent.setup();
    const services = {
      listConversations: vi
        .fn()
        .mockResolvedValueOnce([summary("t-1", "Kept", minutesAgo(1))])
        .mockRejectedValueOnce(new ApiClientError("down", { status: 500 }))
        .mockResolvedValueOnce([summary("t-1", "Kept", minutesAgo(1))]),
      deleteConversation: vi.fn(async () => true),
    };
    const { rerender } = mount({ services });
    await screen.findByText("Kept");
    rerender({ refreshKey: 1 });
    expect(await screen.findByText(CACHED_LIST_NOTICE, { exact: false })).toBeTruthy();
    expect(screen.getByText("Kept")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Retry" }));
    await vi.waitFor(() =>
      expect(screen.queryByText(CACHED_LIST_NOTICE, { exact: false })).toBeNull(),
    );
  });

  test("a row click opens the conversation; its menu does not", async () => {
    const user = userEvent.setup();
    const services = {
      listConversations: vi.fn(async () => [summary("t-1", "Trip plan", minutesAgo(1))]),
      deleteConversation: vi.fn(async () => true),
    };
    const { props } = mount({ services });
    await user.click(await screen.findByRole("button", { name: "Trip plan" }));
    expect(props.onSelectThread).toHaveBeenCalledWith("t-1");
    await user.click(screen.getByRole("button", { name: "Actions for Trip plan" }));
    await screen.findByRole("menu");
    expect(props.onSelectThread).toHaveBeenCalledTimes(1);
  });
});

describe("row deletion", () => {
  async function openDelete(user: ReturnType<typeof userEvent.setup>, title: string) {
    await user.click(screen.getByRole("button", { name: `Actions for ${title}` }));
    await user.click(await screen.findByRole("menuitem", { name: /Delete/ }));
  }

  test("deleting the open conversation starts a new chat first; the row goes at once and a failed delete brings it back", async () => {
    const user = userEvent.setup();
    const pending = deferred<boolean>();
    const order: string[] = [];
    const services = {
      listConversations: vi.fn(async () => [
        summary("t-1", "", minutesAgo(1)),
        summary("t-2", "Other", minutesAgo(2)),
      ]),
      deleteConversation: vi.fn((id: string) => {
        order.push(`delete ${id}`);
        return pending.promise;
      }),
    };
    const onNewChat = vi.fn(() => order.push("new chat"));
    mount({ services, activeThreadId: "t-1", onNewChat });
    await screen.findByText("Other");
    await openDelete(user, "New chat");
    const dialog = await screen.findByRole("alertdialog");
    expect(within(dialog).getByText("Delete “New chat”?")).toBeTruthy();
    await user.click(within(dialog).getByRole("button", { name: "Delete" }));
    expect(order).toEqual(["new chat", "delete t-1"]);
    expect(rowTitles()).toEqual(["Other"]);
    await act(async () => pending.resolve(false));
    await vi.waitFor(() => expect(rowTitles()).toEqual(["New chat", "Other"]));
  });

  test("a second delete while one runs is ignored without a confirmation", async () => {
    const user = userEvent.setup();
    const pending = deferred<boolean>();
    const services = {
      listConversations: vi.fn(async () => [
        summary("t-1", "First", minutesAgo(1)),
        summary("t-2", "Second", minutesAgo(2)),
      ]),
      deleteConversation: vi.fn(() => pending.promise),
    };
    const { props } = mount({ services, activeThreadId: "t-9" });
    await screen.findByText("First");
    await openDelete(user, "First");
    await user.click(await screen.findByRole("button", { name: "Delete" }));
    expect(props.onNewChat).not.toHaveBeenCalled();
    await openDelete(user, "Second");
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(services.deleteConversation).toHaveBeenCalledTimes(1);
    services.listConversations.mockResolvedValueOnce([summary("t-2", "Second", minutesAgo(2))]);
    await act(async () => pending.resolve(true));
    await vi.waitFor(() => expect(rowTitles()).toEqual(["Second"]));
  });

  test("a declined confirmation keeps the row", async () => {
    const user = userEvent.setup();
    const services = {
      listConversations: vi.fn(async () => [summary("t-1", "Keep me", minutesAgo(1))]),
      deleteConversation: vi.fn(async () => true),
    };
    mount({ services });
    await screen.findByText("Keep me");
    await openDelete(user, "Keep me");
    await user.click(await screen.findByRole("button", { name: "Cancel" }));
    expect(services.deleteConversation).not.toHaveBeenCalled();
    expect(rowTitles()).toEqual(["Keep me"]);
  });
});

describe("focus after a row's confirmation", () => {
  async function openDelete(user: ReturnType<typeof userEvent.setup>, title: string) {
    await user.click(screen.getByRole("button", { name: `Actions for ${title}` }));
    await user.click(await screen.findByRole("menuitem", { name: /Delete/ }));
    return screen.findByRole("alertdialog");
  }
  const rows = [
    summary("t-1", "First", minutesAgo(1)),
    summary("t-2", "Second", minutesAgo(2)),
    summary("t-3", "Third", minutesAgo(3)),
  ];

  test.each<[string, string, string, string]>([
    ["a declined question", "Second", "Cancel", "Second"],
    ["a deletion", "Second", "Delete", "Third"],
    ["the deletion of the last row", "Third", "Delete", "Second"],
  ])(
    "after %s it goes to a row, not the top of the page",
    async (_case, title, button, focused) => {
      const user = userEvent.setup();
      const services = {
        listConversations: vi.fn(async () => rows),
        deleteConversation: vi.fn(() => new Promise<boolean>(() => {})),
      };
      mount({ services });
      await screen.findByText("Third");
      const dialog = await openDelete(user, title);
      await user.click(within(dialog).getByRole("button", { name: button }));
      await vi.waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
      await vi.waitFor(() => expect(document.activeElement?.getAttribute("title")).toBe(focused));
    },
  );

  test("after deleting the only row it goes to the Recents list", async () => {
    const user = userEvent.setup();
    const services = {
      listConversations: vi.fn(async () => [summary("t-1", "Only", minutesAgo(1))]),
      deleteConversation: vi.fn(() => new Promise<boolean>(() => {})),
    };
    mount({ services });
    await screen.findByText("Only");
    const dialog = await openDelete(user, "Only");
    await user.click(within(dialog).getByRole("button", { name: "Delete" }));
    await vi.waitFor(() =>
      expect(document.activeElement).toBe(screen.getByRole("region", { name: "Recents" })),
    );
  });
});

describe("layout", () => {
  test("collapsed shows icons only and offers to open", async () => {
    const user = userEvent.setup();
    const { props } = mount({ collapsed: true });
    expect(document.querySelector(".sidebar")?.className).toBe("sidebar collapsed");
    expect(screen.queryByText("Recents")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Open sidebar" }));
    expect(props.onToggle).toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "New chat" }).textContent).toBe("");
  });

  test("buttons whose dialogs are given show; the rules badge counts suggestions", async () => {
    const onOpenProfile = vi.fn();
    mount({ onOpenProfile, rulesCount: 3 });
    expect(screen.getByRole("button", { name: /Standing rules/ })).toBeTruthy();
    // The count is a status of its own (announced when it changes), outside the
    // button whose content a screen reader would flatten, and describes it.
    const badge = screen.getByRole("status", { name: "3 suggested rules" });
    expect(badge.textContent).toBe("3");
    expect(badge.closest("button")).toBeNull();
    const button = screen.getByRole("button", { name: "Standing rules" });
    expect(button.getAttribute("aria-describedby")).toBe(badge.id);
    expect(screen.queryByRole("button", { name: "Import history" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Settings" })).toBeNull();
    await screen.findByText("No saved conversations");
  });
});
