import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { buildSettings } from "../build-settings";
import { type FakeBridge, installFakeBridge } from "../testing/fakeBridge";
import {
  controlledBody,
  deferred,
  FakeFetch,
  type RecordedRequest,
  type ResponderValue,
} from "../testing/fakeFetch";
import { installStorage, type MemoryStorage } from "../testing/fakeStorage";
import { activateTestSession } from "../testing/testSession";
import { currentActiveAuth } from "./activeAuth";
import {
  authFetch,
  currentAuthGeneration,
  currentBearer,
  deactivateAuth,
  isServiceMessage,
  resetApiClientForTests,
  setUnauthorizedHandler,
} from "./apiClient";
import { classifyFailure } from "./failures";
import { SESSION_STORAGE_KEY, type StoredSession, serializeSession } from "./sessionStore";
import {
  CALLBACK_NO_CODE,
  CALLBACK_STATE_MISMATCH,
  completeSignInCallback,
  DESKTOP_STATE_MISMATCH,
  OAUTH_STATE_KEY,
  registerTokenRefresh,
  STORAGE_BLOCKED_MESSAGE,
  selectAuthentication,
  setSignOutCleanup,
  signIn,
  signOut,
  toStoredSession,
} from "./signIn";

const ORIGIN = "http://127.0.0.1:3847";

const stored: StoredSession = {
  accessToken: "acc-1",
  refreshToken: "ref-1",
  user: { id: "wos_1", email: "a@example.com" },
  obtainedAt: "2025-01-15T12:00:00.000Z",
};

let net: FakeFetch;
let local: MemoryStorage & { restore(): void };
let perWindow: MemoryStorage & { restore(): void };
let shell: FakeBridge | undefined;
let stubbedWindow = false;

/** GET /me answers by token: a map from token to principal, or a status. */
function routeMe(principals: Record<string, string | number>) {
  net.route("GET", "/me", (req: RecordedRequest) => {
    const token = req.headers.get("Authorization")?.replace("Bearer ", "") ?? "";
    const answer = principals[token];
    if (typeof answer === "string") return { json: { user: { id: answer } } };
    return { status: answer ?? 401, json: { error: "Unauthorized" } };
  });
}

function stubBrowserWindow(url: string) {
  const u = new URL(url);
  const assign = vi.fn();
  (globalThis as { window?: unknown }).window = {
    location: { origin: u.origin, search: u.search, assign },
  };
  stubbedWindow = true;
  return assign;
}

beforeEach(() => {
  resetApiClientForTests();
  registerTokenRefresh();
  net = new FakeFetch().install();
  local = installStorage("localStorage");
  perWindow = installStorage("sessionStorage");
});

afterEach(() => {
  net.restore();
  local.restore();
  perWindow.restore();
  shell?.uninstall();
  shell = undefined;
  if (stubbedWindow) delete (globalThis as { window?: unknown }).window;
  stubbedWindow = false;
  setSignOutCleanup(undefined);
  vi.useRealTimers();
});

describe("toStoredSession", () => {
  it.each([
    [
      { accessToken: "a", refreshToken: "r", user: { id: "u", email: "e@x" } },
      { accessToken: "a", refreshToken: "r", user: { id: "u", email: "e@x" } },
    ],
    [
      { accessToken: "a", user: { id: "u" } },
      { accessToken: "a", refreshToken: null, user: { id: "u", email: null } },
    ],
    [{ accessToken: "a" }, { accessToken: "a", refreshToken: null }],
  ])("builds %j", (response, expected) => {
    const session = toStoredSession(response, new Date("2025-03-01T08:09:10.123Z"));
    expect(session).toEqual({ ...expected, obtainedAt: "2025-03-01T08:09:10.123Z" });
    if (!("user" in expected)) expect(session).not.toHaveProperty("user");
  });
});

