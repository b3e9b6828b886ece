import { afterEach, describe, expect, test, vi } from "vitest";
import type { UpdateEvent } from "../../core/bridge";
import { installFakeBridge } from "../../testing/fakeBridge";
import { deferred } from "../../testing/fakeFetch";
import type { UpdateDialogState } from "../update";
import { type AppServices, AppShell } from "./appShell";

const cleanups: (() => void)[] = [];
afterEach(() => {
  while (cleanups.length) cleanups.pop()!();
  vi.restoreAllMocks();
});

/** A shell whose update check offers 0.4.0 and whose install reports `events`. */
function shellOffering(events: UpdateEvent[], installFails?: unknown) {
  const shell = installFakeBridge();
  cleanups.push(() => shell.uninstall());
  const relaunch = vi.fn(async () => {});
  shell.bridge.app = { getVersion: async () => "0.3.9", getName: async () => "Lumenary" };
  shell.bridge.process = { relaunch, exit: async () => {} };
  shell.bridge.updater = {
    check: async () => ({
      version: "0.4.0",
      currentVersion: "0.3.9",
      async downloadAndInstall(onEvent) {
        for (const event of events) onEvent(event);
        if (installFails !== undefined) throw installFails;
      },
    }),
  };
  return { relaunch };
}

function watch(app: AppShell) {
  const seen: (UpdateDialogState | undefined)[] = [];
  app.subscribe(() => {
    const state = app.getSnapshot().updateDialogState;
    if (seen.at(-1) !== state) seen.push(state);
  });
  return seen;
}

const appShell = () => new AppShell({} as AppServices, 1024);

describe("manual update check", () => {
  test("outside the shell it ends current with version web", async () => {
    const app = appShell();
    const seen = watch(app);
    await app.checkForUpdatesManually();
    expect(seen).toEqual([
      { status: "checking", currentVersion: "…" },
      { status: "checking", currentVersion: "web" },
      { status: "current", currentVersion: "web" },
    ]);
  });

  test("install reports progress and relaunches", async () => {
    const { relaunch } = shellOffering([
      { event: "Started", contentLength: 4 },
      { event: "Progress", chunkLength: 1 },
      { event: "Progress", chunkLength: 3 },
      { event: "Finished" },
    ]);
    const app = appShell();
    await app.checkForUpdatesManually();
    expect(app.getSnapshot().updateDialogState?.status).toBe("available");
    const seen = watch(app);
    await app.installFromUpdateDialog();
    expect(seen.map((s) => (s?.status === "installing" ? s.progress : s?.status))).toEqual([
      undefined,
      25,
      100,
      100,
    ]);
    expect(relaunch).toHaveBeenCalledTimes(1);
  });

  test.each([
    ["with its message", "verification failed", "verification failed"],
    ["without one", undefined, "The update could not be installed."],
  ])("a failed install shows the error %s", async (_name, failure, message) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { relaunch } = shellOffering([{ event: "Started" }], failure ?? new Error(""));
    const app = appShell();
    await app.checkForUpdatesManually();
    await app.installFromUpdateDialog();
    expect(app.getSnapshot().updateDialogState).toEqual({
      status: "error",
      currentVersion: "0.3.9",
      message,
    });
    expect(relaunch).not.toHaveBeenCalled();
  });

  test("closing during a check drops its late answer", async () => {
    const shell = installFakeBridge();
    cleanups.push(() => shell.uninstall());
    const answer = deferred<null>();
    shell.bridge.app = { getVersion: async () => "0.3.9", getName: async () => "Lumenary" };
    shell.bridge.updater = { check: () => answer.promise };
    const app = appShell();
    const checking = app.checkForUpdatesManually();
    await vi.waitFor(() =>
      expect(app.getSnapshot().updateDialogState).toEqual({
        status: "checking",
        currentVersion: "0.3.9",
      }),
    );
    app.closeUpdateDialog();
    answer.resolve(null);
    await checking;
    expect(app.getSnapshot().updateDialogState).toBeUndefined();
  });
});

describe("update banner", () => {
  test("a failed install leaves the banner with its buttons enabled again", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const app = appShell();
    const offer = { version: "0.4.0", currentVersion: "0.3.9", downloadAndInstall: vi.fn() };
    const install = deferred<void>();
    offer.downloadAndInstall.mockReturnValue(install.promise);
    app.offerUpdate(offer);
    const installing = app.installOfferedUpdate();
    expect(app.getSnapshot().bannerInstalling).toBe(true);
    install.reject(new Error("offline"));
    await installing;
    expect(app.getSnapshot()).toMatchObject({ updateOffer: offer, bannerInstalling: false });
    app.dismissUpdateOffer();
    expect(app.getSnapshot().updateOffer).toBeUndefined();
  });
});
