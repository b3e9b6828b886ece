import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { deferred, FakeFetch } from "../testing/fakeFetch";
import { activateTestSession } from "../testing/testSession";
import { resetApiClientForTests } from "./apiClient";
import {
  deleteConversation,
  listConversations,
  listModels,
  loadConversationHistory,
  loadConversationUsage,
  resetModelsCacheForTests,
} from "./conversations";

const ORIGIN = "http://127.0.0.1:3847";
const MODELS = {
  models: [{ id: "m1", displayName: "M1", provider: "p", available: true }],
  defaultModelId: "m1",
};
let net: FakeFetch;

function signIn(bearer = "tok", identity = "credential:a") {
  activateTestSession({ apiOrigin: ORIGIN, sessionIdentity: identity, bearer });
}

beforeEach(() => {
  resetApiClientForTests();
  resetModelsCacheForTests();
  net = new FakeFetch().install();
});
afterEach(() => net.restore());

describe("conversations", () => {
  it("lists conversations, empty when the list is absent", async () => {
    signIn();
    net.route("GET", "/sessions", { json: {} }, { times: 1 });
    expect(await listConversations()).toEqual([]);
    net.route("GET", "/sessions", {
      json: { sessions: [{ threadId: "t", title: "", updatedAt: "x" }] },
    });
    expect(await listConversations()).toHaveLength(1);
  });

  it("fails the list with the server's code, request id and the fallback message", async () => {
    signIn();
    net.route("GET", "/sessions", { status: 502, headers: { "x-request-id": "r-1" } });
    await expect(listConversations()).rejects.toMatchObject({
      name: "ApiClientError",
      message: "SESSIONS_LIST_FAILED",
      code: "HTTP_502",
      status: 502,
      requestId: "r-1",
    });
  });

  it("fails at once when signed out", async () => {
    await expect(listConversations()).rejects.toThrow("Not authenticated");
    await expect(loadConversationHistory("t")).rejects.toThrow("Not authenticated");
    await expect(loadConversationUsage("t")).rejects.toThrow("Not authenticated");
    expect(net.requests).toHaveLength(0);
  });

  it("converts stored assistant errors and leaves other messages alone", async () => {
    signIn();
    const classified = { kind: "failed", whatHappened: "x" };
    net.route("GET", "/sessions/a%2Fb", {
      json: {
        title: "T",
        extra: 1,
        messages: [
          { role: "user", error: "user text stays" },
          { role: "assistant", error: "Model provider returned 529" },
          { role: "assistant", error: classified },
          { role: "assistant", content: [] },
        ],
      },
    });
    const history = await loadConversationHistory("a/b");
    expect(history.extra).toBe(1);
    expect(history.messages[0]?.error).toBe("user text stays");
    expect(history.messages[1]?.error).toMatchObject({
      kind: "unavailable",
      safety:
        "Your message is still visible here. Lumenary could not confirm whether the request completed.",
      diagnostics: { rawCode: "CLIENT_ERROR", rawMessage: "Model provider returned 529" },
    });
    expect(history.messages[2]?.error).toEqual(classified);
    expect(history.messages[3]).not.toHaveProperty("error");
  });

  it.each([
    [{ status: 204 }, true],
    [{ status: 404 }, false],
    [new TypeError("fetch failed"), false],
  ])("deletes a conversation: %o gives %s", async (answer, expected) => {
    signIn();
    net.route("DELETE", "/sessions/t%201", answer);
    expect(await deleteConversation("t 1")).toBe(expected);
  });

  it("asks a clean-up deletion to outlive the page", async () => {
    signIn();
    net.route("DELETE", "/sessions/t", { status: 204 });
    await deleteConversation("t", { keepalive: true });
    await deleteConversation("t");
    expect(net.requests.map((r) => r.keepalive)).toEqual([true, false]);
  });

  it("does not delete while signed out", async () => {
    expect(await deleteConversation("t")).toBe(false);
    expect(net.requests).toHaveLength(0);
  });

  it("fails usage in the status style", async () => {
    signIn();
    net.route("GET", "/usage/sessions/t", { status: 500, json: { error: "ignored" } });
    await expect(loadConversationUsage("t")).rejects.toThrow(
      new Error("Failed to fetch session usage: 500"),
    );
  });
});

describe("listModels", () => {
  it("shares one request between callers and caches it per authentication", async () => {
    signIn();
    const gate = deferred<{ json: unknown }>();
    net.route("GET", "/models", () => gate.promise, { times: 1 });
    net.route("GET", "/models", { json: { ...MODELS, defaultModelId: "second" } });
    const a = listModels();
    const b = listModels();
    gate.resolve({ json: MODELS });
    expect(await a).toEqual(MODELS);
    expect(await b).toEqual(MODELS);
    expect(await listModels()).toEqual(MODELS);
    expect(net.requestsTo("/models")).toHaveLength(1);
    signIn("tok-2", "credential:b");
    expect((await listModels()).defaultModelId).toBe("second");
    expect(net.requestsTo("/models")).toHaveLength(2);
  });

  it("returns but does not cache a list that arrives after the authentication changed", async () => {
    const gate = deferred<{ json: unknown }>();
    net.route("GET", "/models", () => gate.promise, { times: 1 });
    net.route("GET", "/models", { json: MODELS });
    const pending = listModels();
    signIn();
    gate.resolve({ json: { ...MODELS, defaultModelId: "late" } });
    expect((await pending).defaultModelId).toBe("late");
    resetApiClientForTests();
    expect(await listModels()).toEqual(MODELS);
    expect(net.requestsTo("/models")).toHaveLength(2);
  });

  it("asks without Authorization while signed out and caches under that key", async () => {
    net.route("GET", "/models", { json: MODELS });
    await listModels();
    await listModels();
    expect(net.requests).toHaveLength(1);
    expect(net.requests[0]?.headers.has("Authorization")).toBe(false);
  });

  it("fails with the models fallback code and retries on the next call", async () => {
    net.route("GET", "/models", { status: 503 }, { times: 1 });
    net.route("GET", "/models", { json: MODELS });
    await expect(listModels()).rejects.toMatchObject({
      message: "MODELS_LIST_FAILED",
      code: "HTTP_503",
    });
    expect(await listModels()).toEqual(MODELS);
  });
});
