// Sign-in and token refresh: turns credentials into the active authentication
// and keeps it alive.
//
// - `selectAuthentication` picks the stored signed-in session (refreshing it
//   once when GET /me answers 401), else a token file read by the shell, and
//   activates it. Every wait is followed by a check of the selection counter,
//   so a newer selection, a sign-out or an account deletion wins.
// - `signIn` runs the hosted login: inside the shell through the shell's
//   one-shot redirect listener; in a browser by leaving for the login page,
//   with `completeSignInCallback` finishing on return at "/callback".
// - `refreshAuthentication` refreshes an active "workos" record once per 401
//   burst (single flight per record) and refuses a token of another principal.
//   Importing this module registers it with the API client core.
// - `signOut` ends the authentication, forgets the stored session and then
//   runs the cleanup registered with `setSignOutCleanup` (the chat engine
//   registers its `clearAllRecoveryState` there; core does not import chat).
//
// The client never talks to WorkOS: the API hands out the authorize URL and
// exchanges the code.

import { buildSettings } from "../build-settings";
import {
  type ActiveAuth,
  activateAuth,
  beginSelection,
  createActiveAuth,
  currentActiveAuth,
  isSelectionCurrent,
} from "./activeAuth";
import {
  ApiClientError,
  type ApiClientErrorInit,
  AUTH_GENERATION_SAFETY_CONFLICT,
  type AuthGeneration,
  type AuthSource,
  anySignal,
  apiBaseUrl,
  assertAuthActive,
  computeSessionIdentity,
  deactivateAuth,
  errorFromResponse,
  isAbortError,
  serverStyleError,
  subscribeAuthChanges,
  timeoutSignal,
} from "./apiClient";
import { setRefreshAuthentication, shareRefresh } from "./authFetch";
import { httpFetch, isDesktopShell } from "./bridge";
import { DAEMON_SKIPPED_WARNING, provisionIngestDaemon } from "./daemon";
import type {
  AuthorizeUrlResponse,
  MeResponse,
  ScreenHint,
  TokenResponse,
} from "./serviceInterface";
import {
  captureSignInCode,
  clearStoredSession,
  readAuthToken,
  readStoredSession,
  replaceStoredSession,
  type StoredSession,
  storeSession,
} from "./sessionStore";

export const DESKTOP_REDIRECT_URI = "http://localhost:4747/callback";
export const OAUTH_STATE_KEY = "lumenary.oauthState";
export const STORAGE_PROBE_KEY = "lumenary.storageProbe";

export const STORAGE_BLOCKED_MESSAGE =
  "Your browser is blocking the storage sign-in needs — this usually means a private/incognito window. Open Lumenary in a normal window to sign in.";
export const DESKTOP_STATE_MISMATCH = "Login state mismatch — aborting.";
export const CALLBACK_STATE_MISMATCH = "Login state mismatch — please try signing in again.";
export const CALLBACK_NO_CODE = "No authorization code in the callback URL.";
export const NO_SESSION_AFTER_SIGN_IN =
  "Sign-in completed, but Lumenary did not receive a session. Please try again.";

const SIGN_IN_TIMEOUT_MS = 15000;
const REFRESH_TIMEOUT_MS = 10000;
/** Time limit of GET /me while a credential is selected. */
export const PRINCIPAL_TIMEOUT_MS = 10000;
/** How long a desktop sign-in waits for its session to become active before provisioning gives up. */
const PROVISION_WAIT_MS = 120000;

const AUTH_PRINCIPAL_SAFETY_CONFLICT = "AUTH_PRINCIPAL_SAFETY_CONFLICT";

// ---- Records ----

/** Builds the stored record from a sign-in or refresh response. */
export function toStoredSession(response: TokenResponse, now: Date = new Date()): StoredSession {
  const session: StoredSession = {
    accessToken: response.accessToken ?? "",
    refreshToken: response.refreshToken ?? null,
    obtainedAt: now.toISOString(),
  };
  if (response.user) session.user = { id: response.user.id, email: response.user.email ?? null };
  return session;
}

