import { afterEach, describe, expect, it, vi } from "vitest";
import { type FakeBridge, installFakeBridge } from "../testing/fakeBridge";
import type { ShellUpdate, UpdateEvent } from "./bridge";
import {
  autoUpdate,
  checkForUpdate,
  downloadPercent,
  listenMenuEvents,
  MENU_CHECK_FOR_UPDATES,
  MENU_OPEN_SETTINGS,
  readAppVersion,
  readUpdatePreference,
  UPDATE_PREFERENCE_KEY,
} from "./updater";

const cleanups: (() => void)[] = [];
afterEach(() => {
  while (cleanups.length) cleanups.pop()!();
  vi.restoreAllMocks();
});

function fakeStorage(value: string | null | "throws") {
  const storage = {
    getItem: (key: string) => {
      if (value === "throws") throw new Error("blocked");
      return key === UPDATE_PREFERENCE_KEY ? value : null;
    },
  };
  vi.stubGlobal("localStorage", storage);
  cleanups.push(() => vi.unstubAllGlobals());
}

interface ShellSetup {
  version?: string | Error;
  update?: Partial<ShellUpdate> | null | string;
  events?: UpdateEvent[];
  installFails?: string;
}

/** A fake shell with an updater whose download reports `events`. */
function shellWithUpdater(setup: ShellSetup): FakeBridge & { relaunches: number } {
  const shell = installFakeBridge() as FakeBridge & { relaunches: number };
  cleanups.push(() => shell.uninstall());
  shell.relaunches = 0;
  shell.bridge.app = {
    getVersion: async () => {
      if (setup.version instanceof Error) throw setup.version;
      return setup.version ?? "0.3.9";
    },
    getName: async () => "Lumenary",
  };
  shell.bridge.process = {
    relaunch: async () => {
      shell.relaunches += 1;
    },
    exit: async () => {},
  };
  shell.bridge.updater = {
    check: async () => {
      if (typeof setup.update === "string") throw setup.update;
      if (!setup.update) return null;
      return {
        version: "0.4.0",
        currentVersion: "0.3.9",
        async downloadAndInstall(onEvent) {
          for (const event of setup.events ?? []) onEvent(event);
          if (setup.installFails !== undefined) throw setup.installFails;
        },
        ...setup.update,
      };
    },
  };
  return shell;
}

describe("readUpdatePreference", () => {
  it.each([
    ["manual", "manual"],
    ["Manual", "auto"], // only the exact value counts
    ["auto", "auto"],
    [null, "auto"],
    ["throws", "auto"],
  ] as const)("stored %s reads as %s", (stored, expected) => {
    fakeStorage(stored);
    expect(readUpdatePreference()).toBe(expected);
  });
});

describe("readAppVersion", () => {
  it("is web outside the shell", async () => {
    expect(await readAppVersion()).toBe("web");
  });

  it("asks the shell once per page and shares the answer", async () => {
    const shell = shellWithUpdater({ version: "0.3.9" });
    const getVersion = vi.spyOn(shell.bridge.app!, "getVersion");
    expect(await Promise.all([readAppVersion(), readAppVersion()])).toEqual(["0.3.9", "0.3.9"]);
    expect(await readAppVersion()).toBe("0.3.9");
    expect(getVersion).toHaveBeenCalledTimes(1);
  });

  it("is unknown when the shell cannot say, and logs why", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    shellWithUpdater({ version: new Error("bridge gone") });
    expect(await readAppVersion()).toBe("unknown");
    expect(warn).toHaveBeenCalledWith("[updater] could not read app version:", "bridge gone");
  });
});

describe("checkForUpdate", () => {
  it("outside the shell a check ends current with version web", async () => {
    expect(await checkForUpdate()).toEqual({ status: "current", currentVersion: "web" });
  });

  it.each([
    ["no update", { update: null }, { status: "current", currentVersion: "0.3.9" }],
    [
      "an update",
      { update: { currentVersion: "0.3.8" } },
      { status: "available", currentVersion: "0.3.8" },
    ],
    [
      "an update without a current version",
      { update: { currentVersion: "" } },
      { status: "available", currentVersion: "0.3.9" },
    ],
    [
      "a failure with a message",
      { update: "signature check failed" },
      { status: "error", currentVersion: "0.3.9", message: "signature check failed" },
    ],
    [
      "a failure without one",
      { update: "" },
      { status: "error", currentVersion: "0.3.9", message: "The update service did not respond." },
    ],
  ] as const)("%s", async (_name, setup, expected) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    shellWithUpdater(setup as ShellSetup);
    const result = await checkForUpdate("0.3.9");
    expect(result).toMatchObject(expected);
    if (result.status === "available") expect(result.update.version).toBe("0.4.0");
  });
});

