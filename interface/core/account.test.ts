// Usage periods depend on the local zone: run this file in a fixed one.
(globalThis as { process?: { env: Record<string, string | undefined> } }).process!.env.TZ =
  "Europe/Berlin";

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../testing/fakeBridge";
import { deferred, FakeFetch } from "../testing/fakeFetch";
import { installStorage, type MemoryStorage } from "../testing/fakeStorage";
import { activateTestSession } from "../testing/testSession";
import {
  addCorrection,
  applyRuleAction,
  claimNotification,
  connectWithApiKey,
  deleteAccount,
  FeedbackUnavailableError,
  loadDevices,
  loadPreferences,
  loadProfile,
  markNotificationRead,
  PreferencesStore,
  sendFeedback,
  startConnectorOAuth,
  uploadHistory,
  usageQuery,
} from "./account";
import { currentAuthGeneration, resetApiClientForTests } from "./apiClient";
import { SESSION_STORAGE_KEY } from "./sessionStore";

const ORIGIN = "http://127.0.0.1:3847";
let net: FakeFetch;
let local: MemoryStorage & { restore(): void };

function signIn() {
  activateTestSession({ apiOrigin: ORIGIN, sessionIdentity: "credential:a" });
}

beforeEach(() => {
  resetApiClientForTests();
  net = new FakeFetch().install();
  local = installStorage("localStorage");
});
afterEach(() => {
  net.restore();
  local.restore();
});

describe("usage period", () => {
  it.each([
    // Berlin is UTC+1 in winter, UTC+2 in summer.
    ["today", "2025-01-15T12:00:00.000Z", "2025-01-14T23:00:00.000Z", "-60"],
    ["7d", "2025-01-15T12:00:00.000Z", "2025-01-08T23:00:00.000Z", "-60"],
    ["30d", "2025-01-15T12:00:00.000Z", "2024-12-16T23:00:00.000Z", "-60"],
    ["30d", "2025-04-10T08:00:00.000Z", "2025-03-11T23:00:00.000Z", "-120"],
    ["12m", "2025-01-15T12:00:00.000Z", "2024-01-31T23:00:00.000Z", "-60"],
    ["12m", "2025-07-31T21:30:00.000Z", "2024-07-31T22:00:00.000Z", "-120"],
    ["all", "2025-01-15T12:00:00.000Z", "1970-01-01T00:00:00.000Z", "-60"],
    ["bogus", "2025-01-15T12:00:00.000Z", "1970-01-01T00:00:00.000Z", "-60"],
  ])("%s at %s starts at %s (offset %s)", (range, now, since, offset) => {
    const query = new URLSearchParams(usageQuery(range, new Date(now)));
    expect([...query.keys()]).toEqual(["range", "since", "timezoneOffsetMinutes"]);
    expect(query.get("range")).toBe(range);
    expect(query.get("since")).toBe(since);
    expect(query.get("timezoneOffsetMinutes")).toBe(offset);
  });

  it("defaults to 30 days", () => {
    expect(usageQuery(undefined, new Date("2025-01-15T12:00:00.000Z"))).toContain("range=30d");
  });
});

