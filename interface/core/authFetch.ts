// `authFetch`: the one way a request leaves with the bearer. It confines the
// request to the active record's origin, carries the record's current bearer,
// dies with the record, is refreshed and retried once on a 401, and binds its
// response so that a body read after the record ended is refused. Every wait
// is followed by a re-check of the issuing record.
//
// The token refresh itself belongs to sign-in; it is registered here with
// `setRefreshAuthentication` so this module does not depend on sign-in code.

import {
  type ActiveAuth,
  type AuthBinding,
  assertAuthActive,
  currentActiveAuth,
  currentBearer,
} from "./activeAuth";
import { ApiClientError, AUTH_ORIGIN_SAFETY_CONFLICT, AUTH_SESSION_MISSING } from "./apiErrors";
import { type HttpInit, type HttpInput, httpFetch } from "./bridge";
import { anySignal } from "./signals";

const MESSAGE_SESSION_MISSING = "No active authentication session";
const MESSAGE_ORIGIN_CONFLICT = "Authenticated request attempted to leave the pinned API origin";

// ---- Refresh seam and unauthorized handler ----

/**
 * Yields a refreshed bearer for the record, or none when the credential was
 * refused (the session is over). Fails, keeping the session, when the refresh
 * could not be done for a passing reason; that failure fails the request.
 */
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
export function responseAuthBinding(response: Response): AuthBinding | undefined {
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

function discardBody(response: Response): void {
  if (response.body && !response.bodyUsed) response.body.cancel().catch(() => {});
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

  const record = currentActiveAuth();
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

  let token: string | undefined;
  try {
    token = refresher ? await refresher(record) : undefined;
  } catch (failure) {
    // A refresh that failed for a passing reason fails this request; the
    // session stays, and the next 401 tries the refresh again.
    discardBody(response);
    throw failure;
  }
  assertAuthActive(record);
  if (token === undefined || token === "") {
    unauthorizedHandler?.();
    return bindResponse(response, record);
  }

  // The first answer is replaced by the retry: release its body (and connection).
  discardBody(response);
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

/** Forgets the registered refresh and handler between tests. Not for application code. */
export function resetAuthFetchForTests(): void {
  refresher = undefined;
  unauthorizedHandler = undefined;
}
