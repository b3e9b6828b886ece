// Persistence of the signed-in session (`StoredSession`) and the shell's
// token-file and sign-in capture commands. Inside the desktop shell the record
// lives in the session file behind the session commands; in a browser it lives
// in localStorage under "lumenary.session". Inside the shell the browser store
// is never consulted, even when a command fails.
//
// Nothing here retries or shows anything: read gives none on any failure,
// store and clear swallow failures, replace gives false, and only
// `captureSignInCode` passes its failure on (the sign-in screen shows it).

import { invokeShellCommand, isDesktopShell } from "./bridge";

export const SESSION_STORAGE_KEY = "lumenary.session";

export interface StoredSessionUser {
  id: string;
  email: string | null;
}

/** The signed-in session. Built only by `toStoredSession`; never edited in place. */
export interface StoredSession {
  accessToken: string;
  refreshToken: string | null;
  user?: StoredSessionUser;
  obtainedAt: string;
}

export interface CapturedSignInCode {
  code: string;
  state: string;
}

/** Compact JSON text with the record's keys in their fixed order; an absent user is left out. */
export function serializeSession(session: StoredSession): string {
  const ordered: Record<string, unknown> = {
    accessToken: session.accessToken,
    refreshToken: session.refreshToken ?? null,
  };
  if (session.user) ordered.user = { id: session.user.id, email: session.user.email ?? null };
  ordered.obtainedAt = session.obtainedAt;
  return JSON.stringify(ordered);
}

function parseSession(text: unknown): StoredSession | undefined {
  if (typeof text !== "string" || text === "") return undefined;
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value !== "object" || value === null) return undefined;
    const token = (value as { accessToken?: unknown }).accessToken;
    if (typeof token !== "string" || token === "") return undefined;
    return value as StoredSession;
  } catch {
    return undefined;
  }
}

function browserStore(): Storage | undefined {
  // Reading `localStorage` itself can throw when storage is blocked.
  return globalThis.localStorage ?? undefined;
}

export async function readStoredSession(): Promise<StoredSession | undefined> {
  try {
    if (isDesktopShell()) return parseSession(await invokeShellCommand("read_session"));
    return parseSession(browserStore()?.getItem(SESSION_STORAGE_KEY));
  } catch {
    return undefined;
  }
}

/** Stores the record; on failure the session lives only in memory for this run. */
export async function storeSession(session: StoredSession): Promise<void> {
  try {
    const json = serializeSession(session);
    if (isDesktopShell()) {
      await invokeShellCommand("store_session", { json });
      return;
    }
    browserStore()?.setItem(SESSION_STORAGE_KEY, json);
  } catch {
    // swallowed by design
  }
}

/**
 * Replaces the stored record only while it still holds `expectedAccessToken`,
 * so a refresh that finishes after a newer sign-in or a sign-out cannot
 * overwrite it. True when replaced; false otherwise or on any failure.
 */
export async function replaceStoredSession(
  expectedAccessToken: string,
  session: StoredSession,
): Promise<boolean> {
  try {
    const json = serializeSession(session);
    if (isDesktopShell()) {
      const result = await invokeShellCommand("replace_session", { expectedAccessToken, json });
      return result === true;
    }
    const store = browserStore();
    if (!store) return false;
    const current = store.getItem(SESSION_STORAGE_KEY);
    if (current === null) return false;
    const parsed = JSON.parse(current) as { accessToken?: unknown } | null;
    if (parsed?.accessToken !== expectedAccessToken) return false;
    store.setItem(SESSION_STORAGE_KEY, json);
    return true;
  } catch {
    return false;
  }
}

export async function clearStoredSession(): Promise<void> {
  try {
    if (isDesktopShell()) {
      await invokeShellCommand("clear_session");
      return;
    }
    browserStore()?.removeItem(SESSION_STORAGE_KEY);
  } catch {
    // swallowed by design
  }
}

/** The fallback API token read from a token file by the shell; none in a browser. */
export async function readAuthToken(): Promise<string | undefined> {
  if (!isDesktopShell()) return undefined;
  try {
    const result = await invokeShellCommand("read_auth_token");
    const token = typeof result === "string" ? result.trim() : "";
    return token === "" ? undefined : token;
  } catch {
    return undefined;
  }
}

/**
 * Asks the shell to open the login page and wait for the redirect on its
 * one-shot listener. Failures (time-out, login error, bad result) propagate.
 */
export async function captureSignInCode(authorizeUrl: string): Promise<CapturedSignInCode> {
  const result = await invokeShellCommand("oauth_capture_code", { authorizeUrl });
  if (typeof result !== "string") throw new Error("Sign-in capture returned no result.");
  const parsed = JSON.parse(result) as { code?: unknown; state?: unknown };
  return { code: String(parsed.code ?? ""), state: String(parsed.state ?? "") };
}
