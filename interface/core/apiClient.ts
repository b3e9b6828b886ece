// The API client core: every request to the API passes through here.
//
// It fixes the API origin, holds the one active authentication (`ActiveAuth`,
// the only in-memory holder of the bearer token), pins authenticated requests
// to the origin the authentication was made for, refreshes an expired token
// once and retries, and refuses any response or result produced under an
// authentication that has since been replaced or ended.
//
// Ordering on the single event loop is kept by two counters instead of locks:
// the generation counter numbers each activated record, and the selection
// counter makes a selection that was overtaken (by a newer selection or a
// deactivation) stale. Every wait inside `authFetch` is followed by a re-check
// of the issuing record.
//
// The token refresh itself belongs to sign-in; it is registered here with
// `setRefreshAuthentication` so this module does not depend on sign-in code.

import { buildSettings } from "../build-settings";
import { type HttpInit, type HttpInput, httpFetch } from "./bridge";
import { REQUEST_ID_HEADERS } from "./serviceInterface";
import type { StoredSession } from "./sessionStore";

const LOCAL_API_ORIGIN = "http://127.0.0.1:3847";
const LOOPBACK_ORIGIN = /^http:\/\/127\.0\.0\.1:\d{1,5}$/;

/**
 * The local API's origin. A page the local API serves itself talks to the
 * server it came from (a `lumenary serve --port N`); the desktop shell's test
 * mode names its own API so test runs never meet a user's running one.
 */
function localApiOrigin(): string {
  const testOrigin = (globalThis as { __LUMENARY_TEST_API_ORIGIN__?: unknown })
    .__LUMENARY_TEST_API_ORIGIN__;
  if (typeof testOrigin === "string" && LOOPBACK_ORIGIN.test(testOrigin)) return testOrigin;
  const pageOrigin = globalThis.location?.origin;
  if (typeof pageOrigin === "string" && LOOPBACK_ORIGIN.test(pageOrigin)) return pageOrigin;
  return LOCAL_API_ORIGIN;
}

/** The API origin every path is appended to: the hosted origin, else the local API. */
export function apiBaseUrl(): string {
  const hosted = buildSettings.hostedApiOrigin.replace(/\/+$/, "");
  return hosted === "" ? localApiOrigin() : hosted;
}

/** True when the origin is the API run on this machine. */
export function isLocalApiOrigin(origin: string = apiBaseUrl()): boolean {
  return origin.includes("127.0.0.1");
}

// ---- Errors ----

export interface ApiClientErrorInit {
  status?: number;
  code?: string;
  requestId?: string;
  payload?: unknown;
}

/** The API client's typed failure. */
export class ApiClientError extends Error {
  override readonly name = "ApiClientError";
  readonly status?: number;
  readonly code?: string;
  readonly requestId?: string;
  readonly payload?: unknown;

  constructor(message: string, init: ApiClientErrorInit = {}) {
    super(message);
    if (init.status !== undefined) this.status = init.status;
    if (init.code !== undefined) this.code = init.code;
    if (init.requestId !== undefined) this.requestId = init.requestId;
    if (init.payload !== undefined) this.payload = init.payload;
  }
}

export function isApiClientError(value: unknown): value is ApiClientError {
  return value instanceof ApiClientError;
}

export const AUTH_SESSION_MISSING = "AUTH_SESSION_MISSING";
export const AUTH_ORIGIN_SAFETY_CONFLICT = "AUTH_ORIGIN_SAFETY_CONFLICT";
export const AUTH_GENERATION_SAFETY_CONFLICT = "AUTH_GENERATION_SAFETY_CONFLICT";

const MESSAGE_SESSION_MISSING = "No active authentication session";
const MESSAGE_ORIGIN_CONFLICT = "Authenticated request attempted to leave the pinned API origin";
const MESSAGE_RESPONSE_INACTIVE = "Response belongs to an inactive authentication session";
const MESSAGE_RESULT_INACTIVE = "Result belongs to an inactive authentication session";
const MESSAGE_SELECTION_SUPERSEDED = "Authentication selection was superseded by a newer session";

/** The plain failure of an authenticated operation attempted without a bearer. */
export const NOT_AUTHENTICATED_MESSAGE = "Not authenticated";

// ---- Authentication records ----

/** Where a credential came from. Only "workos" credentials can be refreshed. */
export type AuthSource = "workos" | "pat" | "legacy";

/** The one active authentication. Held only here; others get `AuthGeneration` snapshots. */
export interface ActiveAuth {
  readonly generation: number;
  readonly source: AuthSource;
  readonly principalId: string;
  readonly apiOrigin: string;
  readonly sessionIdentity: string;
  bearer: string;
  workosSession?: StoredSession;
  readonly controller: AbortController;
  refreshInFlight?: Promise<string | undefined>;
}

