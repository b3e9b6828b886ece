// @vitest-environment jsdom
import { act, cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { RecoveryRecord } from "../../chat/recoveryStore";
import { PreferencesStore } from "../../core/account";
import { ApiClientError, type AuthGeneration } from "../../core/apiClient";
import type { ConversationSummary } from "../../core/serviceInterface";
import { installFakeBridge } from "../../testing/fakeBridge";
import { controlledBody, deferred } from "../../testing/fakeFetch";
import { FakeController } from "../../testing/fakePaneController";
import { installStorage, type MemoryStorage } from "../../testing/fakeStorage";
import { NotificationCenter } from "../notifications";
import type { SettingsOperations } from "../settings";
import { ConfirmDialog } from "../widgets";
import {
  AppScreen,
  type AppScreenProps,
  MENU_CHECK_FOR_UPDATES,
  MENU_OPEN_SETTINGS,
} from "./AppScreen";
import type { AppServices } from "./appShell";
import { ZOOM_STORAGE_KEY } from "./zoom";

const AUTH: AuthGeneration = {
  generation: 1,
  source: "workos",
  principalId: "user-1",
  apiOrigin: "http://127.0.0.1:3847",
  sessionIdentity: "credential:abc",
  recoveryIdentity: "{}",
};

function fakeServices(overrides: Partial<AppServices> = {}) {
  let unauthorized: (() => void) | undefined;
  const services = {
    selectAuthentication: vi.fn(async (): Promise<AuthGeneration | undefined> => AUTH),
    probeHealth: vi.fn(async () => true),
    deriveRecoveryNamespace: vi.fn(async () => "ns-1"),
    latestDurableRecovery: vi.fn((): RecoveryRecord | undefined => undefined),
    listRuns: vi.fn(async () => []),
    reconcileRecoveryRecords: vi.fn(() => []),
    signOut: vi.fn(async () => {}),
    listConversations: vi.fn(async (): Promise<ConversationSummary[]> => []),
    deleteConversation: vi.fn(async () => true),
    setUnauthorizedHandler: vi.fn((handler: (() => void) | undefined) => {
      unauthorized = handler;
    }),
    ...overrides,
  };
  return { services, loseAuthentication: () => act(() => unauthorized?.()) };
}

const startSignIn = vi.fn(async () => ({ accessToken: "a", refreshToken: null, obtainedAt: "" }));

// The settings dialog's operations with empty answers; `isDesktopShell` follows the bridge.
const emptySettings: SettingsOperations = {
  loadDevices: async () => ({ devices: [], thisInstallId: "" }),
  renameDevice: async () => [],
  setPrimaryDevice: async () => [],
  loadModelKeys: async () => ({ keys: [], activeSource: "local" }),
  saveModelKey: async () => {},
  deleteModelKey: async () => {},
  setActiveModelSource: async (source) => source,
  listApiTokens: async () => [],
  createApiToken: async () => ({ token: "t" }),
  revokeApiToken: async () => {},
  loadUsage: async () => Promise.reject(new Error("no usage")),
  deleteAccount: async () => true,
  signOut: async () => {},
  readIngestDaemonStatus: async () => "not-installed",
  provisionIngestDaemon: async () => "running",
  uninstallIngestDaemon: async () => {},
  isDesktopShell: () => "__LUMENARY__" in window,
  openExternalUrl: async () => {},
  copyText: async () => {},
  reload: () => {},
};

function mount(services: AppServices, extra: Partial<AppScreenProps> = {}) {
  const panes: { id: string; threadId: string | undefined; controller: FakeController }[] = [];
  const view = render(
    <ConfirmDialog>
      <AppScreen
        services={services}
        startSignIn={startSignIn}
        settingsOperations={emptySettings}
        pane={{
          createController: (id, options) => {
            const controller = new FakeController();
            panes.push({ id, threadId: options.initialThreadId, controller });
            return controller.asController();
          },
          createPreferences: () =>
            new PreferencesStore({ load: async () => ({}), update: async (c) => c }),
          deleteConversation: vi.fn(async () => true),
        }}
        {...extra}
      />
    </ConfirmDialog>,
  );
  const livePane = () => panes.filter((p) => !p.controller.dispose.mock.calls.length).at(-1);
  return { view, panes, livePane };
}

let storage: MemoryStorage & { restore(): void };
beforeEach(() => {
  storage = installStorage("localStorage");
  document.documentElement.style.removeProperty("zoom");
});
afterEach(() => storage.restore());

describe("screen choice", () => {
  test("shows the opening state while starting, then the chat layout", async () => {
    const selection = deferred<AuthGeneration | undefined>();
    const { services } = fakeServices({ selectAuthentication: vi.fn(() => selection.promise) });
    const { livePane } = mount(services);
    const status = screen.getByRole("status");
    expect(status.className).toBe("error-state");
    expect(status.getAttribute("aria-live")).toBe("polite");
    expect(within(status).getByRole("heading", { name: "Opening Lumenary…" })).toBeTruthy();
    expect(within(status).getByText("Restoring your session.")).toBeTruthy();
    await act(async () => selection.resolve(AUTH));
    expect(document.querySelector(".app-layout .sidebar")).toBeTruthy();
    expect(document.querySelector(".app-layout .app-main .chat-root")).toBeTruthy();
    expect(livePane()?.controller.connect).toHaveBeenCalled();
  });

  test("no session shows the sign-in screen", async () => {
    const { services } = fakeServices({ selectAuthentication: vi.fn(async () => undefined) });
    mount(services);
    expect(await screen.findByRole("button", { name: "Sign in" })).toBeTruthy();
  });

  test("an unhealthy API shows the start-up error whose retry starts again", async () => {
    const user = userEvent.setup();
    const { services } = fakeServices({
      probeHealth: vi.fn().mockResolvedValueOnce(false).mockResolvedValue(true),
    });
    mount(services);
    const card = await screen.findByRole("alert");
    await user.click(within(card).getByRole("button", { name: "Retry" }));
    await vi.waitFor(() => expect(document.querySelector(".app-layout")).toBeTruthy());
    expect(services.selectAuthentication).toHaveBeenCalledTimes(2);
  });

  test("an unauthorized selection signs out and shows the sign-in screen", async () => {
    const { services } = fakeServices({
      selectAuthentication: vi.fn(async () => {
        throw new ApiClientError("Unauthorized", { status: 401 });
      }),
    });
    mount(services);
    expect(await screen.findByRole("button", { name: "Sign up" })).toBeTruthy();
    expect(services.signOut).toHaveBeenCalled();
  });

  test("a failed runs list still opens the latest record's conversation, with the notice", async () => {
    const { services } = fakeServices({
      latestDurableRecovery: vi.fn(
        () => ({ threadId: "t-live", runId: "r-1" }) as unknown as RecoveryRecord,
      ),
      listRuns: vi.fn(async () => {
        throw new ApiClientError("RUNS_LIST_FAILED", { status: 500 });
      }),
    });
    const { livePane } = mount(services);
    expect(await screen.findByText("Run status unavailable · showing cached Recents")).toBeTruthy();
    expect(livePane()).toMatchObject({ id: "t-live", threadId: "t-live" });
  });
});

describe("authentication lost", () => {
  test("returns to sign-in; signing in again starts a new chat with a fresh sidebar", async () => {
    const { services, loseAuthentication } = fakeServices({
      listConversations: vi.fn(async () => [
        { threadId: "t-1", title: "Saved", updatedAt: new Date().toISOString() },
      ]),
    });
    const user = userEvent.setup();
    const { livePane } = mount(services);
    await user.click(await screen.findByRole("button", { name: "Saved" }));
    expect(livePane()?.threadId).toBe("t-1");
    loseAuthentication();
    expect(await screen.findByRole("button", { name: "Sign in" })).toBeTruthy();
    expect(services.signOut).toHaveBeenCalledTimes(1);
    // A desktop sign-in hands over to the start sequence again.
    vi.mocked(services.listConversations).mockClear();
    await act(async () => {
      await user.click(screen.getByRole("button", { name: "Sign in" }));
    });
    await vi.waitFor(() => expect(document.querySelector(".app-layout")).toBeTruthy());
    expect(livePane()?.threadId).toBeUndefined();
    expect(services.listConversations).toHaveBeenCalledTimes(1);
  });
});

describe("deleting the open conversation", () => {
  test("confirms, switches to a new chat, deletes and reloads Recents", async () => {
    const user = userEvent.setup();
    const { services } = fakeServices({
      listConversations: vi.fn(async () => [
        { threadId: "t-1", title: "Saved", updatedAt: new Date().toISOString() },
      ]),
    });
    const { livePane } = mount(services);
    await user.click(await screen.findByRole("button", { name: "Saved" }));
    await user.click(screen.getByRole("button", { name: "Conversation actions" }));
    await user.click(await screen.findByRole("menuitem", { name: /Delete conversation/ }));
    const dialog = await screen.findByRole("alertdialog");
    expect(within(dialog).getByText("Delete this conversation?")).toBeTruthy();
    await user.click(within(dialog).getByRole("button", { name: "Delete" }));
    await vi.waitFor(() => expect(services.deleteConversation).toHaveBeenCalledWith("t-1"));
    expect(livePane()?.threadId).toBeUndefined();
    expect(screen.queryByRole("button", { name: "Conversation actions" })).toBeNull();
    await vi.waitFor(() => expect(services.listConversations).toHaveBeenCalledTimes(2));
  });
});

describe("window", () => {
  test("zoom keys change and store the zoom; the stored zoom applies at start", async () => {
    storage.setItem(ZOOM_STORAGE_KEY, "1.2");
    const { services } = fakeServices();
    mount(services);
    await screen.findByRole("button", { name: "New chat" });
    expect(document.documentElement.style.getPropertyValue("zoom")).toBe("1.2");
    const press = (key: string) => {
      const event = new KeyboardEvent("keydown", { key, ctrlKey: true, cancelable: true });
      window.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(press("=")).toBe(true);
    expect(storage.getItem(ZOOM_STORAGE_KEY)).toBe("1.3");
    expect(press("0")).toBe(true);
    expect(storage.getItem(ZOOM_STORAGE_KEY)).toBeNull();
    expect(press("k")).toBe(false);
  });

  test("narrowing the window collapses the sidebar", async () => {
    const { services } = fakeServices();
    mount(services);
    await screen.findByText("Recents");
    act(() => {
      window.innerWidth = 500;
      window.dispatchEvent(new Event("resize"));
    });
    expect(document.querySelector(".sidebar")?.className).toBe("sidebar collapsed");
    act(() => {
      window.innerWidth = 1400;
      window.dispatchEvent(new Event("resize"));
    });
    expect(document.querySelector(".sidebar")?.className).toBe("sidebar collapsed");
    window.innerWidth = 1024;
  });

  test("Settings opens from the menu's event and from the sidebar; only ✕ closes it", async () => {
    const shell = installFakeBridge();
    try {
      const { services } = fakeServices();
      mount(services);
      await screen.findByText("Recents");
      await act(async () => shell.emit(MENU_OPEN_SETTINGS));
      const dialog = await screen.findByRole("dialog", { name: "Settings" });
      expect(await within(dialog).findByText("Always-on ingest")).toBeTruthy();
      await userEvent.click(within(dialog).getByRole("button", { name: "Close settings" }));
      expect(screen.queryByRole("dialog")).toBeNull();
    } finally {
      shell.uninstall();
    }
    const { services } = fakeServices();
    cleanup();
    mount(services);
    await userEvent.click(await screen.findByRole("button", { name: "Settings" }));
    const dialog = await screen.findByRole("dialog", { name: "Settings" });
    expect(within(dialog).getByText("Download the desktop app")).toBeTruthy();
  });

  test("menu events are heard inside the shell and dropped when the screen ends", async () => {
    const shell = installFakeBridge();
    const listen = shell.bridge.listen.bind(shell.bridge);
    const heard: string[] = [];
    const dropped: string[] = [];
    shell.bridge.listen = async (event, handler) => {
      heard.push(event);
      const stop = await listen(event, handler);
      return () => {
        dropped.push(event);
        stop();
      };
    };
    try {
      const { services } = fakeServices();
      const { view } = mount(services);
      await screen.findByText("Recents");
      await vi.waitFor(() =>
        expect(heard.sort()).toEqual([MENU_CHECK_FOR_UPDATES, MENU_OPEN_SETTINGS]),
      );
      expect(dropped).toEqual([]);
      view.unmount();
      await vi.waitFor(() => expect(dropped.sort()).toEqual(heard));
    } finally {
      shell.uninstall();
    }
  });
});

describe("notifications", () => {
  test("a report for the open conversation rebuilds its pane; a new sign-in forgets the toasts", async () => {
    const streams: ReturnType<typeof controlledBody>[] = [];
    const reports: string[] = [];
    const center = new NotificationCenter({
      openStream: async () => {
        const body = controlledBody();
        streams.push(body);
        return { body: body.stream, generation: 1 };
      },
      checkGeneration: () => {},
      list: async () => [],
      markRead: async () => {},
      claim: async () => true,
      report: async function* (_message, threadId) {
        reports.push(threadId);
        yield { type: "done" };
      },
      sleep: () => new Promise(() => {}),
    });
    const { services, loseAuthentication } = fakeServices({
      listConversations: vi.fn(async () => [
        { threadId: "t-1", title: "Saved", updatedAt: new Date().toISOString() },
      ]),
    });
    const user = userEvent.setup();
    const { livePane } = mount(services, { createNotificationCenter: () => center });
    await user.click(await screen.findByRole("button", { name: "Saved" }));
    await vi.waitFor(() => expect(streams).toHaveLength(1));
    const notification = { id: "n1", kind: "build_done", title: "Done", chatThreadId: "t-1" };
    const send = (index: number) =>
      act(async () => {
        streams[index]?.push(`data: ${JSON.stringify({ type: "notification", notification })}\n`);
        await new Promise((resolve) => setTimeout(resolve, 0));
      });
    await send(0);
    expect(screen.getByRole("status").textContent).toBe("Done");
    await vi.waitFor(() => expect(livePane()?.id).toMatch(/^t-1:\d+$/));
    expect(livePane()?.threadId).toBe("t-1");
    expect(reports).toEqual(["t-1"]);

    loseAuthentication();
    await user.click(await screen.findByRole("button", { name: "Sign in" }));
    vi.mocked(services.selectAuthentication).mockResolvedValue({ ...AUTH, generation: 2 });
    await vi.waitFor(() => expect(document.querySelector(".app-layout")).toBeTruthy());
    expect(document.querySelector(".toast")).toBeNull();
    await vi.waitFor(() => expect(streams).toHaveLength(2));
    await send(1);
    expect(screen.getByRole("status").textContent).toBe("Done");
  }, 20_000);
});

describe("connectors and feedback", () => {
  test("the sidebar's buttons open the connectors and the feedback dialogs", async () => {
    const user = userEvent.setup();
    const { services } = fakeServices();
    mount(services);
    await user.click(await screen.findByRole("button", { name: "Connectors" }));
    const connectors = await screen.findByRole("dialog", { name: "Connectors" });
    await user.click(within(connectors).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Send feedback" }));
    expect(await screen.findByRole("dialog", { name: "Send feedback" })).toBeTruthy();
  });
});