/** Where the login page sends the browser back to. */
export function redirectUri(): string {
  if (isDesktopShell()) return DESKTOP_REDIRECT_URI;
  return `${window.location.origin}/callback`;
}

/** The JSON object of a body; text that is not one counts as empty. Read failures (a time-out, a broken connection) propagate. */
async function readJsonObject(response: Response): Promise<Record<string, unknown>> {
  const text = await response.text();
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

// ---- Principal ----

/** The user id the API reports for a token (GET /me). */
export async function resolvePrincipal(
  token: string,
  origin: string,
  signal?: AbortSignal,
): Promise<string> {
  const init: RequestInit = { headers: { Authorization: `Bearer ${token}` } };
  if (signal) init.signal = signal;
  const response = await httpFetch(`${origin}/me`, init);
  if (!response.ok) throw await errorFromResponse(response, "AUTH_PRINCIPAL_RESOLUTION_FAILED");
  const body = (await readJsonObject(response)) as MeResponse;
  const id = body.user?.id;
  if (typeof id !== "string" || id === "") {
    throw new ApiClientError("Authenticated principal response did not contain user.id", {
      code: "AUTH_PRINCIPAL_MALFORMED",
    });
  }
  return id;
}

/**
 * GET /me during a selection, within its time limit (the body included), so
 * that a hung API ends in the start-up error with its retry instead of
 * "Opening Lumenary…" for ever.
 */
async function resolvePrincipalAtStart(token: string, origin: string): Promise<string> {
  const limit = timeoutSignal(PRINCIPAL_TIMEOUT_MS);
  try {
    return await resolvePrincipal(token, origin, limit.signal);
  } finally {
    limit.clear();
  }
}

function differentUser(): ApiClientError {
  return new ApiClientError("Refreshed session belongs to a different WorkOS user", {
    code: AUTH_PRINCIPAL_SAFETY_CONFLICT,
  });
}

/** Carries over the old refresh token and user where the refresh gave none; refuses another user. */
function mergeRefreshed(previous: StoredSession, next: StoredSession): StoredSession {
  // Only two known ids can differ: a user without an id says nothing about who it is.
  const nextId = next.user?.id;
  const previousId = previous.user?.id;
  if (nextId && previousId && nextId !== previousId) throw differentUser();
  const merged: StoredSession = {
    accessToken: next.accessToken,
    refreshToken: next.refreshToken ?? previous.refreshToken,
    obtainedAt: next.obtainedAt,
  };
  const user = nextId ? next.user : (previous.user ?? undefined);
  if (user) merged.user = user;
  return merged;
}

async function postRefresh(
  origin: string,
  refreshToken: string,
  signal?: AbortSignal,
): Promise<Response> {
  const limit = timeoutSignal(REFRESH_TIMEOUT_MS);
  try {
    const response = await httpFetch(`${origin}/auth/refresh`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ refresh_token: refreshToken }),
      signal: signal ? anySignal([signal, limit.signal]) : limit.signal,
    });
    // Buffer the body under the same limit so a stalled body cannot hang the caller.
    const text = await response.text();
    return new Response(text === "" ? null : text, {
      status: response.status,
      headers: response.headers,
    });
  } finally {
    limit.clear();
  }
}

// ---- Selection ----

function superseded(): ApiClientError {
  return new ApiClientError("Authentication selection was superseded", {
    code: AUTH_GENERATION_SAFETY_CONFLICT,
  });
}

function sourceOf(token: string): AuthSource {
  const prefix = buildSettings.apiTokenPrefix;
  return prefix !== "" && token.startsWith(prefix) ? "pat" : "legacy";
}

/**
 * Selects the credential to use and makes it the active authentication:
 * the stored signed-in session, else the shell's fallback token. None when
 * there is no credential.
 */
