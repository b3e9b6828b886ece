import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { buildSettings } from "../build-settings";
import { deferred, FakeFetch } from "../testing/fakeFetch";
import {
  type ActiveAuth,
  ApiClientError,
  activateAuth,
  apiBaseUrl,
  assertAuthGeneration,
  assertAuthSnapshot,
  authenticatedJson,
  authenticatedVoid,
  authFetch,
  beginSelection,
  computeSessionIdentity,
  createActiveAuth,
  currentAuthGeneration,
  deactivateAuth,
  errorFromResponse,
  probeHealth,
  resetApiClientForTests,
  responseAuthBinding,
  setRefreshAuthentication,
  setUnauthorizedHandler,
  shareRefresh,
} from "./apiClient";

const ORIGIN = "http://127.0.0.1:3847";
let net: FakeFetch;

function activate(bearer = "tok-1", origin = ORIGIN): ActiveAuth {
  const record = createActiveAuth({
    source: "workos",
    principalId: "user-1",
    apiOrigin: origin,
    sessionIdentity: `credential:${bearer}`,
    bearer,
  });
  activateAuth(record, beginSelection());
  return record;
}

const bearerHeader = { Authorization: "Bearer caller-supplied" };

beforeEach(() => {
  resetApiClientForTests();
  net = new FakeFetch().install();
});

afterEach(() => {
  net.restore();
  vi.useRealTimers();
  buildSettings.hostedApiOrigin = "";
});

