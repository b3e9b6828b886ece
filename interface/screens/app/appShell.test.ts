import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { RecoveryRecord } from "../../chat/recoveryStore";
import type { RunRecord } from "../../chat/runAdapter";
import { ApiClientError, type AuthGeneration } from "../../core/apiClient";
import { deferred } from "../../testing/fakeFetch";
import { installStorage, type MemoryStorage } from "../../testing/fakeStorage";
import {
  type AppServices,
  AppShell,
  DELETE_CONVERSATION_BODY,
  DELETE_CONVERSATION_TITLE,
  ONBOARDED_KEY,
  runStateMap,
} from "./appShell";

const AUTH: AuthGeneration = {
  generation: 1,
  source: "workos",
  principalId: "user-1",
  apiOrigin: "http://127.0.0.1:3847",
  sessionIdentity: "credential:abc",
  recoveryIdentity: '{"principalId":"user-1"}',
};

function record(threadId: string, runId: string): RecoveryRecord {
  return {
    version: 2,
    namespace: "ns-1",
    threadId,
    runId,
    cursor: 3,
    idempotencyKey: "key",
    model: "sonnet",
    updatedAt: 1,
    expiresAt: 2,
  } as RecoveryRecord;
}

function run(id: string, threadId: string, state: string): RunRecord {
  return { id, threadId, state, idempotencyKey: `k-${id}` };
}

function services(overrides: Partial<AppServices> = {}) {
  const base: AppServices = {
    selectAuthentication: vi.fn(async () => AUTH),
    probeHealth: vi.fn(async () => true),
    deriveRecoveryNamespace: vi.fn(async () => "ns-1"),
    latestDurableRecovery: vi.fn(() => undefined),
    listRuns: vi.fn(async () => []),
    reconcileRecoveryRecords: vi.fn(() => []),
    signOut: vi.fn(async () => {}),
    listConversations: vi.fn(async () => []),
    deleteConversation: vi.fn(async () => true),
  };
  return { ...base, ...overrides } as AppServices &
    Record<keyof AppServices, ReturnType<typeof vi.fn>>;
}

let storage: MemoryStorage & { restore(): void };
beforeEach(() => {
  storage = installStorage("localStorage");
});
afterEach(() => storage.restore());

