// The conversation side of the API (apart from the streamed turn and the run
// and build streams): saved conversations, one history, deletion, the model
// list with its per-authentication cache, and one conversation's usage.
// Failures of the list and history carry the server's code and request id so
// the screens can show them classified.

import {
  type AuthenticatedRequest,
  apiBaseUrl,
  authenticatedJson,
  authFetch,
  currentAuthGeneration,
  currentBearer,
  errorFromResponse,
  pathSegment,
  sendAuthenticated,
  timeoutSignal,
} from "./apiClient";
import { classifyFailure } from "./failures";
import type {
  ConversationHistoryResponse,
  ConversationSummary,
  ModelsResponse,
  SessionsListResponse,
  SessionUsageResponse,
} from "./serviceInterface";

/** GET /sessions: the saved conversations. */
export async function listConversations(): Promise<ConversationSummary[]> {
  const body = await authenticatedJson<SessionsListResponse>({
    path: "/sessions",
    timeoutMs: 5000,
    failure: { style: "api", fallbackCode: "SESSIONS_LIST_FAILED" },
  });
  return body.sessions ?? [];
}

/**
 * GET /sessions/{threadId}: one conversation's history. An assistant error
 * stored as plain text is turned into a presentation, as a turn of unknown
 * acceptance that failed while streaming.
 */
export async function loadConversationHistory(
  threadId: string,
): Promise<ConversationHistoryResponse> {
  const body = await authenticatedJson<ConversationHistoryResponse>({
    path: `/sessions/${pathSegment(threadId)}`,
    timeoutMs: 10000,
    failure: { style: "api", fallbackCode: "SESSION_HISTORY_FAILED" },
  });
  const messages = Array.isArray(body.messages) ? body.messages : [];
  return {
    ...body,
    messages: messages.map((message) =>
      message.role === "assistant" && typeof message.error === "string"
        ? {
            ...message,
            error: classifyFailure(new Error(message.error), {
              scope: "chat",
              operation: "stream-turn",
              acceptance: "unknown",
            }),
          }
        : message,
    ),
  };
}

/**
 * DELETE /sessions/{threadId}: true when deleted. Never fails; signed out it
 * sends nothing. With `keepalive` the request outlives the page (the clean-up
 * of an incognito conversation when the page goes away).
 */
export async function deleteConversation(
  threadId: string,
  options: { keepalive?: boolean } = {},
): Promise<boolean> {
  if (currentBearer() === undefined) return false;
  try {
    const request: AuthenticatedRequest = {
      method: "DELETE",
      path: `/sessions/${pathSegment(threadId)}`,
      timeoutMs: 30000,
    };
    if (options.keepalive) request.keepalive = true;
    const { response, done } = await sendAuthenticated(request);
    done();
    return response.ok;
  } catch {
    return false;
  }
}

/** GET /usage/sessions/{threadId}: the conversation's running usage. */
export function loadConversationUsage(
  threadId: string,
  signal?: AbortSignal,
): Promise<SessionUsageResponse> {
  return authenticatedJson<SessionUsageResponse>({
    path: `/usage/sessions/${pathSegment(threadId)}`,
    timeoutMs: 10000,
    ...(signal !== undefined ? { signal } : {}),
    failure: { style: "status", message: "Failed to fetch session usage: " },
  });
}

// ---- Models with their cache ----

const MODELS_TIMEOUT_MS = 5000;

let cachedModels: { key: string; value: ModelsResponse } | undefined;
let modelsInFlight: { key: string; promise: Promise<ModelsResponse> } | undefined;

function modelsCacheKey(): string {
  const snapshot = currentAuthGeneration();
  return snapshot ? `${snapshot.generation}:${snapshot.sessionIdentity}` : "unauthenticated";
}

async function requestModels(): Promise<ModelsResponse> {
  const bearer = currentBearer();
  const limit = timeoutSignal(MODELS_TIMEOUT_MS);
  try {
    const init: RequestInit = { signal: limit.signal };
    if (bearer !== undefined) init.headers = { Authorization: `Bearer ${bearer}` };
    const response = await authFetch(`${apiBaseUrl()}/models`, init);
    if (!response.ok) throw await errorFromResponse(response, "MODELS_LIST_FAILED");
    return (await response.json()) as ModelsResponse;
  } finally {
    limit.clear();
  }
}

/**
 * GET /models, fetched once per authentication generation and identity (and
 * once while signed out); callers asking while it loads share the request. A
 * list that arrives after the authentication changed is returned but not cached.
 */
export function listModels(): Promise<ModelsResponse> {
  const key = modelsCacheKey();
  if (cachedModels?.key === key) return Promise.resolve(cachedModels.value);
  if (modelsInFlight?.key === key) return modelsInFlight.promise;
  const promise = requestModels().then(
    (value) => {
      if (modelsCacheKey() === key) cachedModels = { key, value };
      if (modelsInFlight?.key === key) modelsInFlight = undefined;
      return value;
    },
    (failure: unknown) => {
      if (modelsInFlight?.key === key) modelsInFlight = undefined;
      throw failure;
    },
  );
  modelsInFlight = { key, promise };
  return promise;
}

/** Forgets the cached model list. Not for application code. */
export function resetModelsCacheForTests(): void {
  cachedModels = undefined;
  modelsInFlight = undefined;
}