export async function selectAuthentication(): Promise<AuthGeneration | undefined> {
  const selection = beginSelection();
  const check = () => {
    if (!isSelectionCurrent(selection)) throw superseded();
  };
  const origin = apiBaseUrl();
  const stored = await readStoredSession();
  check();

  if (stored) {
    let session = stored;
    let principalId: string;
    let refreshed = false;
    try {
      principalId = await resolvePrincipalAtStart(stored.accessToken, origin);
    } catch (failure) {
      if (!(failure instanceof ApiClientError && failure.status === 401 && stored.refreshToken)) {
        throw failure;
      }
      check();
      const response = await postRefresh(origin, stored.refreshToken);
      check();
      if (!response.ok) throw await errorFromResponse(response, "AUTH_REFRESH_FAILED");
      const next = toStoredSession((await readJsonObject(response)) as TokenResponse);
      if (next.accessToken === "") {
        throw new ApiClientError("Session refresh did not return an access token", {
          code: "AUTH_REFRESH_MALFORMED",
        });
      }
      session = mergeRefreshed(stored, next);
      principalId = await resolvePrincipalAtStart(session.accessToken, origin);
      refreshed = true;
    }
    check();
    if (refreshed) {
      await replaceStoredSession(stored.accessToken, session);
      check();
    }
    const sessionIdentity = await computeSessionIdentity("workos", origin, session.accessToken);
    const record = createActiveAuth({
      source: "workos",
      principalId,
      apiOrigin: origin,
      sessionIdentity,
      bearer: session.accessToken,
      workosSession: session,
    });
    return activateAuth(record, selection);
  }

  const token = await readAuthToken();
  check();
  if (token === undefined) return undefined;
  const principalId = await resolvePrincipalAtStart(token, origin);
  const source = sourceOf(token);
  const sessionIdentity = await computeSessionIdentity(source, origin, token);
  const record = createActiveAuth({
    source,
    principalId,
    apiOrigin: origin,
    sessionIdentity,
    bearer: token,
  });
  return activateAuth(record, selection);
}

/** Selection right after a sign-in: a session must come out of it. */
export async function selectSignedInAuthentication(): Promise<AuthGeneration> {
  const snapshot = await selectAuthentication();
  if (!snapshot) throw new Error(NO_SESSION_AFTER_SIGN_IN);
  return snapshot;
}

// ---- Refresh ----

/** Raised when the refresh could not be done for a passing reason; the session is kept. */
export const AUTH_REFRESH_UNAVAILABLE = "AUTH_REFRESH_UNAVAILABLE";
const REFRESH_UNAVAILABLE_MESSAGE = "Session refresh is unavailable right now";

/** Statuses with which the service refuses a refresh token or the token it issued. */
const REFUSING_STATUSES = new Set([400, 401, 403]);

/** The service said no: the credential is gone for good, and the caller signs out. */
class RefreshRefused extends Error {}

function refreshUnavailable(response?: Response, cause?: unknown): ApiClientError {
  const init: ApiClientErrorInit = { code: AUTH_REFRESH_UNAVAILABLE };
  if (response) init.status = response.status;
  const error = new ApiClientError(REFRESH_UNAVAILABLE_MESSAGE, init);
  if (cause !== undefined) Object.defineProperty(error, "cause", { value: cause });
  return error;
}

function propagates(failure: unknown): boolean {
  if (isAbortError(failure)) return true;
  const code = failure instanceof ApiClientError ? (failure.code ?? "") : "";
  return code.includes("SAFETY_CONFLICT") || code.includes("AUTH_GENERATION");
}