/** Read-only snapshot of the active authentication. */
export interface AuthGeneration {
  readonly generation: number;
  readonly source: AuthSource;
  readonly principalId: string;
  readonly apiOrigin: string;
  readonly sessionIdentity: string;
  readonly recoveryIdentity: string;
}

let generationCounter = 0;
let selectionCounter = 0;
let active: ActiveAuth | undefined;

function hex(bytes: ArrayBuffer): string {
  return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, "0")).join("");
}

/**
 * "credential:" + SHA-256 hex of source NUL origin NUL token. Computed once at
 * selection; a refreshed token keeps the identity of the selection.
 */
export async function computeSessionIdentity(
  source: AuthSource,
  apiOrigin: string,
  token: string,
): Promise<string> {
  const data = new TextEncoder().encode(`${source}\u0000${apiOrigin}\u0000${token}`);
  const digest = await globalThis.crypto.subtle.digest("SHA-256", data);
  return `credential:${hex(digest)}`;
}

export interface NewActiveAuth {
  source: AuthSource;
  principalId: string;
  apiOrigin: string;
  sessionIdentity: string;
  bearer: string;
  workosSession?: StoredSession;
}

/** Makes a record with the next generation number and its own abort handle; not yet active. */
export function createActiveAuth(fields: NewActiveAuth): ActiveAuth {
  generationCounter += 1;
  const record: ActiveAuth = {
    generation: generationCounter,
    source: fields.source,
    principalId: fields.principalId,
    apiOrigin: fields.apiOrigin,
    sessionIdentity: fields.sessionIdentity,
    bearer: fields.bearer,
    controller: new AbortController(),
  };
  if (fields.workosSession) record.workosSession = fields.workosSession;
  return record;
}

export function snapshotOf(record: ActiveAuth): AuthGeneration {
  return {
    generation: record.generation,
    source: record.source,
    principalId: record.principalId,
    apiOrigin: record.apiOrigin,
    sessionIdentity: record.sessionIdentity,
    recoveryIdentity: JSON.stringify({
      principalId: record.principalId,
      apiOrigin: record.apiOrigin,
      source: record.source,
    }),
  };
}

/**
 * Starts a selection attempt: moves the selection counter on (making older
 * attempts stale), ends the active record and returns the attempt's number.
 */
export function beginSelection(): number {
  selectionCounter += 1;
  const previous = active;
  active = undefined;
  previous?.controller.abort();
  return selectionCounter;
}

/** Whether a selection attempt with this number is still the latest. */
export function isSelectionCurrent(selection: number): boolean {
  return selectionCounter === selection;
}

type AuthChangeListener = (snapshot: AuthGeneration | undefined) => void;
const authChangeListeners = new Set<AuthChangeListener>();

/**
 * Hears every activation (with its snapshot) and every deactivation (with
 * none). Returns the unsubscribe function. Listeners run synchronously and
 * must not throw.
 */
export function subscribeAuthChanges(listener: AuthChangeListener): () => void {
  authChangeListeners.add(listener);
  return () => authChangeListeners.delete(listener);
}

function notifyAuthChange(snapshot: AuthGeneration | undefined): void {
  for (const listener of [...authChangeListeners]) listener(snapshot);
}

export function activateAuth(record: ActiveAuth, selection: number): AuthGeneration {
  if (selectionCounter !== selection) {
    record.controller.abort();
    throw new ApiClientError(MESSAGE_SELECTION_SUPERSEDED, {
      code: AUTH_GENERATION_SAFETY_CONFLICT,
    });
  }
  const previous = active;
  active = record;
  if (previous && previous !== record) previous.controller.abort();
  const snapshot = snapshotOf(record);
  notifyAuthChange(snapshot);
  return snapshot;
}

/** Ends the active authentication (sign-out, account deletion); running selections become stale. */
export function deactivateAuth(): void {
  selectionCounter += 1;
  const previous = active;
  active = undefined;
  previous?.controller.abort();
  if (previous) notifyAuthChange(undefined);
}

export function currentActiveAuth(): ActiveAuth | undefined {
  return active;
}

export function currentBearer(): string | undefined {
  return active?.bearer;
}

export function currentAuthGeneration(): AuthGeneration | undefined {
  return active ? snapshotOf(active) : undefined;
}

export function assertAuthActive(record: ActiveAuth): void {
  if (record !== active || record.controller.signal.aborted) {
    throw new ApiClientError(MESSAGE_RESPONSE_INACTIVE, { code: AUTH_GENERATION_SAFETY_CONFLICT });
  }
}

