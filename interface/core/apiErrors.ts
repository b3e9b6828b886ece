// The API client's failures: `ApiClientError` (the typed failure of
// operations shown classified) made from an unsuccessful response by
// `errorFromResponse`, and the server style of plain failures (the body's
// `error` text, marked as the service's own) shared by sign-in and the
// account operations. Reading an error body never swallows the safety
// refusal of a response whose authentication has ended.

import { REQUEST_ID_HEADERS } from "./serviceInterface";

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

/** The plain failure of an authenticated operation attempted without a bearer. */
export const NOT_AUTHENTICATED_MESSAGE = "Not authenticated";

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
  } catch (failure) {
    // A body refused because its authentication ended stays that refusal.
    if (isSafetyRefusal(failure)) throw failure;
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

// Plain failures whose message is the service's own `error` text. Screens may
// word such a text for the user (the sign-in screen's operator case); texts
// the client made up itself are never mapped that way. The errors stay plain
// `Error`s: the mark is kept beside them.
const serviceMessages = new WeakSet<Error>();

/** A plain error carrying the service's own text. */
export function serviceMessageError(text: string): Error {
  const error = new Error(text);
  serviceMessages.add(error);
  return error;
}

/** Whether a failure's message is the service's own text. */
export function isServiceMessage(failure: unknown): boolean {
  return failure instanceof Error && serviceMessages.has(failure);
}

/** Whether reading a body failed because its authentication ended: that refusal is never swallowed. */
function isSafetyRefusal(failure: unknown): boolean {
  return failure instanceof ApiClientError && (failure.code ?? "").includes("SAFETY_CONFLICT");
}

/** The non-empty `error` text of a JSON body, when it has one; a body that is not JSON counts as empty. */
export async function serverErrorText(response: Response): Promise<string | undefined> {
  let text: string;
  try {
    text = await response.text();
  } catch (failure) {
    if (isSafetyRefusal(failure)) throw failure;
    return undefined;
  }
  try {
    const error = stringMember(JSON.parse(text), "error");
    return error === "" ? undefined : error;
  } catch {
    return undefined;
  }
}

/**
 * The server style of failure shared by sign-in and the account operations:
 * the body's `error` text (marked as the service's own), else a plain error with
 * the operation's own text for the status.
 */
export async function serverStyleError(
  response: Response,
  fallback: (status: number) => string,
): Promise<Error> {
  const text = await serverErrorText(response);
  return text !== undefined ? serviceMessageError(text) : new Error(fallback(response.status));
}