describe("selectAuthentication", () => {
  it("activates a valid stored session", async () => {
    local.setItem(SESSION_STORAGE_KEY, serializeSession(stored));
    routeMe({ "acc-1": "principal-1" });
    const snapshot = await selectAuthentication();
    expect(snapshot).toMatchObject({
      source: "workos",
      principalId: "principal-1",
      apiOrigin: ORIGIN,
    });
    expect(snapshot?.sessionIdentity).toMatch(/^credential:[0-9a-f]{64}$/);
    expect(currentBearer()).toBe("acc-1");
    expect(net.requests.map((r) => `${r.method} ${r.url}`)).toEqual([`GET ${ORIGIN}/me`]);
  });

  it("refreshes once on 401, keeps the old refresh token and user, and replaces the stored record", async () => {
    local.setItem(SESSION_STORAGE_KEY, serializeSession(stored));
    routeMe({ "acc-2": "principal-1" });
    net.route("POST", "/auth/refresh", { json: { accessToken: "acc-2" } });
    const snapshot = await selectAuthentication();
    expect(snapshot?.principalId).toBe("principal-1");
    expect(currentBearer()).toBe("acc-2");
    expect(JSON.parse(net.requestsTo("/auth/refresh")[0]!.body!)).toEqual({
      refresh_token: "ref-1",
    });
    const saved = JSON.parse(local.getItem(SESSION_STORAGE_KEY)!) as StoredSession;
    expect(saved).toMatchObject({ accessToken: "acc-2", refreshToken: "ref-1", user: stored.user });
    expect(currentActiveAuth()?.workosSession?.accessToken).toBe("acc-2");
  });

  it("fails with the 401 (unauthorized) when there is no refresh token", async () => {
    local.setItem(SESSION_STORAGE_KEY, serializeSession({ ...stored, refreshToken: null }));
    routeMe({});
    const failure = await selectAuthentication().catch((e: unknown) => e);
    expect(failure).toMatchObject({ name: "ApiClientError", status: 401 });
    expect(classifyFailure(failure, { scope: "chat", operation: "connect" }).kind).toBe(
      "unauthorized",
    );
    expect(net.requestsTo("/auth/refresh")).toHaveLength(0);
  });

  it.each([
    [
      "another WorkOS user",
      { json: { accessToken: "acc-2", user: { id: "wos_other" } } },
      "AUTH_PRINCIPAL_SAFETY_CONFLICT",
      "safety-conflict",
    ],
    ["no access token", { json: { refreshToken: "r" } }, "AUTH_REFRESH_MALFORMED", "failed"],
    ["a 400 refusal", { status: 400, json: { error: "bad refresh" } }, "HTTP_400", "failed"],
    ["a 401 refusal", { status: 401 }, "HTTP_401", "unauthorized"],
  ])("fails on a refresh with %s, storing nothing", async (_label, answer, code, kind) => {
    local.setItem(SESSION_STORAGE_KEY, serializeSession(stored));
    routeMe({ "acc-2": "principal-1" });
    net.route("POST", "/auth/refresh", answer);
    const failure = await selectAuthentication().catch((e: unknown) => e);
    expect(failure).toMatchObject({ code });
    expect(classifyFailure(failure, { scope: "chat", operation: "connect" }).kind).toBe(kind);
    expect(local.getItem(SESSION_STORAGE_KEY)).toBe(serializeSession(stored));
    expect(currentAuthGeneration()).toBeUndefined();
  });

  it.each([
    ["lumenary_secret", "pat"],
    ["lumenary-secret", "legacy"],
    ["legacy-token", "legacy"],
  ])("uses the fallback token %s with source %s", async (token, source) => {
    shell = installFakeBridge({
      fetch: net.fetch,
      commands: { read_session: () => "", read_auth_token: () => `${token}\n` },
    });
    routeMe({ [token]: "principal-9" });
    expect(await selectAuthentication()).toMatchObject({ source, principalId: "principal-9" });
  });

  it.each<[string, () => ResponderValue | Promise<ResponderValue>]>([
    ["never answers", () => new Promise<never>(() => {})],
    ["answers but never sends its body", () => ({ body: controlledBody().stream })],
  ])(
    "gives up when GET /me %s, after 10 s, as a start-up error with a retry",
    async (_case, me) => {
      local.setItem(SESSION_STORAGE_KEY, serializeSession(stored));
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
      net.route("GET", "/me", me);
      const selection = selectAuthentication().catch((e: unknown) => e);
      // (vi.waitFor would move the fake clock on.)
      for (let turn = 0; turn < 50 && net.requestsTo("/me").length === 0; turn++) {
        await vi.advanceTimersByTimeAsync(0);
      }
      expect(net.requestsTo("/me")).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(9_999);
      let settled = false;
      void selection.then(() => {
        settled = true;
      });
      await Promise.resolve();
      expect(settled).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      const failure = await selection;
      vi.useRealTimers();
      expect(failure).toMatchObject({ name: "TimeoutError" });
      const presentation = classifyFailure(failure, {
        scope: "chat",
        operation: "connect",
        acceptance: "not-accepted",
      });
      expect(presentation.kind).not.toBe("unauthorized");
      expect(presentation).toMatchObject({ retryable: true, actionLabel: "Try again" });
      expect(currentActiveAuth()).toBeUndefined();
    },
  );

  it.each<[string, unknown]>([
    ["without an id", { email: "a@example.com" }],
    ["with an empty id", { id: "", email: "a@example.com" }],
  ])(
    "takes a refresh whose user comes %s as the same user, keeping the old one",
    async (_case, user) => {
      local.setItem(SESSION_STORAGE_KEY, serializeSession(stored));
      routeMe({ "acc-1": 401, "acc-2": "principal-1" });
      net.route("POST", "/auth/refresh", { json: { accessToken: "acc-2", user } });
      const snapshot = await selectAuthentication();
      expect(snapshot?.principalId).toBe("principal-1");
      expect(JSON.parse(local.getItem(SESSION_STORAGE_KEY)!).user).toEqual(stored.user);
    },
  );

  it("gives none without any credential", async () => {
    expect(await selectAuthentication()).toBeUndefined();
    expect(net.requests).toHaveLength(0);
  });

  it("fails when the principal response has no user id", async () => {
    local.setItem(SESSION_STORAGE_KEY, serializeSession(stored));
    net.route("GET", "/me", { json: { user: {} } });
    await expect(selectAuthentication()).rejects.toMatchObject({
      code: "AUTH_PRINCIPAL_MALFORMED",
      message: "Authenticated principal response did not contain user.id",
    });
  });

  it.each([
    ["a newer selection", () => void selectAuthentication().catch(() => {})],
    ["a sign-out", () => deactivateAuth()],
  ])("is superseded by %s", async (_label, interrupt) => {
    local.setItem(SESSION_STORAGE_KEY, serializeSession(stored));
    const gate = deferred<{ json: unknown }>();
    net.route("GET", "/me", () => gate.promise, { times: 1 });
    routeMe({ "acc-1": "principal-1" });
    const first = selectAuthentication();
    await vi.waitFor(() => expect(net.requests).toHaveLength(1));
    interrupt();
    gate.resolve({ json: { user: { id: "principal-1" } } });
    await expect(first).rejects.toMatchObject({
      code: "AUTH_GENERATION_SAFETY_CONFLICT",
      message: "Authentication selection was superseded",
    });
  });
});