function resultInactive(): ApiClientError {
  return new ApiClientError(MESSAGE_RESULT_INACTIVE, { code: AUTH_GENERATION_SAFETY_CONFLICT });
}

export function assertAuthGeneration(generation: number): void {
  if (!active || active.generation !== generation) throw resultInactive();
  assertAuthActive(active);
}

export function assertAuthSnapshot(generation: number, sessionIdentity: string): void {
  if (!active || active.generation !== generation || active.sessionIdentity !== sessionIdentity) {
    throw resultInactive();
  }
  assertAuthActive(active);
}

// ---- Refresh seam and unauthorized handler ----

/** Yields a refreshed bearer for the record, or none when it cannot be refreshed. */
export type RefreshAuthentication = (record: ActiveAuth) => Promise<string | undefined>;

let refresher: RefreshAuthentication | undefined;
let unauthorizedHandler: (() => void) | undefined;

/** Registers the token refresh used on a 401 (sign-in registers its own). */
export function setRefreshAuthentication(refresh: RefreshAuthentication | undefined): void {
  refresher = refresh;
}

/** One slot: the app shell's handler that signs out and shows the sign-in screen. */
export function setUnauthorizedHandler(handler: (() => void) | undefined): void {
  unauthorizedHandler = handler;
}

/**
 * Runs at most one refresh per record: while one is in flight every caller
 * shares its outcome; the mark is cleared when it settles, whatever the outcome.
 */
export function shareRefresh(
  record: ActiveAuth,
  start: () => Promise<string | undefined>,
): Promise<string | undefined> {
  if (record.refreshInFlight) return record.refreshInFlight;
  const flight: Promise<string | undefined> = Promise.resolve()
    .then(start)
    .finally(() => {
      if (record.refreshInFlight === flight) record.refreshInFlight = undefined;
    });
  record.refreshInFlight = flight;
  return flight;
}

// ---- Signals ----

/** Aborts with the platform's time-out error after `ms`; `clear` stops the timer. */
export function timeoutSignal(ms: number): { signal: AbortSignal; clear: () => void } {
  const controller = new AbortController();
  const timer = setTimeout(() => {
    controller.abort(new DOMException("The operation was aborted due to timeout", "TimeoutError"));
  }, ms);
  return { signal: controller.signal, clear: () => clearTimeout(timer) };
}

/** A signal that fires when any of the given ones fires. */
export function anySignal(signals: AbortSignal[]): AbortSignal {
  if (signals.length === 1) return signals[0]!;
  if (typeof AbortSignal.any === "function") return AbortSignal.any(signals);
  const controller = new AbortController();
  for (const signal of signals) {
    if (signal.aborted) {
      controller.abort(signal.reason);
      break;
    }
    signal.addEventListener("abort", () => controller.abort(signal.reason), { once: true });
  }
  return controller.signal;
}

export function isAbortError(value: unknown): boolean {
  return (
    typeof value === "object" &&
    value !== null &&
    (value as { name?: unknown }).name === "AbortError"
  );
}

export function isTimeoutError(value: unknown): boolean {
  return (
    typeof value === "object" &&
    value !== null &&
    (value as { name?: unknown }).name === "TimeoutError"
  );
}

// ---- authFetch and response binding ----

const BODY_READERS = new Set(["json", "text", "arrayBuffer", "blob", "formData", "bytes"]);
const bindings = new WeakMap<object, ActiveAuth>();

function bindResponse(response: Response, record: ActiveAuth): Response {
  const bound = new Proxy(response, {
    get(target, property) {
      if (typeof property === "string" && BODY_READERS.has(property)) {
        const reader = Reflect.get(target, property, target) as unknown;
        if (typeof reader !== "function") return reader;
        return async () => {
          let value: unknown;
          try {
            value = await reader.call(target);
          } catch (failure) {
            // Ending the record aborts its bodies; report that as the safety refusal.
            assertAuthActive(record);
            throw failure;
          }
          assertAuthActive(record);
          return value;
        };
      }
      const value = Reflect.get(target, property, target) as unknown;
      return typeof value === "function" ? value.bind(target) : value;
    },
  });
  bindings.set(bound, record);
  return bound;
}

/** The record that issued a response of `authFetch`; stream readers check it around every chunk. */
export function responseAuthBinding(response: Response): ActiveAuth | undefined {
  return bindings.get(response);
}

function urlText(input: HttpInput): string {
  if (typeof input === "string") return input;
  if (input instanceof URL) return input.href;
  return input.url;
}

