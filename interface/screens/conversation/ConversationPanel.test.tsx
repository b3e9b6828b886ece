// @vitest-environment jsdom
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, test, vi } from "vitest";
import type { ChatController } from "../../chat/chatController";
import { PreferencesStore } from "../../core/account";
import { ApiClientError } from "../../core/apiClient";
import { classifyFailure, offlinePresentation } from "../../core/failures";
import type { Preferences } from "../../core/serviceInterface";
import { installFakeBridge } from "../../testing/fakeBridge";
import { FakeController } from "../../testing/fakePaneController";
import {
  ConversationPanel,
  type ConversationPanelProps,
  INCOGNITO_BANNER,
  INCOGNITO_NOT_APPLIED,
} from "./ConversationPanel";

function preferencesWith(
  initial: Preferences,
  update?: (changes: Preferences) => Promise<Preferences>,
) {
  const operations = {
    load: vi.fn(async () => initial),
    update: vi.fn(update ?? (async (changes: Preferences) => ({ ...initial, ...changes }))),
  };
  return { store: new PreferencesStore(operations), operations };
}

function mount(overrides: Partial<ConversationPanelProps> = {}, prefs: Preferences = {}) {
  const controller = new FakeController();
  const preferences = preferencesWith(prefs);
  const deleteConversation = vi.fn(async () => true);
  const props: ConversationPanelProps = {
    conversationId: "conv-1",
    authenticated: true,
    onTurnAccepted: vi.fn(),
    onTurnComplete: vi.fn(),
    onStartFresh: vi.fn(),
    onRunState: vi.fn(),
    recoveryNamespace: "ns",
    authGeneration: 1,
    createController: () => controller as unknown as ChatController,
    createPreferences: () => preferences.store,
    deleteConversation,
    ...overrides,
  };
  const view = render(<ConversationPanel {...props} />);
  const rerender = (next: Partial<ConversationPanelProps>) =>
    view.rerender(<ConversationPanel {...props} {...next} />);
  return { controller, preferences, deleteConversation, props, view, rerender };
}

let bridge: ReturnType<typeof installFakeBridge> | undefined;
afterEach(() => {
  bridge?.uninstall();
  bridge = undefined;
});

describe("connection states", () => {
  test("connects when created authenticated, and when authentication arrives", () => {
    const first = mount();
    expect(first.controller.connect).toHaveBeenCalledTimes(1);
    first.view.unmount();

    const later = mount({ authenticated: false });
    expect(later.controller.connect).not.toHaveBeenCalled();
    later.rerender({ authenticated: true });
    expect(later.controller.connect).toHaveBeenCalledTimes(1);
    expect(later.controller.setInputs).toHaveBeenLastCalledWith(
      expect.objectContaining({ authenticated: true, recoveryNamespace: "ns", authGeneration: 1 }),
    );
  });

  test("shows Connecting… and the unreachable state, whose retry connects", async () => {
    const user = userEvent.setup();
    const { controller } = mount();
    controller.set({ connectionStatus: "connecting" });
    expect(screen.getByText("Connecting…")).toBeTruthy();
    controller.set({ connectionStatus: "error", connectionError: offlinePresentation() });
    await user.click(screen.getByRole("button", { name: "Retry" }));
    expect(controller.connect).toHaveBeenCalledTimes(2);
  });

  test("turn callbacks reach the latest props", () => {
    let options: Parameters<NonNullable<ConversationPanelProps["createController"]>>[1] | undefined;
    const controller = new FakeController();
    const onTurnComplete = vi.fn();
    const { rerender } = mount({
      createController: (_id, o) => {
        options = o;
        return controller as unknown as ChatController;
      },
    });
    rerender({ onTurnComplete });
    options?.onTurnComplete?.("t-9");
    expect(onTurnComplete).toHaveBeenCalledWith("t-9");
  });

  test("ending the pane discards its controller", () => {
    const { controller, view } = mount();
    view.unmount();
    expect(controller.dispose).toHaveBeenCalled();
  });
});

