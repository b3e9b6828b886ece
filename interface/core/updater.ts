// The interface side of self-update: the update preference, the running
// version, the update check, installing an offered update with whole
// percentages and relaunching, the automatic check at start, and the two
// menu events. Outside the desktop shell nothing is found, installed or heard.
import { listenShellEvent, type ShellUpdate, shellBridge, type UpdateEvent } from "./bridge";

export const UPDATE_PREFERENCE_KEY = "lumenary.updatePreference";
export const MENU_OPEN_SETTINGS = "app-menu:open-settings";
export const MENU_CHECK_FOR_UPDATES = "app-menu:check-for-updates";

export type UpdatePreference = "auto" | "manual";

/** An available update as the rest of the interface sees it. */
export interface UpdateOffer {
  version: string;
  currentVersion: string;
  /** Downloads and installs, reporting whole percentages, then relaunches. */
  downloadAndInstall(onProgress?: (percent: number) => void): Promise<void>;
}

export type UpdateCheckResult =
  | { status: "current"; currentVersion: string }
  | { status: "available"; currentVersion: string; update: UpdateOffer }
  | { status: "error"; currentVersion: string; message: string };

/** "manual" only for exactly that stored value; anything else is "auto". */
export function readUpdatePreference(): UpdatePreference {
  try {
    return globalThis.localStorage?.getItem(UPDATE_PREFERENCE_KEY) === "manual" ? "manual" : "auto";
  } catch {
    return "auto";
  }
}

let versionRequest: { bridge: object; version: Promise<string> } | undefined;

/** The running version: asked of the shell once per page; "web" outside it. */
export function readAppVersion(): Promise<string> {
  const bridge = shellBridge();
  if (!bridge) return Promise.resolve("web");
  if (versionRequest?.bridge !== bridge) {
    const asked = (async () => {
      try {
        if (!bridge.app) throw new Error("the shell reports no version");
        return await bridge.app.getVersion();
      } catch (failure) {
        console.warn("[updater] could not read app version:", failureMessage(failure));
        return "unknown";
      }
    })();
    versionRequest = { bridge, version: asked };
  }
  return versionRequest.version;
}

function failureMessage(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  return "";
}

/** Whole percent, halves upwards, never above 100 (integer arithmetic: 0.5 never becomes 0.4999…). */
export function downloadPercent(received: number, total: number): number {
  return Math.min(100, Math.floor((200 * received + total) / (2 * total)));
}

function offerOf(update: ShellUpdate, currentVersion: string): UpdateOffer {
  return {
    version: update.version,
    currentVersion,
    async downloadAndInstall(onProgress) {
      let total = 0;
      let received = 0;
      await update.downloadAndInstall((event: UpdateEvent) => {
        if (event.event === "Started") {
          total = event.contentLength ?? 0;
        } else if (event.event === "Progress") {
          received += event.chunkLength ?? 0;
          if (total > 0) onProgress?.(downloadPercent(received, total));
        } else if (event.event === "Finished") {
          onProgress?.(100);
        }
      });
      const relaunch = shellBridge()?.process?.relaunch;
      if (!relaunch) throw new Error("The application could not be relaunched.");
      await relaunch();
    },
  };
}

export async function checkForUpdate(version?: string): Promise<UpdateCheckResult> {
  const currentVersion = version ?? (await readAppVersion());
  const bridge = shellBridge();
  if (!bridge) return { status: "current", currentVersion };
  try {
    if (!bridge.updater) throw new Error("");
    const update = await bridge.updater.check();
    if (!update) return { status: "current", currentVersion };
    const running = update.currentVersion || currentVersion;
    return { status: "available", currentVersion: running, update: offerOf(update, running) };
  } catch (failure) {
    const message = failureMessage(failure) || "The update service did not respond.";
    console.warn("[updater] check failed:", message);
    return { status: "error", currentVersion, message };
  }
}

/** The check at start: installs at once when the preference is "auto", else offers. */
export async function autoUpdate(onOffer: (offer: UpdateOffer) => void): Promise<void> {
  if (!shellBridge()) return;
  const result = await checkForUpdate();
  if (result.status !== "available") return;
  if (readUpdatePreference() === "manual") {
    onOffer(result.update);
    return;
  }
  try {
    await result.update.downloadAndInstall();
  } catch (failure) {
    console.warn("[updater] auto-install failed, notifying instead:", failureMessage(failure));
    onOffer(result.update);
  }
}

/** Subscribes both menu events (shell only); the result removes both. */
export function listenMenuEvents(
  onOpenSettings: () => void,
  onCheckForUpdates: () => void,
): () => void {
  let ended = false;
  const stops: (() => void)[] = [];
  const subscribe = (event: string, handler: () => void) => {
    listenShellEvent(event, handler).then(
      (stop) => {
        if (ended) stop();
        else stops.push(stop);
      },
      () => {},
    );
  };
  if (shellBridge()) {
    subscribe(MENU_OPEN_SETTINGS, onOpenSettings);
    subscribe(MENU_CHECK_FOR_UPDATES, onCheckForUpdates);
  }
  return () => {
    ended = true;
    for (const stop of stops.splice(0)) stop();
  };
}