async function performRefresh(
  record: ActiveAuth,
  previous: StoredSession,
): Promise<string | undefined> {
  assertAuthActive(record);
  const response = await postRefresh(
    record.apiOrigin,
    previous.refreshToken ?? "",
    record.controller.signal,
  );
  assertAuthActive(record);
  if (REFUSING_STATUSES.has(response.status)) throw new RefreshRefused();
  if (!response.ok) throw refreshUnavailable(response);
  const next = toStoredSession((await readJsonObject(response)) as TokenResponse);
  assertAuthActive(record);
  if (next.accessToken === "") throw refreshUnavailable(response);
  const session = mergeRefreshed(previous, next);
  let principal: string;
  try {
    principal = await resolvePrincipal(
      session.accessToken,
      record.apiOrigin,
      record.controller.signal,
    );
  } catch (failure) {
    if (failure instanceof ApiClientError && REFUSING_STATUSES.has(failure.status ?? 0)) {
      throw new RefreshRefused();
    }
    throw failure;
  }
  assertAuthActive(record);
  if (principal !== record.principalId) {
    throw new ApiClientError("Refreshed credential resolved to a different principal", {
      code: AUTH_PRINCIPAL_SAFETY_CONFLICT,
    });
  }
  await replaceStoredSession(previous.accessToken, session);
  assertAuthActive(record);
  record.workosSession = session;
  record.bearer = session.accessToken;
  return session.accessToken;
}

/**
 * A refreshed bearer for the record, or none when the service refused the
 * refresh token (400, 401 or 403, or a GET /me that refuses the new token):
 * only then is the session over. Only signed-in ("workos") records with a
 * refresh token can be refreshed; concurrent callers share one refresh.
 *
 * A passing failure (a network failure, a time-out, a 5xx or another status,
 * an answer without a token) keeps the session and the run recovery records:
 * it fails the request that needed the refresh, as "disconnected" (the
 * platform's network failure, unchanged) or as "unavailable"
 * ("AUTH_REFRESH_UNAVAILABLE"), and the next request that gets a 401 tries
 * again. Safety conflicts and aborts propagate.
 */
export function refreshAuthentication(record: ActiveAuth): Promise<string | undefined> {
  const previous = record.workosSession;
  if (record.source !== "workos" || !previous?.refreshToken) return Promise.resolve(undefined);
  return shareRefresh(record, async () => {
    try {
      return await performRefresh(record, previous);
    } catch (failure) {
      if (failure instanceof RefreshRefused) return undefined;
      if (propagates(failure)) throw failure;
      if (failure instanceof TypeError) throw failure;
      throw refreshUnavailable(undefined, failure);
    }
  });
}

/** Registers the refresh with the API client core (done on import; tests call it after a reset). */
export function registerTokenRefresh(): void {
  setRefreshAuthentication(refreshAuthentication);
}
registerTokenRefresh();

// ---- Sign-in requests ----

/**
 * One sign-in request. A refusal fails with the service's `error` text, else
 * with the path (never its query, which carries the redirect URI and the
 * state) and the status.
 */
async function signInRequest<T>(path: string, query = "", init: RequestInit = {}): Promise<T> {
  const limit = timeoutSignal(SIGN_IN_TIMEOUT_MS);
  try {
    const response = await httpFetch(`${apiBaseUrl()}${path}${query}`, {
      ...init,
      headers: { "Content-Type": "application/json" },
      signal: limit.signal,
    });
    if (!response.ok) {
      throw await serverStyleError(response, (status) => `${path} failed (${status})`);
    }
    return (await readJsonObject(response)) as T;
  } finally {
    limit.clear();
  }
}

async function authorizeUrl(redirect: string, state: string, hint?: ScreenHint): Promise<string> {
  const query = new URLSearchParams({ redirect_uri: redirect, state });
  if (hint) query.set("screen_hint", hint);
  const body = await signInRequest<AuthorizeUrlResponse>("/auth/authorize-url", `?${query}`);
  if (typeof body.url !== "string" || body.url === "") {
    throw new Error("The service did not return a sign-in page.");
  }
  return body.url;
}

async function exchangeCode(code: string): Promise<StoredSession> {
  const body = await signInRequest<TokenResponse>("/auth/token", "", {
    method: "POST",
    body: JSON.stringify({ code }),
  });
  const session = toStoredSession(body);
  if (session.accessToken === "") throw new Error(NO_SESSION_AFTER_SIGN_IN);
  await storeSession(session);
  return session;
}