describe("start sequence", () => {
  test("no session shows the sign-in screen", async () => {
    const shell = new AppShell(services({ selectAuthentication: vi.fn(async () => undefined) }));
    await shell.start();
    const state = shell.getSnapshot();
    expect(state.signedOut).toBe(true);
    expect(state.ready).toBe(false);
    expect(state.startupError).toBeUndefined();
  });

  test("no session right after a sign-in fails with the sign-in screen's message", async () => {
    const shell = new AppShell(services({ selectAuthentication: vi.fn(async () => undefined) }));
    await expect(shell.start(true)).rejects.toThrow(
      "Sign-in completed, but Lumenary did not receive a session. Please try again.",
    );
    expect(shell.getSnapshot().signedOut).toBe(true);
  });

  test("an unhealthy API shows the start-up error and goes no further", async () => {
    const s = services({ probeHealth: vi.fn(async () => false) });
    const shell = new AppShell(s);
    await shell.start();
    const state = shell.getSnapshot();
    expect(state.startupError?.diagnostics.rawCode).toBe("API_UNREACHABLE");
    expect(state.ready).toBe(false);
    expect(state.signedOut).toBe(false);
    expect(s.deriveRecoveryNamespace).not.toHaveBeenCalled();
    expect(s.listRuns).not.toHaveBeenCalled();
  });

  test.each([
    ["a 401", new ApiClientError("Unauthorized", { status: 401, code: "HTTP_401" })],
    [
      "a safety conflict",
      new ApiClientError("Refreshed session belongs to a different WorkOS user", {
        code: "AUTH_PRINCIPAL_SAFETY_CONFLICT",
      }),
    ],
  ])("%s while selecting signs out and shows the sign-in screen", async (_name, failure) => {
    const s = services({
      selectAuthentication: vi.fn(async () => {
        throw failure;
      }),
      signOut: vi.fn(async () => {
        throw new Error("store gone");
      }),
    });
    const shell = new AppShell(s);
    await shell.start();
    expect(s.signOut).toHaveBeenCalledTimes(1);
    expect(shell.getSnapshot().signedOut).toBe(true);
    expect(shell.getSnapshot().startupError).toBeUndefined();
    await expect(shell.start(true)).rejects.toBe(failure);
    expect(shell.getSnapshot().signedOut).toBe(true);
  });

  test("another failure shows the start-up error; the retry starts again", async () => {
    const failure = new ApiClientError("Bad gateway", { status: 502 });
    const select = vi.fn().mockRejectedValueOnce(failure).mockResolvedValue(AUTH);
    const s = services({ selectAuthentication: select });
    const shell = new AppShell(s);
    await shell.start();
    expect(shell.getSnapshot().startupError?.kind).toBe("unavailable");
    expect(s.signOut).not.toHaveBeenCalled();
    await shell.start();
    expect(shell.getSnapshot().startupError).toBeUndefined();
    expect(shell.getSnapshot().ready).toBe(true);
  });

  test("success reconciles the runs, maps live runs and reopens the latest live run", async () => {
    const runs = [
      run("r1", "t-open", "running"),
      run("r0", "t-open", "waiting_for_input"),
      run("r2", "t-done", "succeeded"),
      run("r3", "t-other", "paused"),
    ];
    const s = services({
      latestDurableRecovery: vi.fn(() => record("t-open", "r1")),
      listRuns: vi.fn(async () => runs),
    });
    const shell = new AppShell(s);
    await shell.start();
    const state = shell.getSnapshot();
    expect(s.deriveRecoveryNamespace).toHaveBeenCalledWith(AUTH.recoveryIdentity);
    expect(s.listRuns).toHaveBeenCalledWith(100);
    expect(s.reconcileRecoveryRecords).toHaveBeenCalledWith("ns-1", runs);
    expect(state).toMatchObject({
      ready: true,
      signedOut: false,
      auth: AUTH,
      recoveryNamespace: "ns-1",
      runStates: { "t-open": "running", "t-other": "paused" },
      runStatesUnavailable: false,
      activeThreadId: "t-open",
      selection: { key: "t-open", threadId: "t-open" },
    });
  });

  test.each([
    ["has ended", [run("r1", "t-open", "succeeded")]],
    ["is in another thread", [run("r1", "t-else", "running")]],
    ["is not listed", [run("r9", "t-open", "running")]],
  ])("the latest record is not reopened when its run %s", async (_name, runs) => {
    const s = services({
      latestDurableRecovery: vi.fn(() => record("t-open", "r1")),
      listRuns: vi.fn(async () => runs),
    });
    const shell = new AppShell(s);
    const before = shell.getSnapshot().selection;
    await shell.start();
    expect(shell.getSnapshot().activeThreadId).toBeUndefined();
    expect(shell.getSnapshot().selection).toBe(before);
  });

  test("a failed runs list marks run states unavailable and still reopens the latest record", async () => {
    const s = services({
      latestDurableRecovery: vi.fn(() => record("t-open", "r1")),
      listRuns: vi.fn(async () => {
        throw new ApiClientError("RUNS_LIST_FAILED", { status: 500 });
      }),
    });
    const shell = new AppShell(s);
    await shell.start();
    expect(s.reconcileRecoveryRecords).not.toHaveBeenCalled();
    expect(shell.getSnapshot()).toMatchObject({
      ready: true,
      runStatesUnavailable: true,
      runStates: {},
      selection: { key: "t-open", threadId: "t-open" },
    });
  });

  test("a superseded attempt changes nothing when it finally answers", async () => {
    const slow = deferred<AuthGeneration | undefined>();
    const select = vi.fn().mockReturnValueOnce(slow.promise).mockResolvedValueOnce(AUTH);
    const s = services({ selectAuthentication: select });
    const shell = new AppShell(s);
    const first = shell.start();
    await shell.start();
    const settled = shell.getSnapshot();
    expect(settled.ready).toBe(true);
    slow.resolve(undefined);
    await first;
    expect(shell.getSnapshot()).toBe(settled);
    expect(s.probeHealth).toHaveBeenCalledTimes(1);
  });

  test("a superseded attempt's failure is not shown", async () => {
    const slow = deferred<AuthGeneration | undefined>();
    const s = services({
      selectAuthentication: vi.fn().mockReturnValueOnce(slow.promise).mockResolvedValueOnce(AUTH),
    });
    const shell = new AppShell(s);
    const first = shell.start();
    await shell.start();
    slow.reject(new ApiClientError("Unauthorized", { status: 401 }));
    await first;
    expect(s.signOut).not.toHaveBeenCalled();
    expect(shell.getSnapshot().signedOut).toBe(false);
  });
});

test("runStateMap keeps the first listed live run of each thread", () => {
  expect(
    runStateMap([
      run("a", "t1", "queued"),
      run("b", "t1", "running"),
      run("c", "t2", "cancelled"),
      run("d", "t2", "waiting_for_device"),
    ]),
  ).toEqual({ t1: "queued", t2: "waiting_for_device" });
});

