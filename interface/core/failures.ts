// Turns any failure about a conversation or a piece of work into what the user
// is told: what happened, what is safe (above all whether the message was
// accepted and whether sending it again could duplicate work), what to do
// next, and the raw diagnostics. `classifyFailure` is pure; its rules run in a
// fixed order and the first match wins. The texts are used verbatim.

import { ApiClientError } from "./apiClient";

export type ErrorKind =
  | "safety-conflict"
  | "unauthorized"
  | "busy"
  | "unavailable"
  | "retryable"
  | "disconnected"
  | "failed";

export interface FailureDiagnostics {
  requestId?: string;
  rawCode?: string;
  status?: number;
  rawMessage?: string;
}

export interface ErrorPresentation {
  kind: ErrorKind;
  whatHappened: string;
  safety: string;
  nextAction: string;
  retryable: boolean;
  actionLabel?: string;
  diagnostics: FailureDiagnostics;
}

export type FailureScope = "chat" | "work";

export type FailureOperation =
  | "connect"
  | "load-recents"
  | "load-history"
  | "submit-turn"
  | "stream-turn"
  | "stream-work"
  | "read-work"
  | "interrupt-work";

export type Acceptance = "not-accepted" | "accepted-transient" | "accepted-durable" | "unknown";

export interface FailureContext {
  scope: FailureScope;
  operation?: FailureOperation;
  acceptance?: Acceptance;
}

export function acceptanceSafety(acceptance: Acceptance | undefined): string {
  switch (acceptance) {
    case "not-accepted":
      return "This message was not accepted. It is still here and ready to retry.";
    case "accepted-transient":
      return "Your message is still visible here, but this client cannot verify durable completion yet.";
    case "accepted-durable":
      return "Your message was durably accepted. Reconnect to the same run; do not submit another copy.";
    default:
      return "Your message is still visible here. Lumenary could not confirm whether the request completed.";
  }
}

function isTimeout(failure: unknown): boolean {
  return (
    typeof failure === "object" &&
    failure !== null &&
    (failure as { name?: unknown }).name === "TimeoutError"
  );
}

function messageOf(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "object" && failure !== null) {
    const message = (failure as { message?: unknown }).message;
    if (typeof message === "string") return message;
  }
  return String(failure);
}

export function failureDiagnostics(failure: unknown): FailureDiagnostics {
  if (failure instanceof ApiClientError) {
    const diagnostics: FailureDiagnostics = { rawMessage: failure.message };
    if (failure.requestId !== undefined) diagnostics.requestId = failure.requestId;
    if (failure.code !== undefined) diagnostics.rawCode = failure.code;
    if (failure.status !== undefined) diagnostics.status = failure.status;
    return diagnostics;
  }
  return {
    rawCode: isTimeout(failure) ? "TIMEOUT" : "CLIENT_ERROR",
    rawMessage: messageOf(failure),
  };
}

type Texts = Omit<ErrorPresentation, "diagnostics">;

function byScope<T>(scope: FailureScope, chat: T, work: T): T {
  return scope === "work" ? work : chat;
}

function anyOf(text: string, needles: string[]): boolean {
  return needles.some((needle) => text.includes(needle));
}

