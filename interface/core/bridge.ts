// The one place that knows whether the interface runs inside the desktop shell
// or as a plain web page. Inside the shell, requests leave through the shell's
// HTTP client service and commands go to the shell's dispatcher; in a browser,
// the browser's fetch and window.open stand in, and shell commands are absent.
//
// The shell injects `window.__LUMENARY__` before any page script runs. Its
// presence is checked on every call, never cached, so tests (and a page that
// gains or loses the bridge) see the current setting.

/** Fetch-compatible request description shared by both settings. */
export type HttpInput = string | URL | Request;
export type HttpInit = RequestInit;
export type HttpFetch = (input: HttpInput, init?: HttpInit) => Promise<Response>;

/** Value a shell command yields: a string, a boolean or nothing. */
export type ShellCommandResult = string | boolean | null;

export interface UpdateEvent {
  event: "Started" | "Progress" | "Finished";
  contentLength?: number;
  chunkLength?: number;
}

export interface ShellUpdate {
  version: string;
  currentVersion: string;
  date?: string;
  body?: string;
  downloadAndInstall(onEvent: (event: UpdateEvent) => void): Promise<void>;
}

/**
 * The shell's bridge object as the page sees it. Every method returns a
 * promise; `invoke` rejects with the shell's failure string itself.
 */
export interface LumenaryBridge {
  invoke(name: string, args?: Record<string, string>): Promise<ShellCommandResult>;
  listen(event: string, handler: () => void): Promise<() => void>;
  http: { fetch: HttpFetch };
  opener?: { openUrl(url: string): Promise<void>; revealItem?(path: string): Promise<void> };
  app?: { getVersion(): Promise<string>; getName(): Promise<string> };
  updater?: { check(): Promise<ShellUpdate | null> };
  process?: { relaunch(): Promise<void>; exit(code: number): Promise<void> };
  window?: {
    onCloseRequested(handler: () => void): Promise<() => void>;
    startDragging(): Promise<void>;
    toggleMaximize(): Promise<void>;
  };
}

declare global {
  interface Window {
    __LUMENARY__?: LumenaryBridge;
  }
}

/** The bridge when the page is hosted by the shell, else none. */
export function shellBridge(): LumenaryBridge | undefined {
  if (typeof window === "undefined" || window === null) return undefined;
  return window.__LUMENARY__ ?? undefined;
}

export function isDesktopShell(): boolean {
  return shellBridge() !== undefined;
}

// The shell's HTTP service and command bridge are looked up on first use and
// reused for as long as the same bridge object is installed.
let httpHandle: { bridge: LumenaryBridge; fetch: HttpFetch } | undefined;
let commandHandle: { bridge: LumenaryBridge; invoke: LumenaryBridge["invoke"] } | undefined;

/**
 * The single HTTP entry point of the interface. Same request description and
 * same Response in both settings; the body is a stream in both.
 */
export function httpFetch(input: HttpInput, init?: HttpInit): Promise<Response> {
  const bridge = shellBridge();
  if (bridge) {
    if (httpHandle?.bridge !== bridge) {
      const http = bridge.http;
      httpHandle = { bridge, fetch: (i, o) => http.fetch(i, o) };
    }
    return httpHandle.fetch(input, init);
  }
  return globalThis.fetch(input, init);
}

/** A shell command's failure; `message` is the shell's failure string unchanged. */
export class ShellCommandError extends Error {
  override name = "ShellCommandError";
  readonly command: string;
  constructor(command: string, message: string) {
    super(message);
    this.command = command;
  }
}

/**
 * Runs a named shell command. Fails with a `ShellCommandError` carrying the
 * shell's failure string (or saying that no shell is present); callers decide
 * what a failure means.
 */
export async function invokeShellCommand(
  name: string,
  args: Record<string, string> = {},
): Promise<ShellCommandResult> {
  const bridge = shellBridge();
  if (!bridge) throw new ShellCommandError(name, `Shell command ${name} needs the desktop app.`);
  if (commandHandle?.bridge !== bridge) {
    commandHandle = { bridge, invoke: (n, a) => bridge.invoke(n, a) };
  }
  try {
    return await commandHandle.invoke(name, args);
  } catch (failure) {
    if (failure instanceof Error) throw failure;
    throw new ShellCommandError(name, String(failure));
  }
}

/** Subscribes to a UI event of the shell; outside the shell nothing is ever heard. */
export async function listenShellEvent(event: string, handler: () => void): Promise<() => void> {
  const bridge = shellBridge();
  if (!bridge) return () => {};
  return bridge.listen(event, handler);
}

// Only absolute addresses leave the interface; a relative one would open a
// second copy of the interface itself.
const EXTERNAL_URL = /^(https?|mailto|irc|ircs|xmpp):/i;

/**
 * Opens a URL in the system browser from the shell, or in a new browser
 * window (without opener access) when there is no shell. In the shell a
 * refusal opens nothing: a window of the web view would be a second copy of
 * the app, not the system browser. Addresses that are not absolute with a
 * scheme the interface links to are never opened.
 */
export async function openExternalUrl(url: string): Promise<void> {
  if (!EXTERNAL_URL.test(url)) return;
  const bridge = shellBridge();
  if (bridge) {
    try {
      await bridge.opener?.openUrl(url);
    } catch (failure) {
      console.warn("[opener] could not open the link:", failure);
    }
    return;
  }
  if (typeof window !== "undefined" && typeof window.open === "function") {
    window.open(url, "_blank", "noopener");
  }
}