describe("authentication lost", () => {
  test("returns to sign-in with a new conversation and stops a running start", async () => {
    const runs = deferred<RunRecord[]>();
    const s = services({ listRuns: vi.fn(() => runs.promise) });
    const shell = new AppShell(s);
    const starting = shell.start();
    await vi.waitFor(() => expect(s.listRuns).toHaveBeenCalled());
    shell.openThread("t-1");
    shell.handleUnauthorized();
    runs.resolve([run("r", "t-1", "running")]);
    await starting;
    const state = shell.getSnapshot();
    expect(s.signOut).toHaveBeenCalledTimes(1);
    expect(state).toMatchObject({
      signedOut: true,
      ready: false,
      auth: undefined,
      recoveryNamespace: undefined,
      activeThreadId: undefined,
      runStates: {},
      onboardingNeeded: undefined,
    });
    expect(state.selection.key).not.toBe("t-1");
    expect(state.selection.threadId).toBeUndefined();
  });
});

describe("dialogs when the authentication is lost", () => {
  test("every open dialog closes, so none reopens after the next sign-in", async () => {
    const shell = new AppShell(services());
    await shell.start();
    for (const dialog of ["settings", "connectors", "import", "profile", "feedback"] as const) {
      shell.setDialogOpen(dialog, true);
    }
    shell.importFinished();
    shell.handleUnauthorized();
    await shell.start(true);
    expect(shell.getSnapshot()).toMatchObject({
      ready: true,
      settingsOpen: false,
      connectorsOpen: false,
      importOpen: false,
      profileOpen: false,
      feedbackOpen: false,
      importedSinceOpen: false,
    });
  });
});

describe("conversation selection", () => {
  test("opening the open thread again changes nothing", () => {
    const shell = new AppShell(services());
    shell.openThread("t-1");
    const state = shell.getSnapshot();
    shell.openThread("t-1");
    expect(shell.getSnapshot()).toBe(state);
  });

  test("a turn of the current pane marks its thread and reloads Recents; an old pane is ignored", () => {
    const shell = new AppShell(services());
    const key = shell.getSnapshot().selection.key;
    shell.turnSettled(key, "t-new");
    expect(shell.getSnapshot()).toMatchObject({ activeThreadId: "t-new", refreshCounter: 1 });
    expect(shell.getSnapshot().selection.key).toBe(key);
    shell.newChat();
    shell.turnSettled(key, "t-late");
    expect(shell.getSnapshot()).toMatchObject({ activeThreadId: undefined, refreshCounter: 1 });
  });

  test("run states follow the pane's reports; terminal states drop the thread", () => {
    const shell = new AppShell(services());
    shell.runStateChanged("t-1", "queued");
    shell.runStateChanged("t-1", "running");
    shell.runStateChanged("t-2", "paused");
    expect(shell.getSnapshot().runStates).toEqual({ "t-1": "running", "t-2": "paused" });
    shell.runStateChanged("t-1", "cancelled");
    expect(shell.getSnapshot().runStates).toEqual({ "t-2": "paused" });
  });

  test("a report in the open conversation rebuilds its pane", () => {
    const shell = new AppShell(services());
    shell.openThread("t-1");
    shell.reportLanded("t-1");
    const { selection, refreshCounter } = shell.getSnapshot();
    expect(selection.threadId).toBe("t-1");
    expect(selection.key).toMatch(/^t-1:\d+$/);
    expect(refreshCounter).toBe(1);
  });

  test("deleting the open conversation asks, moves to a new chat, deletes, reloads", async () => {
    const s = services();
    const shell = new AppShell(s);
    shell.openThread("t-1");
    const order: string[] = [];
    s.deleteConversation.mockImplementation(async () => {
      order.push(`delete while on ${shell.getSnapshot().selection.threadId ?? "new chat"}`);
      return false;
    });
    const confirm = vi.fn(async () => true);
    await shell.deleteOpenConversation(confirm);
    expect(confirm).toHaveBeenCalledWith({
      title: DELETE_CONVERSATION_TITLE,
      body: DELETE_CONVERSATION_BODY,
      confirmLabel: "Delete",
      danger: true,
    });
    expect(DELETE_CONVERSATION_BODY).toContain("can’t");
    expect(order).toEqual(["delete while on new chat"]);
    expect(s.deleteConversation).toHaveBeenCalledWith("t-1");
    expect(shell.getSnapshot()).toMatchObject({ activeThreadId: undefined, refreshCounter: 1 });
  });

  test("a deletion whose request fails is not reported; Recents reloads to show the truth", async () => {
    const s = services({
      deleteConversation: vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))),
    });
    const shell = new AppShell(s);
    shell.openThread("t-1");
    await expect(shell.deleteOpenConversation(vi.fn(async () => true))).resolves.toBeUndefined();
    expect(shell.getSnapshot()).toMatchObject({ activeThreadId: undefined, refreshCounter: 1 });
  });

  test("a declined deletion, or no open thread, changes nothing", async () => {
    const s = services();
    const shell = new AppShell(s);
    await shell.deleteOpenConversation(vi.fn(async () => true));
    shell.openThread("t-1");
    await shell.deleteOpenConversation(vi.fn(async () => false));
    expect(s.deleteConversation).not.toHaveBeenCalled();
    expect(shell.getSnapshot().activeThreadId).toBe("t-1");
  });
});