function callerHeaders(input: HttpInput, init: HttpInit | undefined): Headers {
  if (init?.headers !== undefined) return new Headers(init.headers);
  if (typeof input === "object" && !(input instanceof URL)) return new Headers(input.headers);
  return new Headers();
}

/**
 * Sends a request. Without an Authorization header it goes out unchanged and
 * unbound. With one, it is confined to the active record's origin, carries the
 * record's current bearer, dies with the record, is refreshed and retried once
 * on 401, and its response refuses to be read once the record is no longer
 * active.
 */
export async function authFetch(input: HttpInput, init?: HttpInit): Promise<Response> {
  const headers = callerHeaders(input, init);
  if (!headers.has("Authorization")) return httpFetch(input, init);

  const record = active;
  if (!record) throw new ApiClientError(MESSAGE_SESSION_MISSING, { code: AUTH_SESSION_MISSING });
  assertAuthActive(record);

  const url = urlText(input);
  if (!(url === record.apiOrigin || url.startsWith(`${record.apiOrigin}/`))) {
    throw new ApiClientError(MESSAGE_ORIGIN_CONFLICT, { code: AUTH_ORIGIN_SAFETY_CONFLICT });
  }

  const signal = init?.signal
    ? anySignal([record.controller.signal, init.signal])
    : record.controller.signal;
  // A request object's body can be sent only once; keep a copy for the retry.
  const retryInput = typeof input === "object" && !(input instanceof URL) ? input.clone() : input;

  const send = (target: HttpInput, bearer: string) => {
    const sendHeaders = new Headers(headers);
    sendHeaders.set("Authorization", `Bearer ${bearer}`);
    return httpFetch(target, { ...init, headers: sendHeaders, signal });
  };

  const response = await send(input, record.bearer);
  assertAuthActive(record);
  if (response.status !== 401) return bindResponse(response, record);
  if (url.includes("/auth/refresh")) return response;

  const token = refresher ? await refresher(record) : undefined;
  assertAuthActive(record);
  if (token === undefined || token === "") {
    unauthorizedHandler?.();
    return bindResponse(response, record);
  }

  const retried = await send(retryInput, token);
  assertAuthActive(record);
  return bindResponse(retried, record);
}

/** `authFetch` as an authenticated request; fails at once when no bearer exists. */
export function authorizedFetch(input: HttpInput, init?: HttpInit): Promise<Response> {
  const bearer = currentBearer();
  if (bearer === undefined) {
    return Promise.reject(
      new ApiClientError(MESSAGE_SESSION_MISSING, { code: AUTH_SESSION_MISSING }),
    );
  }
  const headers = callerHeaders(input, init);
  headers.set("Authorization", `Bearer ${bearer}`);
  return authFetch(input, { ...init, headers });
}

// ---- Unsuccessful responses ----

function stringMember(value: unknown, key: string): string | undefined {
  if (typeof value !== "object" || value === null) return undefined;
  const member = (value as Record<string, unknown>)[key];
  return typeof member === "string" ? member : undefined;
}

/** Turns an unsuccessful response into an `ApiClientError`, keeping the server's code and request id. */
export async function errorFromResponse(
  response: Response,
  fallbackCode: string,
): Promise<ApiClientError> {
  let text = "";
  try {
    text = await response.text();
  } catch {
    text = "";
  }
  let payload: unknown;
  if (text !== "") {
    try {
      payload = JSON.parse(text);
    } catch {
      payload = { message: text };
    }
  }
  let requestId: string | undefined;
  for (const name of REQUEST_ID_HEADERS) {
    const value = response.headers.get(name);
    if (value !== null) {
      requestId = value;
      break;
    }
  }
  const errorMember =
    typeof payload === "object" && payload !== null
      ? (payload as { error?: unknown }).error
      : undefined;
  const code =
    stringMember(payload, "code") ??
    stringMember(errorMember, "code") ??
    `HTTP_${response.status === 0 ? fallbackCode : response.status}`;
  const message =
    stringMember(payload, "error") ??
    stringMember(payload, "message") ??
    stringMember(errorMember, "message") ??
    fallbackCode;
  const init: ApiClientErrorInit = { status: response.status, code, payload };
  if (requestId !== undefined) init.requestId = requestId;
  return new ApiClientError(message, init);
}

/** The `error` text of a JSON body, when it has one; a body that is not JSON counts as empty. */
export async function serverErrorText(response: Response): Promise<string | undefined> {
  try {
    return stringMember(JSON.parse(await response.text()), "error");
  } catch {
    return undefined;
  }
}

// ---- Health ----

export const HEALTH_TIMEOUT_MS = 3000;

