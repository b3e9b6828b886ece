import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../testing/fakeBridge";
import { installStorage, type MemoryStorage } from "../testing/fakeStorage";
import {
  captureSignInCode,
  clearStoredSession,
  readAuthToken,
  readStoredSession,
  replaceStoredSession,
  SESSION_STORAGE_KEY,
  type StoredSession,
  serializeSession,
  storeSession,
} from "./sessionStore";

const session: StoredSession = {
  accessToken: "acc-1",
  refreshToken: "ref-1",
  user: { id: "user_1", email: "a@example.com" },
  obtainedAt: "2025-01-15T12:00:00.000Z",
};
const newer: StoredSession = { ...session, accessToken: "acc-2", refreshToken: null };

describe("serializeSession", () => {
  it("writes compact JSON in key order and leaves out an absent user", () => {
    expect(serializeSession(session)).toBe(
      '{"accessToken":"acc-1","refreshToken":"ref-1","user":{"id":"user_1","email":"a@example.com"},"obtainedAt":"2025-01-15T12:00:00.000Z"}',
    );
    const { user: _user, ...withoutUser } = session;
    expect(serializeSession(withoutUser)).toBe(
      '{"accessToken":"acc-1","refreshToken":"ref-1","obtainedAt":"2025-01-15T12:00:00.000Z"}',
    );
  });
});

describe("in a browser", () => {
  let storage: MemoryStorage & { restore(): void };
  beforeEach(() => {
    storage = installStorage("localStorage");
  });
  afterEach(() => storage.restore());

  it("stores, reads and clears the record under lumenary.session", async () => {
    await storeSession(session);
    expect(storage.getItem(SESSION_STORAGE_KEY)).toBe(serializeSession(session));
    expect(await readStoredSession()).toEqual(session);
    await clearStoredSession();
    expect(storage.getItem(SESSION_STORAGE_KEY)).toBeNull();
    expect(await readStoredSession()).toBeUndefined();
  });

  it.each([
    ["an empty access token", '{"accessToken":"","refreshToken":null}'],
    ["text that is not JSON", "{not json"],
    ["JSON null", "null"],
  ])("treats %s as no session and keeps it", async (_label, stored) => {
    storage.setItem(SESSION_STORAGE_KEY, stored);
    expect(await readStoredSession()).toBeUndefined();
    expect(storage.getItem(SESSION_STORAGE_KEY)).toBe(stored);
  });

  describe("compare-and-swap", () => {
    it("replaces the record when the stored token matches", async () => {
      await storeSession(session);
      expect(await replaceStoredSession("acc-1", newer)).toBe(true);
      expect(await readStoredSession()).toEqual(newer);
    });

    it.each([
      ["the store is empty", undefined],
      ["the stored token differs", serializeSession(newer)],
      ["the stored value is not JSON", "garbage"],
    ])("returns false and leaves the store untouched when %s", async (_label, stored) => {
      if (stored !== undefined) storage.setItem(SESSION_STORAGE_KEY, stored);
      expect(await replaceStoredSession("acc-1", session)).toBe(false);
      expect(storage.getItem(SESSION_STORAGE_KEY)).toBe(stored ?? null);
    });
  });

  it("handles blocked storage like a failed command", async () => {
    storage.blocked = true;
    await expect(storeSession(session)).resolves.toBeUndefined();
    await expect(readStoredSession()).resolves.toBeUndefined();
    await expect(replaceStoredSession("acc-1", newer)).resolves.toBe(false);
    await expect(clearStoredSession()).resolves.toBeUndefined();
  });

  it("has no fallback token", async () => {
    expect(await readAuthToken()).toBeUndefined();
  });
});

describe("inside the desktop shell", () => {
  let storage: MemoryStorage & { restore(): void };
  beforeEach(() => {
    storage = installStorage("localStorage");
    storage.setItem(SESSION_STORAGE_KEY, serializeSession(newer));
  });
  afterEach(() => storage.restore());

  it("uses the session commands and never the browser store", async () => {
    const shell = installFakeBridge({
      commands: {
        read_session: () => serializeSession(session),
        store_session: () => null,
        replace_session: ({ expectedAccessToken }) => expectedAccessToken === "acc-1",
        clear_session: () => null,
      },
    });
    try {
      expect(await readStoredSession()).toEqual(session);
      await storeSession(newer);
      expect(await replaceStoredSession("acc-1", newer)).toBe(true);
      expect(await replaceStoredSession("other", newer)).toBe(false);
      await clearStoredSession();
      expect(shell.invocations).toEqual([
        { name: "read_session", args: {} },
        { name: "store_session", args: { json: serializeSession(newer) } },
        {
          name: "replace_session",
          args: { expectedAccessToken: "acc-1", json: serializeSession(newer) },
        },
        {
          name: "replace_session",
          args: { expectedAccessToken: "other", json: serializeSession(newer) },
        },
        { name: "clear_session", args: {} },
      ]);
      expect(storage.getItem(SESSION_STORAGE_KEY)).toBe(serializeSession(newer));
    } finally {
      shell.uninstall();
    }
  });

  it("turns every failing session command into its neutral result", async () => {
    const fail = () => {
      throw "Session file lock was poisoned";
    };
    const shell = installFakeBridge({
      commands: {
        read_session: fail,
        store_session: fail,
        replace_session: fail,
        clear_session: fail,
        read_auth_token: fail,
      },
    });
    try {
      expect(await readStoredSession()).toBeUndefined();
      await expect(storeSession(session)).resolves.toBeUndefined();
      expect(await replaceStoredSession("acc-1", session)).toBe(false);
      await expect(clearStoredSession()).resolves.toBeUndefined();
      expect(await readAuthToken()).toBeUndefined();
    } finally {
      shell.uninstall();
    }
  });

  it.each([
    ["  lmn_abc\n", "lmn_abc"],
    [" \n\t ", undefined],
    ["", undefined],
  ])("reads the fallback token %j as %j", async (result, expected) => {
    const shell = installFakeBridge({ commands: { read_auth_token: () => result } });
    try {
      expect(await readAuthToken()).toBe(expected);
    } finally {
      shell.uninstall();
    }
  });

  it("captures the sign-in code and passes failures on", async () => {
    const handler = vi.fn(() => '{"code":"c-1","state":"s-1"}');
    const shell = installFakeBridge({ commands: { oauth_capture_code: handler } });
    try {
      expect(await captureSignInCode("https://login/x")).toEqual({ code: "c-1", state: "s-1" });
      expect(handler).toHaveBeenCalledWith({ authorizeUrl: "https://login/x" });
      shell.setCommand("oauth_capture_code", () => {
        throw "Timed out waiting for the sign-in redirect";
      });
      await expect(captureSignInCode("https://login/x")).rejects.toThrow(
        "Timed out waiting for the sign-in redirect",
      );
      shell.setCommand("oauth_capture_code", () => "not json");
      await expect(captureSignInCode("https://login/x")).rejects.toThrow();
    } finally {
      shell.uninstall();
    }
  });
});