describe("narrow window", () => {
  test("starts collapsed at 600 px, collapses on narrowing, never expands by itself", () => {
    expect(new AppShell(services(), 600).getSnapshot().collapsed).toBe(true);
    const shell = new AppShell(services(), 1200);
    expect(shell.getSnapshot().collapsed).toBe(false);
    shell.windowResized(600);
    expect(shell.getSnapshot().collapsed).toBe(true);
    shell.windowResized(1400);
    expect(shell.getSnapshot().collapsed).toBe(true);
    shell.toggleSidebar();
    expect(shell.getSnapshot().collapsed).toBe(false);
  });
});

describe("rules badge and onboarding gate", () => {
  const rules = (n: number) => ({
    rules: Array.from({ length: n }, (_, i) => ({ id: `r${i}`, rule: "x", occurrences: 1 })),
    emerging: [],
    enforced: [],
    mining: false,
  });

  test("counts suggested rules when ready and again when the profile dialog closes", async () => {
    const fetchRules = vi.fn().mockResolvedValueOnce(rules(2)).mockResolvedValueOnce(rules(5));
    const shell = new AppShell(services({ fetchRules }));
    await shell.start();
    await vi.waitFor(() => expect(shell.getSnapshot().rulesCount).toBe(2));
    shell.setDialogOpen("profile", true);
    expect(fetchRules).toHaveBeenCalledTimes(1);
    shell.setDialogOpen("profile", false);
    await vi.waitFor(() => expect(shell.getSnapshot().rulesCount).toBe(5));
  });

  test("a failed rules fetch keeps the count", async () => {
    const fetchRules = vi
      .fn()
      .mockResolvedValueOnce(rules(3))
      .mockRejectedValueOnce(new Error("x"));
    const shell = new AppShell(services({ fetchRules }));
    await shell.start();
    await vi.waitFor(() => expect(shell.getSnapshot().rulesCount).toBe(3));
    shell.setDialogOpen("profile", true);
    shell.setDialogOpen("profile", false);
    await vi.waitFor(() => expect(fetchRules).toHaveBeenCalledTimes(2));
    expect(shell.getSnapshot().rulesCount).toBe(3);
  });

  test.each([
    ["no flag and no conversations", undefined, { stats: { conversations: 0 } }, true],
    ["no flag and conversations", undefined, { stats: { conversations: 4 } }, false],
    ["no flag and no stats", undefined, {}, true],
    ["the flag set", "1", { stats: { conversations: 0 } }, false],
    ["a failed profile", undefined, new Error("down"), false],
  ])("onboarding with %s → %s", async (_name, flag, profile, needed) => {
    if (flag) storage.setItem(ONBOARDED_KEY, flag);
    const fetchProfile = vi.fn(async () => {
      if (profile instanceof Error) throw profile;
      return profile as never;
    });
    const shell = new AppShell(services({ fetchProfile }));
    await shell.start();
    await vi.waitFor(() => expect(shell.getSnapshot().onboardingNeeded).toBe(needed));
  });

  test("finishing onboarding stores the flag; reveal reloads Recents and opens the profile", () => {
    const shell = new AppShell(services());
    shell.finishOnboarding(true);
    expect(storage.getItem(ONBOARDED_KEY)).toBe("1");
    expect(shell.getSnapshot()).toMatchObject({
      onboardingNeeded: false,
      refreshCounter: 1,
      profileOpen: true,
    });
  });
});

describe("import and profile hand-off", () => {
  test("closing the import dialog after an import opens the profile; without one it does not", () => {
    const shell = new AppShell(services());
    shell.setDialogOpen("import", true);
    shell.setDialogOpen("import", false);
    expect(shell.getSnapshot().profileOpen).toBe(false);
    shell.setDialogOpen("import", true);
    shell.importFinished();
    shell.setDialogOpen("import", false);
    expect(shell.getSnapshot()).toMatchObject({
      importOpen: false,
      importedSinceOpen: false,
      profileOpen: true,
      refreshCounter: 1,
    });
    shell.switchProfileToImport();
    expect(shell.getSnapshot()).toMatchObject({ profileOpen: false, importOpen: true });
  });

  test("an import that finishes while the import dialog is closed opens nothing later", () => {
    const shell = new AppShell(services());
    shell.importFinished();
    expect(shell.getSnapshot()).toMatchObject({ importedSinceOpen: false, refreshCounter: 1 });
    shell.setDialogOpen("import", true);
    shell.setDialogOpen("import", false);
    expect(shell.getSnapshot().profileOpen).toBe(false);
  });
});