function classify(failure: unknown, context: FailureContext, d: FailureDiagnostics): Texts {
  const status = failure instanceof ApiClientError ? failure.status : undefined;
  const message = (d.rawMessage ?? "").toLowerCase();
  const code = (d.rawCode ?? "").toLowerCase();
  const acceptance = context.acceptance ?? "unknown";
  const { scope, operation } = context;
  const acceptanceText = acceptanceSafety(acceptance);

  if (code === "idempotency_conflict" || code.includes("safety_conflict")) {
    return {
      kind: "safety-conflict",
      whatHappened: "This retry does not match the original accepted submission.",
      safety: "Lumenary stopped before risking duplicate or changed work.",
      nextAction:
        "Keep this message, review the diagnostics, then start a deliberate new submission if needed.",
      retryable: false,
    };
  }
  if (
    status === 401 ||
    status === 403 ||
    message.includes("not authenticated") ||
    anyOf(code, ["authentication", "unauthorized", "forbidden"])
  ) {
    return {
      kind: "unauthorized",
      whatHappened: "Lumenary could not verify your session.",
      safety: byScope(scope, acceptanceText, "No work control was accepted."),
      nextAction: "Sign in again, then retry this action.",
      retryable: false,
    };
  }
  const streamingDurable = operation === "stream-turn" && acceptance === "accepted-durable";
  if (streamingDurable && (status === 404 || code.includes("not_found"))) {
    return {
      kind: "failed",
      whatHappened: "This accepted response can no longer be found.",
      safety: acceptanceText,
      nextAction: "Refresh the conversation before deciding whether to start new work.",
      retryable: false,
    };
  }
  if (streamingDurable && status === 409) {
    return {
      kind: "safety-conflict",
      whatHappened: "Lumenary stopped replay because the accepted run identity conflicted.",
      safety: acceptanceText,
      nextAction: "Refresh the conversation; do not submit another copy automatically.",
      retryable: false,
    };
  }
  if (status === 409 && operation === "submit-turn") {
    return {
      kind: "busy",
      whatHappened: "This conversation is already handling another reply.",
      safety: acceptanceSafety("not-accepted"),
      nextAction: "Wait for the current reply to finish, then try this message again.",
      retryable: true,
      actionLabel: "Try again",
    };
  }
  if (operation === "interrupt-work" && status === 409) {
    return {
      kind: "retryable",
      whatHappened: "Lumenary could not interrupt this work.",
      safety: "No interrupt was accepted. The last confirmed work status is unchanged.",
      nextAction: "Refresh the work status, then retry only if it is still running.",
      retryable: true,
      actionLabel: "Refresh status",
    };
  }
  if (
    status === 502 ||
    status === 503 ||
    status === 504 ||
    (operation === "stream-work" && status === 404) ||
    anyOf(message, ["provider", "offline", "unavailable", "no response body"])
  ) {
    const base = { kind: "unavailable" as const, retryable: true, actionLabel: "Retry" };
    if (operation === "load-recents") {
      return {
        ...base,
        whatHappened: "Saved conversations are unavailable.",
        safety: "This is not an empty result. No conversations were deleted.",
        nextAction: "Retry loading Recents.",
      };
    }
    if (scope === "work") {
      return {
        ...base,
        whatHappened: "Live work information is unavailable.",
        safety:
          "This does not mean work is running or stopped; the current backend cannot verify it here.",
        nextAction: "Retry the live view. If it stays unavailable, check the execution provider.",
      };
    }
    return {
      ...base,
      whatHappened: "The response provider is unavailable.",
      safety: acceptanceText,
      nextAction: "Keep this message and retry when the provider is available.",
    };
  }
  if (
    status === 408 ||
    status === 429 ||
    (status !== undefined && status >= 500) ||
    anyOf(message, ["rate limit", "timeout", "temporar"])
  ) {
    return {
      kind: "retryable",
      whatHappened: byScope(
        scope,
        "Lumenary could not complete this reply right now.",
        "The work request could not be completed right now.",
      ),
      safety: byScope(scope, acceptanceText, "The last confirmed work status is unchanged."),
      nextAction: "Try again in a moment.",
      retryable: true,
      actionLabel: "Try again",
    };
  }
  if (
    status === undefined &&
    (operation === "stream-work" || anyOf(message, ["connection", "network", "fetch"]))
  ) {
    return {
      kind: "disconnected",
      whatHappened: byScope(
        scope,
        "The response connection ended before completion was confirmed.",
        "The live work connection ended.",
      ),
      safety: byScope(
        scope,
        acceptanceText,
        "The connection alone does not tell us whether work is running. No durable status is available yet.",
      ),
      nextAction: byScope(
        scope,
        "Retry the message if you do not receive a reply.",
        "Reconnect to request the latest available status.",
      ),
      retryable: true,
      actionLabel: byScope(scope, "Try again", "Reconnect"),
    };
  }
  if (scope === "work") {
    return {
      kind: "failed",
      whatHappened: "The work request failed.",
      safety: "The last confirmed work status is unchanged.",
      nextAction: "Review the diagnostics, then retry the supported action.",
      retryable: false,
    };
  }
  return {
    kind: "failed",
    whatHappened: "Lumenary could not complete this reply.",
    safety: acceptanceText,
    nextAction: "Review the diagnostics and try this message again if it is still needed.",
    retryable: true,
    actionLabel: "Try again",
  };
}

/** What the user is told about a failure in the given context. */
export function classifyFailure(failure: unknown, context: FailureContext): ErrorPresentation {
  const diagnostics = failureDiagnostics(failure);
  return { ...classify(failure, context, diagnostics), diagnostics };
}

/** The presentation shown when the API cannot be reached (health probe failed). */
export function offlinePresentation(): ErrorPresentation {
  return classifyFailure(new ApiClientError("offline", { code: "API_UNREACHABLE" }), {
    scope: "chat",
    operation: "connect",
    acceptance: "not-accepted",
  });
}
