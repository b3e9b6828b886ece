import { describe, expect, it } from "vitest";
import { ApiClientError } from "./apiClient";
import {
  type Acceptance,
  acceptanceSafety,
  classifyFailure,
  type ErrorPresentation,
  type FailureContext,
  failureDiagnostics,
  offlinePresentation,
} from "./failures";

const api = (status: number | undefined, code?: string, message = "server said no") =>
  new ApiClientError(message, {
    ...(status !== undefined ? { status } : {}),
    ...(code !== undefined ? { code } : {}),
  });

const chat = (
  operation?: FailureContext["operation"],
  acceptance?: Acceptance,
): FailureContext => ({
  scope: "chat",
  ...(operation ? { operation } : {}),
  ...(acceptance ? { acceptance } : {}),
});
const work = (operation?: FailureContext["operation"]): FailureContext => ({
  scope: "work",
  ...(operation ? { operation } : {}),
});

const DURABLE = acceptanceSafety("accepted-durable");
const NOT_ACCEPTED = acceptanceSafety("not-accepted");
const UNKNOWN = acceptanceSafety("unknown");

type Row = [string, unknown, FailureContext, Partial<ErrorPresentation>];

const rows: Row[] = [
  [
    "1: idempotency conflict",
    api(409, "IDEMPOTENCY_CONFLICT"),
    chat("submit-turn"),
    {
      kind: "safety-conflict",
      whatHappened: "This retry does not match the original accepted submission.",
      safety: "Lumenary stopped before risking duplicate or changed work.",
      retryable: false,
      actionLabel: undefined,
    },
  ],
  [
    "1: safety code with status 401",
    api(401, "AUTH_ORIGIN_SAFETY_CONFLICT"),
    chat("stream-turn", "accepted-durable"),
    { kind: "safety-conflict", retryable: false },
  ],
  [
    "1: stream frame conflict without status",
    api(undefined, "SSE_FRAME_MALFORMED_SAFETY_CONFLICT"),
    chat("stream-turn"),
    { kind: "safety-conflict" },
  ],
  [
    "2: 401 with durable acceptance",
    api(401),
    chat("stream-turn", "accepted-durable"),
    {
      kind: "unauthorized",
      whatHappened: "Lumenary could not verify your session.",
      safety: DURABLE,
      nextAction: "Sign in again, then retry this action.",
      retryable: false,
    },
  ],
  [
    "2: plain Not authenticated, work scope",
    new Error("Not authenticated"),
    work("read-work"),
    { kind: "unauthorized", safety: "No work control was accepted." },
  ],
  ["2: 403", api(403), chat("load-history", "not-accepted"), { kind: "unauthorized" }],
  [
    "2: code mentioning forbidden",
    api(undefined, "FORBIDDEN_SCOPE"),
    chat(),
    { kind: "unauthorized", safety: UNKNOWN },
  ],
  [
    "3: 404 while streaming a durable turn",
    api(404),
    chat("stream-turn", "accepted-durable"),
    {
      kind: "failed",
      whatHappened: "This accepted response can no longer be found.",
      safety: DURABLE,
      nextAction: "Refresh the conversation before deciding whether to start new work.",
      retryable: false,
      actionLabel: undefined,
    },
  ],
  [
    "3: RUN_NOT_FOUND code while streaming a durable turn",
    api(undefined, "RUN_NOT_FOUND"),
    chat("stream-turn", "accepted-durable"),
    { kind: "failed", whatHappened: "This accepted response can no longer be found." },
  ],
  [
    "10: 404 while streaming a turn that was not accepted",
    api(404),
    chat("stream-turn", "not-accepted"),
    {
      kind: "failed",
      whatHappened: "Lumenary could not complete this reply.",
      safety: NOT_ACCEPTED,
      retryable: true,
      actionLabel: "Try again",
    },
  ],
  [
    "4: 409 while streaming a durable turn",
    api(409),
    chat("stream-turn", "accepted-durable"),
    {
      kind: "safety-conflict",
      whatHappened: "Lumenary stopped replay because the accepted run identity conflicted.",
      safety: DURABLE,
      nextAction: "Refresh the conversation; do not submit another copy automatically.",
      retryable: false,
    },
  ],
  [
    "10: 409 while streaming a transient turn",
    api(409),
    chat("stream-turn", "accepted-transient"),
    { kind: "failed", safety: acceptanceSafety("accepted-transient") },
  ],
  [
    "5: 409 on submit with another acceptance",
    api(409),
    chat("submit-turn", "accepted-durable"),
    {
      kind: "busy",
      whatHappened: "This conversation is already handling another reply.",
      safety: NOT_ACCEPTED,
      nextAction: "Wait for the current reply to finish, then try this message again.",
      retryable: true,
      actionLabel: "Try again",
    },
  ],
  [
    "6: 409 on interrupting work",
    api(409),
    work("interrupt-work"),
    {
      kind: "retryable",
      whatHappened: "Lumenary could not interrupt this work.",
      safety: "No interrupt was accepted. The last confirmed work status is unchanged.",
      nextAction: "Refresh the work status, then retry only if it is still running.",
      actionLabel: "Refresh status",
    },
  ],
  [
    "7: 503 while loading Recents",
    api(503),
    chat("load-recents"),
    {
      kind: "unavailable",
      whatHappened: "Saved conversations are unavailable.",
      safety: "This is not an empty result. No conversations were deleted.",
      nextAction: "Retry loading Recents.",
      retryable: true,
      actionLabel: "Retry",
    },
  ],
  [
    "7: 404 on the live work stream",
    api(404),
    work("stream-work"),
    {
      kind: "unavailable",
      whatHappened: "Live work information is unavailable.",
      safety:
        "This does not mean work is running or stopped; the current backend cannot verify it here.",
      nextAction: "Retry the live view. If it stays unavailable, check the execution provider.",
    },
  ],
  [
    "7: 502 in chat",
    api(502),
    chat("stream-turn", "not-accepted"),
    {
      kind: "unavailable",
      whatHappened: "The response provider is unavailable.",
      safety: NOT_ACCEPTED,
      nextAction: "Keep this message and retry when the provider is available.",
    },
  ],
  ["7: 504", api(504), chat("stream-turn"), { kind: "unavailable", safety: UNKNOWN }],
  [
    "7: message naming the provider",
    new Error("Model provider failed"),
    chat("stream-turn"),
    { kind: "unavailable" },
  ],
  [
    "7: no response body",
    new Error("No response body"),
    chat("stream-turn"),
    { kind: "unavailable" },
  ],
  [
    "8: 500 in chat",
    api(500),
    chat("stream-turn", "accepted-transient"),
    {
      kind: "retryable",
      whatHappened: "Lumenary could not complete this reply right now.",
      safety: acceptanceSafety("accepted-transient"),
      nextAction: "Try again in a moment.",
      retryable: true,
      actionLabel: "Try again",
    },
  ],
  [
    "8: 429 in work",
    api(429),
    work("read-work"),
    {
      kind: "retryable",
      whatHappened: "The work request could not be completed right now.",
      safety: "The last confirmed work status is unchanged.",
    },
  ],
  [
    "8: the platform's time-out",
    new DOMException("The operation was aborted due to timeout", "TimeoutError"),
    chat("load-history", "not-accepted"),
    { kind: "retryable", diagnostics: expect.objectContaining({ rawCode: "TIMEOUT" }) },
  ],
  [
    "9: fetch failure without status in chat",
    new TypeError("Failed to fetch"),
    chat("stream-turn", "accepted-transient"),
    {
      kind: "disconnected",
      whatHappened: "The response connection ended before completion was confirmed.",
      safety: acceptanceSafety("accepted-transient"),
      nextAction: "Retry the message if you do not receive a reply.",
      retryable: true,
      actionLabel: "Try again",
    },
  ],
  [
    "9: fetch failure without status in work",
    new TypeError("fetch failed"),
    work("read-work"),
    {
      kind: "disconnected",
      whatHappened: "The live work connection ended.",
      safety:
        "The connection alone does not tell us whether work is running. No durable status is available yet.",
      nextAction: "Reconnect to request the latest available status.",
      actionLabel: "Reconnect",
    },
  ],
  [
    "9: anything without status on the live work stream",
    new Error("stream closed"),
    work("stream-work"),
    { kind: "disconnected" },
  ],
  [
    "10: unmatched work failure",
    api(400),
    work("read-work"),
    {
      kind: "failed",
      whatHappened: "The work request failed.",
      safety: "The last confirmed work status is unchanged.",
      nextAction: "Review the diagnostics, then retry the supported action.",
      retryable: false,
      actionLabel: undefined,
    },
  ],
  [
    "10: unmatched chat failure",
    "something odd",
    chat(),
    {
      kind: "failed",
      whatHappened: "Lumenary could not complete this reply.",
      safety: UNKNOWN,
      nextAction: "Review the diagnostics and try this message again if it is still needed.",
      retryable: true,
      actionLabel: "Try again",
    },
  ],
];