describe("operations", () => {
  it("fail at once when signed out", async () => {
    await expect(loadProfile()).rejects.toThrow("Not authenticated");
    expect(net.requests).toHaveLength(0);
  });

  it.each([
    [
      "status style",
      () => loadDevices(),
      "GET",
      "/devices",
      { status: 500, json: { error: "x" } },
      "Failed to fetch devices: 500",
    ],
    [
      "server style with an error",
      () => connectWithApiKey("linear", "k"),
      "POST",
      "/connections/linear",
      { status: 400, json: { error: "Invalid key" } },
      "Invalid key",
    ],
    [
      "server style without JSON",
      () => connectWithApiKey("linear", "k"),
      "POST",
      "/connections/linear",
      { status: 502, text: "Bad gateway" },
      "Failed to connect: 502",
    ],
    [
      "rule action",
      () => applyRuleAction("r1", "dismiss"),
      "POST",
      "/me/rules/r1/dismiss",
      { status: 404 },
      "Failed to dismiss rule: 404",
    ],
    [
      "upload",
      () => uploadHistory("claude", "[]"),
      "POST",
      "/ingest/upload?source=claude",
      { status: 413 },
      "Upload failed (413)",
    ],
    [
      "oauth start",
      () => startConnectorOAuth("attio"),
      "POST",
      "/connections/oauth/attio/start",
      { status: 500 },
      "Couldn't start attio connection (500)",
    ],
    [
      "feedback",
      () => sendFeedback("hi", "bug"),
      "POST",
      "/feedback",
      { status: 400, json: { error: "Too short" } },
      "Too short",
    ],
  ])("%s", async (_label, run, method, path, answer, message) => {
    signIn();
    net.route(method, (url) => url === `${ORIGIN}${path}`, answer);
    await expect(run()).rejects.toThrow(new Error(message));
  });

  it("sends the rule id unencoded and other ids encoded", async () => {
    signIn();
    net.route(undefined, () => true, { json: {} });
    await applyRuleAction("team/rule-1", "accept");
    await connectWithApiKey("my conn", "k");
    expect(net.requests.map((r) => r.url)).toEqual([
      `${ORIGIN}/me/rules/team/rule-1/accept`,
      `${ORIGIN}/connections/my%20conn`,
    ]);
  });

  it("sends a correction without a reason as only the rule", async () => {
    signIn();
    net.route("POST", "/me/corrections", { json: {} });
    await addCorrection("Use tabs");
    await addCorrection("Use tabs", "team style");
    expect(net.requests.map((r) => r.body)).toEqual([
      '{"rule":"Use tabs"}',
      '{"rule":"Use tabs","reason":"team style"}',
    ]);
  });

  it("uploads the export text unchanged as the JSON body", async () => {
    signIn();
    const text = '[{"title":"a"}]\n';
    net.route("POST", /\/ingest\/upload/, {
      json: { source: "chatgpt", inserted: 1, updated: 0, unchanged: 0 },
    });
    expect(await uploadHistory("chatgpt", text)).toMatchObject({ inserted: 1 });
    expect(net.requests[0]?.body).toBe(text);
    expect(net.requests[0]?.headers.get("Content-Type")).toBe("application/json");
  });

  it("raises FeedbackUnavailableError on 503, never the server's text", async () => {
    signIn();
    net.route("POST", "/feedback", { status: 503, json: { error: "not configured" } });
    const failure = sendFeedback("hi", "other");
    await expect(failure).rejects.toBeInstanceOf(FeedbackUnavailableError);
    await expect(failure).rejects.toMatchObject({
      name: "FeedbackUnavailableError",
      message: "Feedback isn’t set up on this server yet.",
    });
  });

  it("opens the connector's authorisation page", async () => {
    signIn();
    const shell = installFakeBridge({ fetch: net.fetch });
    try {
      net.route("POST", "/connections/oauth/linear/start", {
        json: { url: "https://linear.app/oauth" },
      });
      await startConnectorOAuth("linear");
      expect(shell.openedUrls).toEqual(["https://linear.app/oauth"]);
    } finally {
      shell.uninstall();
    }
  });

  it("gives empty preferences when absent", async () => {
    signIn();
    net.route("GET", "/preferences", { json: {} });
    expect(await loadPreferences()).toEqual({});
  });
});

describe("notifications", () => {
  it.each([
    [{ json: { claimed: true } }, true],
    [{ json: { claimed: false } }, false],
    [{ status: 409, json: { claimed: true } }, false],
    [new TypeError("fetch failed"), false],
  ])("claim answered %o gives %s", async (answer, expected) => {
    signIn();
    net.route("POST", "/notifications/n%2F1/claim", answer);
    expect(await claimNotification("n/1")).toBe(expected);
  });

  it("never fails and sends nothing while signed out", async () => {
    expect(await claimNotification("n")).toBe(false);
    await expect(markNotificationRead("n")).resolves.toBeUndefined();
    expect(net.requests).toHaveLength(0);
    signIn();
    net.route("POST", "/notifications/n/read", { status: 500 });
    await expect(markNotificationRead("n")).resolves.toBeUndefined();
  });
});

describe("deleteAccount", () => {
  it("clears the stored session, then ends the authentication", async () => {
    signIn();
    local.setItem(SESSION_STORAGE_KEY, '{"accessToken":"tok"}');
    net.route("DELETE", "/account", { status: 204 });
    expect(await deleteAccount()).toBe(true);
    expect(local.getItem(SESSION_STORAGE_KEY)).toBeNull();
    expect(currentAuthGeneration()).toBeUndefined();
  });

  it("leaves session and authentication in place when refused", async () => {
    signIn();
    local.setItem(SESSION_STORAGE_KEY, '{"accessToken":"tok"}');
    net.route("DELETE", "/account", { status: 500 });
    await expect(deleteAccount()).rejects.toThrow("Failed to delete account: 500");
    expect(local.getItem(SESSION_STORAGE_KEY)).toBe('{"accessToken":"tok"}');
    expect(currentAuthGeneration()).toBeDefined();
  });
});