describe("refresh during work", () => {
  async function signedIn() {
    local.setItem(SESSION_STORAGE_KEY, serializeSession(stored));
    routeMe({
      "acc-1": "principal-1",
      "acc-2": "principal-1",
      "acc-x": "principal-x",
      "acc-busy": 502,
      "acc-refused-401": 401,
      "acc-refused-403": 403,
    });
    return (await selectAuthentication())!;
  }

  it("sends one POST /auth/refresh for two racing 401s and retries both with the new token", async () => {
    const before = await signedIn();
    const gate = deferred<{ json: unknown }>();
    net.route("POST", "/auth/refresh", () => gate.promise);
    const answer = (req: RecordedRequest) =>
      req.headers.get("Authorization") === "Bearer acc-2"
        ? { json: { ok: req.url } }
        : { status: 401 };
    net.route("GET", "/sessions", answer);
    net.route("GET", "/models", answer);
    const a = authFetch(`${ORIGIN}/sessions`, { headers: { Authorization: "Bearer x" } });
    const b = authFetch(`${ORIGIN}/models`, { headers: { Authorization: "Bearer x" } });
    await vi.waitFor(() => expect(net.requestsTo("/auth/refresh")).toHaveLength(1));
    gate.resolve({ json: { accessToken: "acc-2", refreshToken: "ref-2" } });
    const [ra, rb] = await Promise.all([a, b]);
    expect([ra.status, rb.status]).toEqual([200, 200]);
    expect(net.requestsTo("/auth/refresh")).toHaveLength(1);
    expect(currentAuthGeneration()?.generation).toBe(before.generation);
    expect(currentAuthGeneration()?.sessionIdentity).toBe(before.sessionIdentity);
    expect(JSON.parse(local.getItem(SESSION_STORAGE_KEY)!)).toMatchObject({
      accessToken: "acc-2",
      refreshToken: "ref-2",
    });
  });

  it("refuses a refreshed token of another principal", async () => {
    await signedIn();
    net.route("POST", "/auth/refresh", { json: { accessToken: "acc-x" } });
    net.route("GET", "/sessions", { status: 401 });
    await expect(
      authFetch(`${ORIGIN}/sessions`, { headers: { Authorization: "Bearer x" } }),
    ).rejects.toMatchObject({
      code: "AUTH_PRINCIPAL_SAFETY_CONFLICT",
      message: "Refreshed credential resolved to a different principal",
    });
    expect(JSON.parse(local.getItem(SESSION_STORAGE_KEY)!).accessToken).toBe("acc-1");
  });

  // Only a refusal of the refresh token ends the session; a passing failure
  // keeps it (and with it the run recovery records) and fails the request.
  it.each<[string, number | "me-401" | "me-403"]>([
    ["the refresh answered 400", 400],
    ["the refresh answered 401", 401],
    ["the refresh answered 403", 403],
    ["GET /me refused the new token with 401", "me-401"],
    ["GET /me refused the new token with 403", "me-403"],
  ])("signs out when %s", async (_case, refusal) => {
    await signedIn();
    const handler = vi.fn();
    setUnauthorizedHandler(handler);
    if (typeof refusal === "number") {
      net.route("POST", "/auth/refresh", { status: refusal, json: { error: "invalid_grant" } });
    } else {
      const accessToken = refusal === "me-401" ? "acc-refused-401" : "acc-refused-403";
      net.route("POST", "/auth/refresh", { json: { accessToken } });
    }
    net.route("GET", "/sessions", { status: 401 });
    const response = await authFetch(`${ORIGIN}/sessions`, {
      headers: { Authorization: "Bearer x" },
    });
    expect(response.status).toBe(401);
    expect(handler).toHaveBeenCalledTimes(1);
  });

  const once = { times: 1 };
  it.each<[string, () => void, string]>([
    [
      "a network failure of the refresh",
      () => net.route("POST", "/auth/refresh", new TypeError("Failed to fetch"), once),
      "disconnected",
    ],
    [
      "a 503 of the refresh",
      () => net.route("POST", "/auth/refresh", { status: 503, text: "" }, once),
      "unavailable",
    ],
    [
      "a 500 of the refresh",
      () => net.route("POST", "/auth/refresh", { status: 500, json: { error: "boom" } }, once),
      "unavailable",
    ],
    [
      "a refresh answer without an access token",
      () => net.route("POST", "/auth/refresh", { json: {} }, once),
      "unavailable",
    ],
    [
      "a 502 of GET /me for the new token",
      () => net.route("POST", "/auth/refresh", { json: { accessToken: "acc-busy" } }, once),
      "unavailable",
    ],
  ])("keeps the session on %s and fails the request", async (_case, arrange, kind) => {
    await signedIn();
    const handler = vi.fn();
    setUnauthorizedHandler(handler);
    const cleanup = vi.fn();
    setSignOutCleanup(cleanup);
    arrange();
    net.route("GET", "/sessions", (req: RecordedRequest) =>
      req.headers.get("Authorization") === "Bearer acc-2" ? { json: [] } : { status: 401 },
    );
    const failure = await authFetch(`${ORIGIN}/sessions`, {
      headers: { Authorization: "Bearer x" },
    }).catch((e: unknown) => e);
    expect(classifyFailure(failure, { scope: "chat", operation: "load-history" }).kind).toBe(kind);
    expect(handler).not.toHaveBeenCalled();
    expect(cleanup).not.toHaveBeenCalled();
    expect(currentBearer()).toBe("acc-1");
    expect(JSON.parse(local.getItem(SESSION_STORAGE_KEY)!).accessToken).toBe("acc-1");

    // The next request tries the refresh again, and this time it works.
    net.route("POST", "/auth/refresh", { json: { accessToken: "acc-2" } });
    const refreshesBefore = net.requestsTo("/auth/refresh").length;
    const response = await authFetch(`${ORIGIN}/sessions`, {
      headers: { Authorization: "Bearer x" },
    });
    expect(response.status).toBe(200);
    expect(net.requestsTo("/auth/refresh")).toHaveLength(refreshesBefore + 1);
    expect(currentBearer()).toBe("acc-2");
  });

  it("keeps the session when the refresh runs out of time", async () => {
    await signedIn();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const handler = vi.fn();
    setUnauthorizedHandler(handler);
    net.route("POST", "/auth/refresh", () => new Promise<never>(() => {}));
    net.route("GET", "/sessions", { status: 401 });
    const pending = authFetch(`${ORIGIN}/sessions`, {
      headers: { Authorization: "Bearer x" },
    }).catch((e: unknown) => e);
    await vi.waitFor(() => expect(net.requestsTo("/auth/refresh")).toHaveLength(1));
    await vi.advanceTimersByTimeAsync(10_000);
    const failure = await pending;
    vi.useRealTimers();
    expect(failure).toMatchObject({ code: "AUTH_REFRESH_UNAVAILABLE" });
    expect(classifyFailure(failure, { scope: "chat" }).kind).toBe("unavailable");
    expect(handler).not.toHaveBeenCalled();
    expect(currentBearer()).toBe("acc-1");
  });

  it("cancels the first 401's body before the retry", async () => {
    await signedIn();
    let cancelled = false;
    const body = new ReadableStream<Uint8Array>({
      pull: () => {},
      cancel: () => {
        cancelled = true;
      },
    });
    net.route("GET", "/sessions", { status: 401, body }, { times: 1 });
    net.route("GET", "/sessions", { json: [] });
    net.route("POST", "/auth/refresh", { json: { accessToken: "acc-2" } });
    const response = await authFetch(`${ORIGIN}/sessions`, {
      headers: { Authorization: "Bearer x" },
    });
    expect(response.status).toBe(200);
    expect(cancelled).toBe(true);
  });

  it("never refreshes an API token", async () => {
    shell = installFakeBridge({
      fetch: net.fetch,
      commands: {
        read_session: () => "",
        read_auth_token: () => `${buildSettings.apiTokenPrefix}abc`,
      },
    });
    routeMe({ [`${buildSettings.apiTokenPrefix}abc`]: "principal-1" });
    await selectAuthentication();
    net.route("GET", "/sessions", { status: 401 });
    await authFetch(`${ORIGIN}/sessions`, { headers: { Authorization: "Bearer x" } });
    expect(net.requestsTo("/auth/refresh")).toHaveLength(0);
  });
});