describe("classifyFailure", () => {
  it.each(rows)("%s", (_label, failure, context, expected) => {
    const presentation = classifyFailure(failure, context);
    expect(presentation).toMatchObject(
      Object.fromEntries(Object.entries(expected).filter(([, v]) => v !== undefined)),
    );
    for (const [key, value] of Object.entries(expected)) {
      if (value === undefined) expect(presentation).not.toHaveProperty(key);
    }
  });
});

describe("failureDiagnostics", () => {
  it.each([
    [
      new ApiClientError("Thread not found", { status: 404, code: "HTTP_404", requestId: "req-9" }),
      { requestId: "req-9", rawCode: "HTTP_404", status: 404, rawMessage: "Thread not found" },
    ],
    [
      new DOMException("The operation was aborted due to timeout", "TimeoutError"),
      { rawCode: "TIMEOUT", rawMessage: "The operation was aborted due to timeout" },
    ],
    [new TypeError("Failed to fetch"), { rawCode: "CLIENT_ERROR", rawMessage: "Failed to fetch" }],
    ["plain text", { rawCode: "CLIENT_ERROR", rawMessage: "plain text" }],
  ])("of %o", (failure, expected) => {
    expect(failureDiagnostics(failure)).toEqual(expected);
  });
});

describe("offlinePresentation", () => {
  it("is the unavailable presentation of an unreachable API", () => {
    expect(offlinePresentation()).toEqual({
      kind: "unavailable",
      whatHappened: "The response provider is unavailable.",
      safety: "This message was not accepted. It is still here and ready to retry.",
      nextAction: "Keep this message and retry when the provider is available.",
      retryable: true,
      actionLabel: "Retry",
      diagnostics: { rawCode: "API_UNREACHABLE", rawMessage: "offline" },
    });
  });
});