describe("PreferencesStore", () => {
  it("loads when enabled and drops a result that arrives after disabling", async () => {
    const gate = deferred<Record<string, unknown>>();
    const store = new PreferencesStore({ load: () => gate.promise, update: vi.fn() });
    store.setEnabled(true);
    expect(store.loading).toBe(true);
    store.setEnabled(false);
    gate.resolve({ anonymousMode: true });
    await gate.promise;
    await Promise.resolve();
    expect(store.preferences).toEqual({});
    expect(store.loading).toBe(false);
  });

  it("applies a change at once and takes the server's object", async () => {
    const store = new PreferencesStore({
      load: async () => ({ theme: "dark" }),
      update: async () => ({ theme: "dark", anonymousMode: true, server: 1 }),
    });
    store.setEnabled(true);
    await vi.waitFor(() => expect(store.loading).toBe(false));
    const pending = store.setPreference("anonymousMode", true);
    expect(store.preferences).toEqual({ theme: "dark", anonymousMode: true });
    await pending;
    expect(store.preferences).toEqual({ theme: "dark", anonymousMode: true, server: 1 });
  });

  // The service answers each request with what it held when it read it, and
  // answers can arrive in any order: a change made after a request was read
  // must survive that request's answer (else an incognito toggle made while
  // the first load is in flight is silently undone and the message is saved).
  it.each([
    { order: ["load", "update"], name: "the first load answers after the update" },
    { order: ["update", "load"], name: "the first load answers before the update" },
  ])(
    "a change made while the first load is in flight survives its answer: $name",
    async ({ order }) => {
      const load = deferred<Record<string, unknown>>();
      const update = deferred<Record<string, unknown>>();
      const store = new PreferencesStore({
        load: () => load.promise,
        update: () => update.promise,
      });
      store.setEnabled(true);
      const pending = store.setPreference("anonymousMode", true);
      for (const which of order) {
        if (which === "load") load.resolve({ theme: "dark", anonymousMode: false });
        else update.resolve({ theme: "dark", anonymousMode: true });
        await Promise.resolve();
        await Promise.resolve();
        expect(store.preferences.anonymousMode).toBe(true);
      }
      await pending;
      expect(store.getSnapshot()).toMatchObject({
        preferences: { theme: "dark", anonymousMode: true },
        settled: true,
      });
    },
  );

  it("an earlier update's answer does not undo a later change of the same preference", async () => {
    const answers = [deferred<Record<string, unknown>>(), deferred<Record<string, unknown>>()];
    let call = 0;
    const store = new PreferencesStore({
      load: async () => ({}),
      update: () => answers[call++]!.promise,
    });
    store.setEnabled(true);
    await vi.waitFor(() => expect(store.getSnapshot().settled).toBe(true));
    const first = store.setPreference("anonymousMode", true);
    const second = store.setPreference("anonymousMode", false);
    answers[0]!.resolve({ anonymousMode: true });
    await first;
    expect(store.preferences.anonymousMode).toBe(false);
    answers[1]!.resolve({ anonymousMode: false });
    await second;
    expect(store.preferences).toEqual({ anonymousMode: false });
  });

  it("rolls back to exactly the previous object when refused, even after a load in between", async () => {
    const refusal = deferred<Record<string, unknown>>();
    let loads = 0;
    const store = new PreferencesStore({
      load: async () => (++loads === 1 ? { a: 1 } : { a: 2 }),
      update: () => refusal.promise,
    });
    store.setEnabled(true);
    await vi.waitFor(() => expect(store.preferences).toEqual({ a: 1 }));
    const before = store.preferences;
    const pending = store.setPreference("anonymousMode", true);
    store.setEnabled(false);
    store.setEnabled(true);
    await vi.waitFor(() => expect(store.preferences).toEqual({ a: 2 }));
    refusal.reject(new Error("Failed to update preferences: 500"));
    await expect(pending).rejects.toThrow("Failed to update preferences: 500");
    expect(store.preferences).toBe(before);
  });
});