describe("downloadAndInstall", () => {
  const progressOf = async (events: UpdateEvent[]) => {
    const shell = shellWithUpdater({ update: {}, events });
    const result = await checkForUpdate("0.3.9");
    if (result.status !== "available") throw new Error("no offer");
    const reported: number[] = [];
    await result.update.downloadAndInstall((percent) => reported.push(percent));
    return { reported, relaunches: shell.relaunches };
  };

  it.each([
    [
      "whole percentages, halves upwards",
      [
        { event: "Started", contentLength: 200 },
        { event: "Progress", chunkLength: 1 }, // 0.5 → 1
        { event: "Progress", chunkLength: 100 }, // 50.5 → 51
        { event: "Progress", chunkLength: 99 },
        { event: "Finished" },
      ],
      [1, 51, 100, 100],
    ],
    [
      "no content length: nothing until Finished",
      [
        { event: "Started" },
        { event: "Progress", chunkLength: 500 },
        { event: "Progress", chunkLength: 500 },
        { event: "Finished" },
      ],
      [100],
    ],
    [
      "never above 100 when more arrives than announced",
      [
        { event: "Started", contentLength: 10 },
        { event: "Progress", chunkLength: 8 },
        { event: "Progress", chunkLength: 8 },
        { event: "Finished" },
      ],
      [80, 100, 100],
    ],
  ] as const)("%s", async (_name, events, expected) => {
    const { reported, relaunches } = await progressOf(events as unknown as UpdateEvent[]);
    expect(reported).toEqual(expected);
    expect(relaunches).toBe(1);
  });

  it("does not relaunch after a failed install", async () => {
    const shell = shellWithUpdater({ update: {}, installFails: "verification failed" });
    const result = await checkForUpdate("0.3.9");
    if (result.status !== "available") throw new Error("no offer");
    await expect(result.update.downloadAndInstall()).rejects.toBe("verification failed");
    expect(shell.relaunches).toBe(0);
  });

  it.each([
    [0, 1, 0],
    [1, 200, 1],
    [99, 200, 50],
    [1, 3, 33],
    [2, 3, 67],
    [11, 10, 100],
  ])("%i of %i is %i%%", (received, total, percent) => {
    expect(downloadPercent(received, total)).toBe(percent);
  });
});

describe("autoUpdate", () => {
  it.each([
    ["auto installs and relaunches", "auto", undefined, 1, false],
    ["Manual counts as auto", "Manual", undefined, 1, false],
    ["manual offers at once", "manual", undefined, 0, true],
    ["a failed auto install offers instead", null, "no space left", 0, true],
  ] as const)("%s", async (_name, stored, installFails, relaunches, offered) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    fakeStorage(stored);
    const shell = shellWithUpdater({ update: {}, ...(installFails ? { installFails } : {}) });
    const offers: string[] = [];
    await autoUpdate((offer) => offers.push(offer.version));
    expect(shell.relaunches).toBe(relaunches);
    expect(offers).toEqual(offered ? ["0.4.0"] : []);
  });

  it("does nothing when the check finds nothing or fails", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    for (const update of [null, "offline"]) {
      const shell = shellWithUpdater({ update });
      const offer = vi.fn();
      await autoUpdate(offer);
      expect(offer).not.toHaveBeenCalled();
      expect(shell.relaunches).toBe(0);
      shell.uninstall();
    }
  });
});

describe("listenMenuEvents", () => {
  it("subscribes both events in the shell and the unsubscribe removes both", async () => {
    const shell = installFakeBridge();
    cleanups.push(() => shell.uninstall());
    const heard: string[] = [];
    const stop = listenMenuEvents(
      () => heard.push("settings"),
      () => heard.push("updates"),
    );
    await new Promise((resolve) => setTimeout(resolve, 0)); // the subscriptions settle
    shell.emit(MENU_OPEN_SETTINGS);
    shell.emit(MENU_CHECK_FOR_UPDATES);
    expect(heard).toEqual(["settings", "updates"]);
    stop();
    heard.length = 0;
    shell.emit(MENU_OPEN_SETTINGS);
    shell.emit(MENU_CHECK_FOR_UPDATES);
    expect(heard).toEqual([]);
  });

  it("subscribes nothing outside the shell", () => {
    const stop = listenMenuEvents(vi.fn(), vi.fn());
    expect(() => stop()).not.toThrow();
  });
});