describe("desktop sign-in", () => {
  function desktop(capture: (url: URL) => string) {
    shell = installFakeBridge({
      fetch: net.fetch,
      commands: {
        oauth_capture_code: ({ authorizeUrl }) => capture(new URL(authorizeUrl!)),
        store_session: () => null,
        read_session: () =>
          shell!.invocations.some((i) => i.name === "store_session")
            ? serializeSession({ ...stored, accessToken: "acc-new" })
            : "",
        watch_daemon_status: () => "watch agent: running",
        install_watch_daemon: () => null,
      },
    });
    net.route("GET", "/auth/authorize-url", (req) => {
      const state = new URL(req.url).searchParams.get("state");
      return { json: { url: `https://login.example/authorize?state=${state}` } };
    });
    net.route("POST", "/auth/token", {
      json: { accessToken: "acc-new", refreshToken: "ref-new", user: { id: "wos_1", email: null } },
    });
  }

  it("captures the code through the listener, exchanges and stores it", async () => {
    desktop((url) => JSON.stringify({ code: "code-1", state: url.searchParams.get("state") }));
    const session = await signIn("sign-up");
    expect(session).toMatchObject({ accessToken: "acc-new", refreshToken: "ref-new" });
    const authorize = new URL(net.requestsTo("/auth/authorize-url")[0]!.url);
    expect([...authorize.searchParams.keys()]).toEqual(["redirect_uri", "state", "screen_hint"]);
    expect(authorize.searchParams.get("redirect_uri")).toBe("http://localhost:4747/callback");
    expect(authorize.searchParams.get("screen_hint")).toBe("sign-up");
    expect(net.requestsTo("/auth/token")[0]?.body).toBe('{"code":"code-1"}');
    expect(net.requestsTo("/auth/token")[0]?.headers.get("Content-Type")).toBe("application/json");
    const storedJson = shell!.invocations.find((i) => i.name === "store_session")!.args.json!;
    expect(JSON.parse(storedJson)).toMatchObject({ accessToken: "acc-new" });
  });

  it("provisions the ingest daemon once the new session is active", async () => {
    desktop((url) => JSON.stringify({ code: "code-1", state: url.searchParams.get("state") }));
    routeMe({ "acc-new": "principal-1" });
    await signIn("sign-in");
    expect(shell!.invocations.some((i) => i.name === "watch_daemon_status")).toBe(false);
    await selectAuthentication();
    await vi.waitFor(() =>
      expect(shell!.invocations.map((i) => i.name)).toContain("install_watch_daemon"),
    );
  });

  it("warns that provisioning was skipped when another session becomes active", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    desktop((url) => JSON.stringify({ code: "code-1", state: url.searchParams.get("state") }));
    await signIn("sign-in");
    activateTestSession({ bearer: "someone-else" });
    expect(warn).toHaveBeenCalledWith(
      "[daemon] auto-install skipped: another session became active",
    );
    expect(shell!.invocations.map((i) => i.name)).not.toContain("install_watch_daemon");
    warn.mockRestore();
  });

  it("aborts on a state mismatch without exchanging the code", async () => {
    desktop(() => JSON.stringify({ code: "code-1", state: "forged" }));
    await expect(signIn("sign-in")).rejects.toThrow(DESKTOP_STATE_MISMATCH);
    expect(net.requestsTo("/auth/token")).toHaveLength(0);
  });

  it("shows the server's error text, else the path and status", async () => {
    shell = installFakeBridge({ fetch: net.fetch });
    net.route(
      "GET",
      "/auth/authorize-url",
      { status: 400, json: { error: "Invalid redirect_uri" } },
      { times: 1 },
    );
    const refused = await signIn().catch((e: unknown) => e);
    expect(isServiceMessage(refused)).toBe(true);
    expect((refused as Error).message).toBe("Invalid redirect_uri");
    // Without a server text the path is named, never its query (redirect URI, state).
    net.route("GET", "/auth/authorize-url", { status: 500, text: "<html>" });
    const failure = (await signIn().catch((e: unknown) => e)) as Error;
    expect(isServiceMessage(failure)).toBe(false);
    expect(failure.message).toBe("/auth/authorize-url failed (500)");
  });
});