describe("apiBaseUrl", () => {
  it.each([
    ["", ORIGIN],
    ["https://api.example.com", "https://api.example.com"],
    ["https://api.example.com/", "https://api.example.com"],
    ["https://api.example.com///", "https://api.example.com"],
  ])("hosted setting %j gives %s", (setting, expected) => {
    buildSettings.hostedApiOrigin = setting;
    expect(apiBaseUrl()).toBe(expected);
  });

  // A page served by a local API on another port talks to that server; the
  // shell's test mode names its own. Anything else keeps the default port.
  it.each([
    [{ location: { origin: "http://127.0.0.1:41234" } }, "", "http://127.0.0.1:41234"],
    [{ location: { origin: "http://localhost:1420" } }, "", ORIGIN],
    [{ location: { origin: "lumenary://localhost" } }, "", ORIGIN],
    [{ location: { origin: "http://127.0.0.1:41234.evil.example" } }, "", ORIGIN],
    [{ __LUMENARY_TEST_API_ORIGIN__: "http://127.0.0.1:5050" }, "", "http://127.0.0.1:5050"],
    [{ __LUMENARY_TEST_API_ORIGIN__: "https://evil.example" }, "", ORIGIN],
    [
      { location: { origin: "http://127.0.0.1:41234" } },
      "https://api.example.com",
      "https://api.example.com",
    ],
  ])("page globals %j with hosted setting %j give %s", (globals, hosted, expected) => {
    for (const [name, value] of Object.entries(globals)) vi.stubGlobal(name, value);
    try {
      buildSettings.hostedApiOrigin = hosted;
      expect(apiBaseUrl()).toBe(expected);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("authentication records", () => {
  it("derives the session identity from source, origin and token", async () => {
    expect(await computeSessionIdentity("workos", ORIGIN, "tok-1")).toBe(
      "credential:888680eb02fbc1dc821860f6376b5c6d0b42fda9c8fdbd9d82c74f17efe9413e",
    );
  });

  it("snapshots carry the recovery identity as compact ordered JSON", () => {
    activate();
    expect(currentAuthGeneration()).toMatchObject({
      generation: 1,
      recoveryIdentity: `{"principalId":"user-1","apiOrigin":"${ORIGIN}","source":"workos"}`,
    });
  });

  it("refuses an activation whose selection was superseded and aborts its record", () => {
    const selection = beginSelection();
    beginSelection();
    const record = createActiveAuth({
      source: "pat",
      principalId: "u",
      apiOrigin: ORIGIN,
      sessionIdentity: "credential:x",
      bearer: "t",
    });
    expect(() => activateAuth(record, selection)).toThrow(
      expect.objectContaining({
        code: "AUTH_GENERATION_SAFETY_CONFLICT",
        message: "Authentication selection was superseded by a newer session",
      }),
    );
    expect(record.controller.signal.aborted).toBe(true);
    expect(currentAuthGeneration()).toBeUndefined();
  });

  it("a new activation aborts the previous record and its requests", async () => {
    const first = activate("a");
    net.route("GET", "/slow", () => deferred<never>().promise);
    const pending = authFetch(`${ORIGIN}/slow`, { headers: bearerHeader });
    activate("b");
    expect(first.controller.signal.aborted).toBe(true);
    await expect(pending).rejects.toMatchObject({ name: "AbortError" });
  });

  it("checks snapshots by generation and by identity", () => {
    const record = activate();
    expect(() => assertAuthSnapshot(record.generation, record.sessionIdentity)).not.toThrow();
    expect(() => assertAuthGeneration(record.generation)).not.toThrow();
    const inactive = {
      code: "AUTH_GENERATION_SAFETY_CONFLICT",
      message: "Result belongs to an inactive authentication session",
    };
    expect(() => assertAuthSnapshot(record.generation, "credential:other")).toThrow(
      expect.objectContaining(inactive),
    );
    expect(() => assertAuthGeneration(record.generation + 1)).toThrow(
      expect.objectContaining(inactive),
    );
    deactivateAuth();
    expect(() => assertAuthGeneration(record.generation)).toThrow(
      expect.objectContaining(inactive),
    );
  });
});

describe("authFetch", () => {
  it("passes requests without Authorization through unchanged and unbound", async () => {
    net.route("GET", "https://elsewhere.example/x", { json: { ok: 1 } });
    const response = await authFetch("https://elsewhere.example/x");
    expect(responseAuthBinding(response)).toBeUndefined();
    expect(net.requests[0]?.headers.has("Authorization")).toBe(false);
  });

  it("fails without an active authentication", async () => {
    await expect(authFetch(`${ORIGIN}/x`, { headers: bearerHeader })).rejects.toMatchObject({
      code: "AUTH_SESSION_MISSING",
      message: "No active authentication session",
    });
    expect(net.requests).toHaveLength(0);
  });

  it.each([
    [`${ORIGIN}/sessions`, true],
    [ORIGIN, true],
    [new URL(`${ORIGIN}/models`), true],
    [`${ORIGIN}0/sessions`, false],
    ["http://127.0.0.1:3847.evil.example/x", false],
    ["http://127.0.0.1:3847@evil.example/x", false],
    ["https://evil.example/sessions", false],
    ["http://localhost:3847/sessions", false],
  ])("pins %s to the origin (allowed: %s)", async (url, allowed) => {
    activate();
    net.route(undefined, () => true, { json: {} });
    const attempt = authFetch(url, { headers: bearerHeader });
    if (allowed) {
      await expect(attempt).resolves.toBeDefined();
      expect(net.requests).toHaveLength(1);
    } else {
      await expect(attempt).rejects.toMatchObject({
        code: "AUTH_ORIGIN_SAFETY_CONFLICT",
        message: "Authenticated request attempted to leave the pinned API origin",
      });
      expect(net.requests).toHaveLength(0);
    }
  });

  it("replaces the caller's Authorization with the record's bearer and binds the response", async () => {
    const record = activate("tok-live");
    net.route("GET", "/sessions", { json: { sessions: [] } });
    const response = await authFetch(`${ORIGIN}/sessions`, {
      headers: { Authorization: "Bearer stale", "X-Extra": "1" },
    });
    expect(net.requests[0]?.headers.get("Authorization")).toBe("Bearer tok-live");
    expect(net.requests[0]?.headers.get("X-Extra")).toBe("1");
    expect(responseAuthBinding(response)).toBe(record);
    expect(response.status).toBe(200);
    expect(await response.json()).toEqual({ sessions: [] });
  });

  it("combines the caller's signal with the record's", async () => {
    activate();
    net.route("GET", "/slow", () => deferred<never>().promise);
    const caller = new AbortController();
    const pending = authFetch(`${ORIGIN}/slow`, { headers: bearerHeader, signal: caller.signal });
    caller.abort();
    await expect(pending).rejects.toMatchObject({ name: "AbortError" });
  });

  it("refuses a body read after the authentication ended", async () => {
    activate();
    net.route("GET", "/sessions", { json: { sessions: [] } });
    const response = await authFetch(`${ORIGIN}/sessions`, { headers: bearerHeader });
    deactivateAuth();
    await expect(response.json()).rejects.toMatchObject({
      code: "AUTH_GENERATION_SAFETY_CONFLICT",
      message: "Response belongs to an inactive authentication session",
    });
  });

  it("refuses a response that arrives after a new activation", async () => {
    activate("a");
    const gate = deferred<{ json: unknown }>();
    net.route("GET", "/x", () => gate.promise);
    const pending = authFetch(`${ORIGIN}/x`, { headers: bearerHeader });
    gate.resolve({ json: {} });
    const response = await pending;
    activate("b");
    await expect(response.text()).rejects.toMatchObject({
      code: "AUTH_GENERATION_SAFETY_CONFLICT",
    });
  });

  it("shares one refresh between concurrent 401s and retries both with the new token", async () => {
    const record = activate("old");
    const gate = deferred<string | undefined>();
    const refreshes = vi.fn(() => gate.promise);
    setRefreshAuthentication((r) => shareRefresh(r, refreshes));
    net.route("GET", "/a", (req) =>
      req.headers.get("Authorization") === "Bearer new" ? { json: "a" } : { status: 401 },
    );
    net.route("GET", "/b", (req) =>
      req.headers.get("Authorization") === "Bearer new" ? { json: "b" } : { status: 401 },
    );
    const a = authFetch(`${ORIGIN}/a`, { headers: bearerHeader });
    const b = authFetch(`${ORIGIN}/b`, { headers: bearerHeader });
    await vi.waitFor(() => expect(refreshes).toHaveBeenCalledTimes(1));
    record.bearer = "new";
    gate.resolve("new");
    const [ra, rb] = await Promise.all([a, b]);
    expect(await ra.json()).toBe("a");
    expect(await rb.json()).toBe("b");
    expect(refreshes).toHaveBeenCalledTimes(1);
    expect(record.refreshInFlight).toBeUndefined();
    const retried = net.requests.filter((r) => r.headers.get("Authorization") === "Bearer new");
    expect(retried.map((r) => r.url).sort()).toEqual([`${ORIGIN}/a`, `${ORIGIN}/b`]);
  });

  it("retries once; a second 401 is returned bound, without a second refresh or the handler", async () => {
    const record = activate();
    const refresh = vi.fn(async () => "fresh");
    const handler = vi.fn();
    setRefreshAuthentication(refresh);
    setUnauthorizedHandler(handler);
    net.route("POST", "/chat", { status: 401 });
    const response = await authFetch(`${ORIGIN}/chat`, {
      method: "POST",
      headers: bearerHeader,
      body: '{"x":1}',
    });
    expect(response.status).toBe(401);
    expect(responseAuthBinding(response)).toBe(record);
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(handler).not.toHaveBeenCalled();
    expect(net.requests.map((r) => [r.headers.get("Authorization"), r.body])).toEqual([
      ["Bearer tok-1", '{"x":1}'],
      ["Bearer fresh", '{"x":1}'],
    ]);
  });

  it("calls the unauthorized handler when no token comes back", async () => {
    const record = activate();
    const handler = vi.fn();
    setRefreshAuthentication(async () => undefined);
    setUnauthorizedHandler(handler);
    net.route("GET", "/me/profile", { status: 401 });
    const response = await authFetch(`${ORIGIN}/me/profile`, { headers: bearerHeader });
    expect(response.status).toBe(401);
    expect(responseAuthBinding(response)).toBe(record);
    expect(handler).toHaveBeenCalledTimes(1);
    expect(net.requests).toHaveLength(1);
  });

  it("returns a 401 from /auth/refresh raw, without refresh, binding or handler", async () => {
    activate();
    const refresh = vi.fn(async () => "x");
    const handler = vi.fn();
    setRefreshAuthentication(refresh);
    setUnauthorizedHandler(handler);
    net.route("POST", "/auth/refresh", { status: 401 });
    const response = await authFetch(`${ORIGIN}/auth/refresh`, {
      method: "POST",
      headers: bearerHeader,
    });
    expect(response.status).toBe(401);
    expect(responseAuthBinding(response)).toBeUndefined();
    expect(refresh).not.toHaveBeenCalled();
    expect(handler).not.toHaveBeenCalled();
  });

  it("lets safety conflicts raised by the refresh propagate", async () => {
    activate();
    setRefreshAuthentication(async () => {
      throw new ApiClientError("Refreshed credential resolved to a different principal", {
        code: "AUTH_PRINCIPAL_SAFETY_CONFLICT",
      });
    });
    net.route("GET", "/x", { status: 401 });
    await expect(authFetch(`${ORIGIN}/x`, { headers: bearerHeader })).rejects.toMatchObject({
      code: "AUTH_PRINCIPAL_SAFETY_CONFLICT",
    });
  });
});

describe("errorFromResponse", () => {
  const cases: [string, number, Record<string, string>, string, object][] = [
    [
      '{"error":"Thread not found"}',
      404,
      {},
      "FB",
      { message: "Thread not found", code: "HTTP_404" },
    ],
    [
      '{"error":{"code":"RATE","message":"Slow down"}}',
      429,
      {},
      "FB",
      { message: "Slow down", code: "RATE" },
    ],
    [
      '{"message":"Bad input","code":"INVALID"}',
      400,
      {},
      "FB",
      { message: "Bad input", code: "INVALID" },
    ],
    [
      "upstream exploded",
      500,
      {},
      "FB",
      { message: "upstream exploded", code: "HTTP_500", payload: { message: "upstream exploded" } },
    ],
    [
      "",
      502,
      {},
      "SESSIONS_LIST_FAILED",
      { message: "SESSIONS_LIST_FAILED", code: "HTTP_502", payload: undefined },
    ],
    ['{"other":1}', 418, {}, "FB", { message: "FB", code: "HTTP_418" }],
    [
      "{}",
      500,
      { "request-id": "second", "x-correlation-id": "third" },
      "FB",
      { requestId: "second" },
    ],
    [
      "{}",
      500,
      { "x-correlation-id": "third", "x-request-id": "first" },
      "FB",
      { requestId: "first" },
    ],
  ];
  it.each(cases)("body %j with status %i", async (body, status, headers, fallback, expected) => {
    const error = await errorFromResponse(
      new Response(body || null, { status, headers }),
      fallback,
    );
    expect(error).toBeInstanceOf(ApiClientError);
    expect(error.name).toBe("ApiClientError");
    expect(error.status).toBe(status);
    expect(error).toMatchObject(expected);
  });
});

describe("probeHealth", () => {
  it("sends GET /health without credentials and reports success", async () => {
    activate();
    net.route("GET", "/health", { json: { ok: true } });
    expect(await probeHealth()).toBe(true);
    expect(net.requests[0]?.url).toBe(`${ORIGIN}/health`);
    expect(net.requests[0]?.headers.has("Authorization")).toBe(false);
  });

  it.each([
    ["an unsuccessful status", { status: 503 }],
    ["a network failure", new TypeError("fetch failed")],
  ])("is false on %s", async (_label, answer) => {
    net.route("GET", "/health", answer);
    expect(await probeHealth()).toBe(false);
  });

  it("gives up after 3000 ms", async () => {
    vi.useFakeTimers();
    net.route("GET", "/health", () => deferred<never>().promise);
    const result = probeHealth();
    await vi.advanceTimersByTimeAsync(2999);
    expect(net.requests[0]?.signal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await result).toBe(false);
  });
});

describe("authenticated operations", () => {
  it("fail at once with a plain 'Not authenticated' when signed out", async () => {
    await expect(
      authenticatedJson({ path: "/devices", failure: { style: "status", message: "x: " } }),
    ).rejects.toThrow(new Error("Not authenticated"));
    expect(net.requests).toHaveLength(0);
  });

  it("send JSON bodies with the content type and the bearer", async () => {
    activate();
    net.route("PUT", "/devices/rename", { json: { devices: [] } });
    await authenticatedJson({
      method: "PUT",
      path: "/devices/rename",
      json: { deviceId: "d", name: "n" },
      timeoutMs: 10000,
      failure: { style: "status", message: "Failed to rename device: " },
    });
    const request = net.requests[0]!;
    expect(request.headers.get("Content-Type")).toBe("application/json");
    expect(request.headers.get("Authorization")).toBe("Bearer tok-1");
    expect(request.body).toBe('{"deviceId":"d","name":"n"}');
  });

  it.each([
    [
      { style: "status", message: "Failed to fetch devices: " },
      '{"error":"nope"}',
      "Failed to fetch devices: 500",
    ],
    [
      { style: "server", message: "Failed to save key: " },
      '{"error":"Key rejected"}',
      "Key rejected",
    ],
    [{ style: "server", message: "Failed to save key: " }, "<html>", "Failed to save key: 500"],
    [
      { style: "server", message: (s: number) => `Upload failed (${s})` },
      "",
      "Upload failed (500)",
    ],
    [{ style: "api", fallbackCode: "SESSIONS_LIST_FAILED" }, "", "SESSIONS_LIST_FAILED"],
  ] as const)("fail in style %j", async (failure, body, message) => {
    activate();
    net.route(undefined, "/op", { status: 500, text: body });
    const attempt = authenticatedVoid({ method: "POST", path: "/op", failure });
    await expect(attempt).rejects.toThrow(message);
    await attempt.catch((error: unknown) => {
      expect(error instanceof ApiClientError).toBe(failure.style === "api");
    });
  });

  it("stop at their own time limit with the platform's time-out error", async () => {
    vi.useFakeTimers();
    activate();
    net.route("GET", "/devices", () => deferred<never>().promise);
    const attempt = authenticatedJson({
      path: "/devices",
      timeoutMs: 10000,
      failure: { style: "status", message: "Failed to fetch devices: " },
    });
    const settled = attempt.catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(10000);
    expect(await settled).toMatchObject({ name: "TimeoutError" });
  });
});