describe("header", () => {
  test.each([
    [0, "$0.00"],
    [0.0042, "$0.0042"],
    [1.5, "$1.50"],
  ])("cost %s shows %s", (costUsd, text) => {
    const { controller } = mount();
    controller.set({
      sessionTitle: "Trip plan",
      sessionUsage: {
        threadId: "t",
        costUsd,
        calls: 2,
        inputTokens: 1000,
        outputTokens: 200,
        cacheReadTokens: 0,
        cacheWriteTokens: 0,
      },
    });
    expect(screen.getByRole("heading", { name: "Trip plan" })).toBeTruthy();
    const chip = document.querySelector(".cost-chip") as HTMLElement;
    expect(chip.textContent).toBe(`Cost${text}`);
    expect(chip.title).toBe("2 model calls · 1.2K tokens, including memory consults");
  });

  test("the conversation menu shows only with a delete handler and calls it", async () => {
    const user = userEvent.setup();
    const first = mount();
    expect(screen.queryByRole("button", { name: "Conversation actions" })).toBeNull();
    first.view.unmount();
    const onDelete = vi.fn();
    mount({ onDelete, initialThreadId: "t-1", conversationId: "t-1" });
    await user.click(screen.getByRole("button", { name: "Conversation actions" }));
    await user.click(await screen.findByRole("menuitem", { name: /Delete conversation/ }));
    expect(onDelete).toHaveBeenCalledTimes(1);
  });
});

describe("history", () => {
  test("a failed load offers Retry, New chat and the request id", async () => {
    const user = userEvent.setup();
    const { controller, props } = mount({ initialThreadId: "t-1", conversationId: "t-1" });
    controller.set({
      historyStatus: "error",
      historyError: classifyFailure(
        new ApiClientError("gone", { status: 500, requestId: "req-42" }),
        {
          scope: "chat",
          operation: "load-history",
          acceptance: "not-accepted",
        },
      ),
    });
    const block = screen.getByRole("alert");
    expect(within(block).getByText("Couldn’t load this conversation")).toBeTruthy();
    expect(within(block).getByText("Request ID: req-42")).toBeTruthy();
    expect(screen.queryByRole("textbox", { name: "Message" })).toBeNull();
    await user.click(within(block).getByRole("button", { name: "Retry" }));
    expect(controller.connect).toHaveBeenCalledTimes(2);
    await user.click(within(block).getByRole("button", { name: "New chat" }));
    expect(props.onStartFresh).toHaveBeenCalled();
  });

  test("while loading the composer waits", () => {
    const { controller } = mount({ initialThreadId: "t-1", conversationId: "t-1" });
    controller.set({ historyStatus: "loading" });
    expect(screen.getByText("Loading conversation…")).toBeTruthy();
    expect(screen.queryByRole("textbox", { name: "Message" })).toBeNull();
    controller.set({ historyStatus: "idle" });
    expect(screen.getByRole("textbox", { name: "Message" })).toBeTruthy();
  });
});