describe("browser sign-in", () => {
  it("saves the state per window and leaves for the login page", async () => {
    const assign = stubBrowserWindow("http://127.0.0.1:3847/");
    net.route("GET", "/auth/authorize-url", { json: { url: "https://login.example/x" } });
    void signIn();
    await vi.waitFor(() => expect(assign).toHaveBeenCalledWith("https://login.example/x"));
    const authorize = new URL(net.requests[0]!.url);
    expect([...authorize.searchParams.keys()]).toEqual(["redirect_uri", "state"]);
    expect(authorize.searchParams.get("redirect_uri")).toBe("http://127.0.0.1:3847/callback");
    expect(perWindow.getItem(OAUTH_STATE_KEY)).toBe(authorize.searchParams.get("state"));
    expect(perWindow.getItem("lumenary.storageProbe")).toBeNull();
  });

  it("stops with the storage message when storage is blocked", async () => {
    stubBrowserWindow("http://127.0.0.1:3847/");
    perWindow.blocked = true;
    await expect(signIn("sign-up")).rejects.toThrow(STORAGE_BLOCKED_MESSAGE);
    expect(net.requests).toHaveLength(0);
  });
});

describe("completeSignInCallback", () => {
  it.each([
    [
      "?error=access_denied&error_description=User+cancelled&code=c&state=s",
      "s",
      false,
      "User cancelled",
    ],
    ["?error=access_denied&code=c&state=s", "s", false, "access_denied"],
    ["?state=s", "s", false, CALLBACK_NO_CODE],
    ["?code=c&state=s", "other", false, CALLBACK_STATE_MISMATCH],
    ["?code=c&state=s", null, false, CALLBACK_STATE_MISMATCH],
    ["?code=c&state=s", null, true, STORAGE_BLOCKED_MESSAGE],
  ])(
    "%s with saved state %j (blocked: %s) fails with %j",
    async (search, saved, blocked, message) => {
      stubBrowserWindow(`http://127.0.0.1:3847/callback${search}`);
      if (saved !== null) perWindow.setItem(OAUTH_STATE_KEY, saved);
      perWindow.blocked = blocked;
      await expect(completeSignInCallback()).rejects.toThrow(message);
      expect(net.requestsTo("/auth/token")).toHaveLength(0);
    },
  );

  it("exchanges the code, stores the session and forgets the state", async () => {
    stubBrowserWindow("http://127.0.0.1:3847/callback?code=c-9&state=s-9");
    perWindow.setItem(OAUTH_STATE_KEY, "s-9");
    net.route("POST", "/auth/token", { json: { accessToken: "acc-b", user: { id: "wos_2" } } });
    const session = await completeSignInCallback();
    expect(session).toMatchObject({ accessToken: "acc-b", refreshToken: null });
    expect(JSON.parse(local.getItem(SESSION_STORAGE_KEY)!).accessToken).toBe("acc-b");
    expect(perWindow.getItem(OAUTH_STATE_KEY)).toBeNull();
  });
});

describe("signOut", () => {
  it("ends the authentication, clears the stored session, then the recovery state", async () => {
    local.setItem(SESSION_STORAGE_KEY, serializeSession(stored));
    routeMe({ "acc-1": "p" });
    await selectAuthentication();
    const seen: unknown[] = [];
    setSignOutCleanup(() => {
      seen.push(currentBearer(), local.getItem(SESSION_STORAGE_KEY));
    });
    await signOut();
    expect(seen).toEqual([undefined, null]);
    expect(currentAuthGeneration()).toBeUndefined();
  });
});