/** GET /health without credentials; true exactly on a successful status within 3000 ms. */
export async function probeHealth(): Promise<boolean> {
  const limit = timeoutSignal(HEALTH_TIMEOUT_MS);
  try {
    const response = await authFetch(`${apiBaseUrl()}/health`, { signal: limit.signal });
    return response.ok;
  } catch {
    return false;
  } finally {
    limit.clear();
  }
}

// ---- The authenticated operation pattern ----

/**
 * How an operation fails on an unsuccessful status:
 * - "api": `errorFromResponse` with the fallback code (failures shown classified);
 * - "status": a plain error, the message followed by the status;
 * - "server": a plain error with the body's `error` text, else as "status".
 * A message given as a function receives the status and builds the whole text.
 */
export type FailureStyle =
  | { style: "api"; fallbackCode: string }
  | { style: "status" | "server"; message: string | ((status: number) => string) };

export interface AuthenticatedRequest {
  /** Path (with query) appended to the API origin. */
  path: string;
  method?: string;
  /** Serialised as the JSON body. */
  json?: unknown;
  /** Raw text sent as the JSON body unchanged (for example an export file). */
  jsonText?: string;
  /** The operation's own time limit. */
  timeoutMs?: number;
  /** A caller's abort signal, combined with the time limit. */
  signal?: AbortSignal;
  /** Extra request headers. */
  headers?: Record<string, string>;
}

function notAuthenticated(): Error {
  return new Error(NOT_AUTHENTICATED_MESSAGE);
}

/**
 * Sends one authenticated request and returns its response whatever the
 * status. Fails at once with "Not authenticated" without a bearer. The time
 * limit keeps running while the caller reads the body; call `done` when
 * finished so the timer stops.
 */
export async function sendAuthenticated(
  request: AuthenticatedRequest,
): Promise<{ response: Response; done: () => void }> {
  const bearer = currentBearer();
  if (bearer === undefined) throw notAuthenticated();
  const headers = new Headers(request.headers);
  headers.set("Authorization", `Bearer ${bearer}`);
  let body: string | undefined;
  if (request.json !== undefined) body = JSON.stringify(request.json);
  else if (request.jsonText !== undefined) body = request.jsonText;
  if (body !== undefined) headers.set("Content-Type", "application/json");

  const limit = request.timeoutMs !== undefined ? timeoutSignal(request.timeoutMs) : undefined;
  const signals = [limit?.signal, request.signal].filter((s): s is AbortSignal => s !== undefined);
  const init: HttpInit = { method: request.method ?? "GET", headers };
  if (body !== undefined) init.body = body;
  if (signals.length > 0) init.signal = anySignal(signals);
  try {
    const response = await authFetch(`${apiBaseUrl()}${request.path}`, init);
    return { response, done: () => limit?.clear() };
  } catch (failure) {
    limit?.clear();
    throw failure;
  }
}

/** The failure an operation raises for an unsuccessful response, in its style. */
export async function failureFromResponse(
  response: Response,
  failure: FailureStyle,
): Promise<Error> {
  if (failure.style === "api") return errorFromResponse(response, failure.fallbackCode);
  const statusText =
    typeof failure.message === "function"
      ? failure.message(response.status)
      : `${failure.message}${response.status}`;
  if (failure.style === "server") return new Error((await serverErrorText(response)) ?? statusText);
  return new Error(statusText);
}

/**
 * The authenticated operation: bearer check, time limit, JSON headers, the
 * operation's failure style on an unsuccessful status, then the JSON body.
 */
export async function authenticatedJson<T>(
  request: AuthenticatedRequest & { failure: FailureStyle },
): Promise<T> {
  const { response, done } = await sendAuthenticated(request);
  try {
    if (!response.ok) throw await failureFromResponse(response, request.failure);
    return (await response.json()) as T;
  } finally {
    done();
  }
}

/** As `authenticatedJson`, for operations whose success carries no result. */
export async function authenticatedVoid(
  request: AuthenticatedRequest & { failure: FailureStyle },
): Promise<void> {
  const { response, done } = await sendAuthenticated(request);
  try {
    if (!response.ok) throw await failureFromResponse(response, request.failure);
  } finally {
    done();
  }
}

/** Percent-encodes an identifier as one path segment. */
export function pathSegment(id: string): string {
  return encodeURIComponent(id);
}

/** Clears module state between tests. Not for application code. */
export function resetApiClientForTests(): void {
  deactivateAuth();
  generationCounter = 0;
  selectionCounter = 0;
  refresher = undefined;
  unauthorizedHandler = undefined;
  authChangeListeners.clear();
}
