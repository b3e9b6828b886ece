// The authenticated operation pattern shared by every REST operation: bearer
// check ("Not authenticated"), the operation's own time limit, JSON headers,
// the operation's failure style on an unsuccessful status, then the body.

import { currentBearer } from "./activeAuth";
import { errorFromResponse, NOT_AUTHENTICATED_MESSAGE, serverStyleError } from "./apiErrors";
import { apiBaseUrl } from "./apiOrigin";
import { authFetch } from "./authFetch";
import type { HttpInit } from "./bridge";
import { anySignal, timeoutSignal } from "./signals";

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
  /** Let the request finish after the page has gone (small bodies only). */
  keepalive?: boolean;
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
  if (request.keepalive) init.keepalive = true;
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
  const { message } = failure;
  const statusText = (status: number) =>
    typeof message === "function" ? message(status) : `${message}${status}`;
  if (failure.style === "server") return serverStyleError(response, statusText);
  return new Error(statusText(response.status));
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