function windowStorage(): Storage | undefined {
  return globalThis.sessionStorage ?? undefined;
}

/** Whether the per-window store works (private windows may block it). */
export function storageProbe(): boolean {
  try {
    const store = windowStorage();
    if (!store) return false;
    store.setItem(STORAGE_PROBE_KEY, "1");
    const value = store.getItem(STORAGE_PROBE_KEY);
    store.removeItem(STORAGE_PROBE_KEY);
    return value === "1";
  } catch {
    return false;
  }
}

function skipProvisioning(reason: string): void {
  console.warn(`${DAEMON_SKIPPED_WARNING} ${reason}`);
}

/**
 * Provisions the ingest daemon once the new session has become the active
 * authentication (the app shell selects it after sign-in); the token
 * operations of provisioning need it. When another credential becomes active
 * instead, or nothing happens within the wait, it gives up with the console
 * warning of a skipped auto-install.
 */
function provisionWhenActive(accessToken: string): void {
  const timer = setTimeout(() => {
    stop();
    skipProvisioning("the new session did not become active");
  }, PROVISION_WAIT_MS);
  const unsubscribe = subscribeAuthChanges((snapshot) => {
    if (!snapshot) return;
    stop();
    if (currentActiveAuth()?.workosSession?.accessToken === accessToken) {
      void provisionIngestDaemon();
    } else {
      skipProvisioning("another session became active");
    }
  });
  function stop() {
    clearTimeout(timer);
    unsubscribe();
  }
}

/**
 * Starts the hosted login. Desktop: resolves with the new stored session
 * (not yet active). Browser: leaves the page and never resolves.
 */
export async function signIn(hint?: ScreenHint): Promise<StoredSession> {
  const state = globalThis.crypto.randomUUID();
  if (isDesktopShell()) {
    const url = await authorizeUrl(DESKTOP_REDIRECT_URI, state, hint);
    const captured = await captureSignInCode(url);
    if (captured.state !== state) throw new Error(DESKTOP_STATE_MISMATCH);
    const session = await exchangeCode(captured.code);
    provisionWhenActive(session.accessToken);
    return session;
  }
  if (!storageProbe()) throw new Error(STORAGE_BLOCKED_MESSAGE);
  const url = await authorizeUrl(`${window.location.origin}/callback`, state, hint);
  windowStorage()?.setItem(OAUTH_STATE_KEY, state);
  window.location.assign(url);
  return new Promise<StoredSession>(() => {});
}

/** Finishes a browser sign-in on return from the login page at "/callback". */
export async function completeSignInCallback(): Promise<StoredSession> {
  const query = new URLSearchParams(window.location.search);
  const error = query.get("error_description") || query.get("error");
  if (error) throw new Error(error);
  const code = query.get("code");
  const state = query.get("state");
  if (!code) throw new Error(CALLBACK_NO_CODE);
  let saved: string | null = null;
  try {
    const store = windowStorage();
    saved = store?.getItem(OAUTH_STATE_KEY) ?? null;
    store?.removeItem(OAUTH_STATE_KEY);
  } catch {
    saved = null;
  }
  if (!saved || saved !== state) {
    throw new Error(storageProbe() ? CALLBACK_STATE_MISMATCH : STORAGE_BLOCKED_MESSAGE);
  }
  return exchangeCode(code);
}

// ---- Sign-out ----

let signOutCleanup: (() => void | Promise<void>) | undefined;

/**
 * Registers what sign-out clears after the session (the chat engine's
 * `clearAllRecoveryState`). One slot; a new registration replaces the old one.
 */
export function setSignOutCleanup(cleanup: (() => void | Promise<void>) | undefined): void {
  signOutCleanup = cleanup;
}

/** Ends the authentication, forgets the stored session, then clears recovery state. */
export async function signOut(): Promise<void> {
  deactivateAuth();
  await clearStoredSession();
  await signOutCleanup?.();
}