describe("incognito", () => {
  test("a new conversation with the preference on is incognito and sends anonymous turns", async () => {
    const user = userEvent.setup();
    const { controller } = mount({}, { anonymousMode: true });
    expect(await screen.findByText(INCOGNITO_BANNER)).toBeTruthy();
    expect(document.querySelector(".chat-root")?.className).toBe("chat-root anonymous");
    await user.type(screen.getByRole("textbox", { name: "Message" }), "secret{Enter}");
    expect(controller.sendMessage).toHaveBeenCalledWith("secret", { anonymous: true });
  });

  test("a saved conversation with the preference on says incognito does not apply", async () => {
    const user = userEvent.setup();
    const { controller } = mount(
      { initialThreadId: "t-1", conversationId: "t-1" },
      { anonymousMode: true },
    );
    expect(await screen.findByText(INCOGNITO_NOT_APPLIED)).toBeTruthy();
    expect(screen.queryByText(INCOGNITO_BANNER)).toBeNull();
    expect(document.querySelector(".chat-root")?.className).toBe("chat-root");
    await user.type(screen.getByRole("textbox", { name: "Message" }), "hello{Enter}");
    expect(controller.sendMessage).toHaveBeenCalledWith("hello", { anonymous: false });
  });

  test.each<[string, "settled" | "refused", string]>([
    ["a sent message leaves the composer empty", "settled", ""],
    ["a refused message goes back into the composer", "refused", "hello"],
  ])("%s", async (_name, outcome, left) => {
    const user = userEvent.setup();
    const { controller } = mount();
    controller.sendMessage.mockImplementation((async () => outcome) as never);
    const field = screen.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement;
    await user.type(field, "hello{Enter}");
    await act(async () => {});
    expect(field.value).toBe(left);
  });

  test("preferences load only once connected", async () => {
    const controller = new FakeController();
    controller.state = { ...controller.state, connectionStatus: "connecting" };
    const { preferences } = mount({
      authenticated: false,
      createController: () => controller as unknown as ChatController,
    });
    expect(preferences.operations.load).not.toHaveBeenCalled();
    controller.set({ connectionStatus: "connected" });
    await vi.waitFor(() => expect(preferences.operations.load).toHaveBeenCalledTimes(1));
  });

  test("turning incognito off writes the preference and ends the anonymous session", async () => {
    const user = userEvent.setup();
    const { controller, preferences } = mount({}, { anonymousMode: true });
    await screen.findByText(INCOGNITO_BANNER);
    await user.click(screen.getByRole("button", { name: /Anonymous mode on/ }));
    expect(preferences.operations.update).toHaveBeenCalledWith({ anonymousMode: false });
    expect(controller.endAnonymousSession).toHaveBeenCalledTimes(1);
    await vi.waitFor(() => expect(screen.queryByText(INCOGNITO_BANNER)).toBeNull());
  });

  test("a failed write shows at once and is rolled back", async () => {
    const user = userEvent.setup();
    const controller = new FakeController();
    let fail!: (reason: unknown) => void;
    const preferences = preferencesWith(
      {},
      () =>
        new Promise<Preferences>((_resolve, reject) => {
          fail = reject;
        }),
    );
    mount({
      createController: () => controller as unknown as ChatController,
      createPreferences: () => preferences.store,
    });
    await vi.waitFor(() => expect(preferences.operations.load).toHaveBeenCalled());
    await user.click(screen.getByRole("button", { name: "Turn on anonymous mode" }));
    expect(screen.getByText(INCOGNITO_BANNER)).toBeTruthy();
    await act(async () => fail(new Error("Failed to update preferences: 500")));
    expect(screen.queryByText(INCOGNITO_BANNER)).toBeNull();
  });

  test.each([
    ["the pane ends", (ctx: ReturnType<typeof mount>) => ctx.view.unmount()],
    ["the page unloads", () => window.dispatchEvent(new Event("pagehide"))],
  ])("deletes the anonymous thread once when %s", (_name, end) => {
    const ctx = mount({}, { anonymousMode: true });
    ctx.controller.anonymousThread = "t-anon";
    act(() => end(ctx));
    window.dispatchEvent(new Event("pagehide"));
    ctx.view.unmount();
    expect(ctx.deleteConversation).toHaveBeenCalledTimes(1);
    expect(ctx.deleteConversation).toHaveBeenCalledWith("t-anon", { keepalive: true });
  });

  test("the window's close request deletes the thread without holding the close back", async () => {
    let onClose: (() => void) | undefined;
    bridge = installFakeBridge();
    bridge.bridge.window = {
      onCloseRequested: async (handler) => {
        onClose = handler;
        return () => {
          onClose = undefined;
        };
      },
      startDragging: async () => {},
      toggleMaximize: async () => {},
    };
    const ctx = mount({}, { anonymousMode: true });
    await vi.waitFor(() => expect(onClose).toBeDefined());
    expect(onClose?.()).toBeUndefined();
    expect(ctx.deleteConversation).not.toHaveBeenCalled();
    ctx.controller.anonymousThread = "t-anon";
    onClose?.();
    expect(ctx.deleteConversation).toHaveBeenCalledWith("t-anon", { keepalive: true });
    ctx.view.unmount();
    expect(onClose).toBeUndefined();
  });

  test.each<[string, Promise<Preferences> | "fails", boolean]>([
    ["the preference loads on", Promise.resolve({ anonymousMode: true }), true],
    ["the preference loads off", Promise.resolve({}), false],
    ["the preference cannot be loaded", "fails", false],
  ])("a message sent early waits until %s", async (name, outcome, anonymous) => {
    const user = userEvent.setup();
    let settle!: () => void;
    const gate = new Promise<void>((resolve) => {
      settle = resolve;
    });
    const store = new PreferencesStore({
      load: async () => {
        await gate;
        if (outcome === "fails") throw new Error("Failed to fetch preferences: 503");
        return outcome;
      },
      update: async (changes) => changes,
    });
    // A pane of its own, so no draft of another test is in its composer.
    const { controller } = mount({
      conversationId: `conv-early-${name}`,
      createPreferences: () => store,
    });
    await user.type(screen.getByRole("textbox", { name: "Message" }), "first words{Enter}");
    await act(async () => {});
    expect(controller.sendMessage).not.toHaveBeenCalled();
    await act(async () => settle());
    await vi.waitFor(() => expect(controller.sendMessage).toHaveBeenCalledTimes(1));
    expect(controller.sendMessage).toHaveBeenCalledWith("first words", { anonymous });
  });

  test("nothing is deleted without an anonymous thread", () => {
    const ctx = mount();
    ctx.view.unmount();
    window.dispatchEvent(new Event("pagehide"));
    expect(ctx.deleteConversation).not.toHaveBeenCalled();
  });
});
