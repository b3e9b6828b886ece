import { describe, expect, test, vi } from "vitest";
import { ApiClientError } from "../../core/apiClient";
import type { ConversationSummary } from "../../core/serviceInterface";
import { deferred } from "../../testing/fakeFetch";
import { SidebarStore } from "./sidebarStore";

const summary = (threadId: string, updatedAt: string): ConversationSummary => ({
  threadId,
  title: threadId,
  updatedAt,
});
const A = summary("t-a", "2025-01-15T10:00:00.000Z");
const B = summary("t-b", "2025-01-15T11:00:00.000Z");
const C = summary("t-c", "2025-01-15T12:00:00.000Z");
const UNDATED = summary("t-x", "not a date");

/**
 * A store over a service whose answers the test gives one by one: every list
 * request and every delete request waits for its own `deferred`.
 */
function setup() {
  const lists: ReturnType<typeof deferred<ConversationSummary[]>>[] = [];
  const deletes: ReturnType<typeof deferred<boolean>>[] = [];
  const order: string[] = [];
  const services = {
    listConversations: vi.fn(() => {
      const answer = deferred<ConversationSummary[]>();
      lists.push(answer);
      return answer.promise;
    }),
    deleteConversation: vi.fn((threadId: string) => {
      order.push(`delete ${threadId}`);
      const answer = deferred<boolean>();
      deletes.push(answer);
      return answer.promise;
    }),
  };
  const store = new SidebarStore(services);
  let open: string | undefined;
  const pane = {
    activeThreadId: () => open,
    newChat: vi.fn(() => {
      order.push("new chat");
      open = undefined;
    }),
  };
  const rows = () => store.getSnapshot().sessions.map((session) => session.threadId);
  /** Answers list request `index` and lets the store apply it. */
  const answerList = async (index: number, answer: ConversationSummary[] | Error) => {
    const request = lists[index];
    if (!request) throw new Error(`no list request ${index}`);
    if (answer instanceof Error) request.reject(answer);
    else request.resolve(answer);
    await flush();
  };
  /** A first load of `initial`, done. */
  const loadInitial = async (initial: ConversationSummary[]) => {
    const load = store.load();
    await answerList(lists.length - 1, initial);
    await load;
  };
  const openConversation = (threadId: string | undefined) => {
    open = threadId;
  };
  return {
    store,
    services,
    lists,
    deletes,
    order,
    pane,
    rows,
    answerList,
    loadInitial,
    openConversation,
  };
}

/** Lets every settled answer reach the store. */
const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

const unavailable = new ApiClientError("down", { status: 503 });

describe("loading", () => {
  test("shows loading until the first answer, then the rows newest first", async () => {
    const t = setup();
    expect(t.store.getSnapshot()).toEqual({
      sessions: [],
      error: undefined,
      loaded: false,
      deletingId: undefined,
    });
    const load = t.store.load();
    expect(t.store.getSnapshot().loaded).toBe(false);
    await t.answerList(0, [A, UNDATED, C, B]);
    await load;
    expect(t.rows()).toEqual(["t-c", "t-b", "t-a", "t-x"]);
    expect(t.store.getSnapshot()).toMatchObject({ loaded: true, error: undefined });
  });

  test.each<[string, (ConversationSummary[] | Error)[], string[], string | undefined]>([
    ["a failed first load: nothing to show, the error", [unavailable], [], "unavailable"],
    ["a failed reload keeps the cached list", [[A, B], unavailable], ["t-b", "t-a"], "unavailable"],
    ["a reload after a failure clears the error", [unavailable, [A]], ["t-a"], undefined],
    ["a reload replaces the list", [[A, B], [C]], ["t-c"], undefined],
  ])("%s", async (_case, answers, shown, errorKind) => {
    const t = setup();
    for (const [index, answer] of answers.entries()) {
      const load = t.store.load();
      await t.answerList(index, answer);
      await load;
    }
    const { error, loaded } = t.store.getSnapshot();
    expect(loaded).toBe(true);
    expect(t.rows()).toEqual(shown);
    expect(error?.kind).toBe(errorKind);
    if (errorKind) expect(error?.whatHappened).toBe("Saved conversations are unavailable.");
  });

  test.each<[string, ConversationSummary[] | Error]>([
    ["a list", [A]],
    ["a failure", unavailable],
  ])("an older load answering after a newer one with %s is dropped", async (_case, stale) => {
    const t = setup();
    const first = t.store.load();
    const second = t.store.load();
    await t.answerList(0, stale);
    await first;
    // Still the first load as far as the user can tell: nothing landed.
    expect(t.store.getSnapshot()).toMatchObject({ loaded: false, error: undefined, sessions: [] });
    await t.answerList(1, [B, C]);
    await second;
    expect(t.rows()).toEqual(["t-c", "t-b"]);
    expect(t.store.getSnapshot().error).toBeUndefined();
  });

  test("an older load answering after the newer one has landed changes nothing", async () => {
    const t = setup();
    const first = t.store.load();
    const second = t.store.load();
    await t.answerList(1, [C]);
    await t.answerList(0, unavailable);
    await Promise.all([first, second]);
    expect(t.rows()).toEqual(["t-c"]);
    expect(t.store.getSnapshot().error).toBeUndefined();
  });

  test("an answer arriving after the sidebar ended is dropped; a remount takes answers again", async () => {
    const t = setup();
    const detach = t.store.attach();
    const listener = vi.fn();
    t.store.subscribe(listener);
    const load = t.store.load();
    detach();
    await t.answerList(0, [A]);
    await load;
    expect(listener).not.toHaveBeenCalled();
    expect(t.store.getSnapshot().loaded).toBe(false);
    t.store.attach();
    await t.loadInitial([B]);
    expect(t.rows()).toEqual(["t-b"]);
  });
});

describe("row deletion", () => {
  type Settle = (answer: ReturnType<typeof deferred<boolean>>) => void;
  test.each<[string, Settle, ConversationSummary[], string[]]>([
    ["a deletion that succeeded", (answer) => answer.resolve(true), [A], ["t-a"]],
    [
      "a deletion the service refused brings the row back",
      (answer) => answer.resolve(false),
      [A, B],
      ["t-b", "t-a"],
    ],
    [
      "a deletion that threw brings the row back",
      (answer) => answer.reject(unavailable),
      [A, B],
      ["t-b", "t-a"],
    ],
  ])(
    "%s: the row goes at once, the reload shows the truth",
    async (_case, settle, after, shown) => {
      const t = setup();
      await t.loadInitial([A, B]);
      const deletion = t.store.deleteRow("t-b", async () => true, t.pane);
      await vi.waitFor(() => expect(t.deletes).toHaveLength(1));
      // The row left, and is marked, before the service answered.
      expect(t.store.getSnapshot().deletingId).toBe("t-b");
      expect(t.rows()).toEqual(["t-a"]);
      const answer = t.deletes[0];
      if (answer) settle(answer);
      await deletion;
      expect(t.store.getSnapshot().deletingId).toBeUndefined();
      expect(t.services.listConversations).toHaveBeenCalledTimes(2);
      await t.answerList(1, after);
      expect(t.rows()).toEqual(shown);
      expect(t.pane.newChat).not.toHaveBeenCalled();
    },
  );

  test("deleting the open conversation starts a new chat before the request goes out", async () => {
    const t = setup();
    await t.loadInitial([A, B]);
    t.openConversation("t-a");
    const deletion = t.store.deleteRow("t-a", async () => true, t.pane);
    await vi.waitFor(() => expect(t.deletes).toHaveLength(1));
    expect(t.order).toEqual(["new chat", "delete t-a"]);
    expect(t.store.getSnapshot()).toMatchObject({ deletingId: "t-a" });
    expect(t.rows()).toEqual(["t-b"]);
    t.deletes[0]?.resolve(true);
    await deletion;
    expect(t.pane.newChat).toHaveBeenCalledTimes(1);
  });

  test("a second deletion while one runs is ignored without a question", async () => {
    const t = setup();
    await t.loadInitial([A, B, C]);
    const first = t.store.deleteRow("t-c", async () => true, t.pane);
    await vi.waitFor(() => expect(t.deletes).toHaveLength(1));
    const ask = vi.fn(async () => true);
    await t.store.deleteRow("t-b", ask, t.pane);
    expect(ask).not.toHaveBeenCalled();
    expect(t.services.deleteConversation).toHaveBeenCalledTimes(1);
    expect(t.rows()).toEqual(["t-b", "t-a"]);
    t.deletes[0]?.resolve(true);
    await first;
    // Once it ended, the next one is asked for again.
    await t.answerList(1, [A, B]);
    const next = t.store.deleteRow("t-b", ask, t.pane);
    await vi.waitFor(() => expect(t.deletes).toHaveLength(2));
    expect(ask).toHaveBeenCalledTimes(1);
    t.deletes[1]?.resolve(true);
    await next;
  });

  test("two questions answered yes at once delete only the first", async () => {
    const t = setup();
    await t.loadInitial([A, B]);
    const answers = [deferred<boolean>(), deferred<boolean>()];
    const first = t.store.deleteRow(
      "t-a",
      () => answers[0]?.promise ?? Promise.resolve(false),
      t.pane,
    );
    const second = t.store.deleteRow(
      "t-b",
      () => answers[1]?.promise ?? Promise.resolve(false),
      t.pane,
    );
    answers[0]?.resolve(true);
    answers[1]?.resolve(true);
    await vi.waitFor(() => expect(t.deletes).toHaveLength(1));
    await second;
    expect(t.services.deleteConversation).toHaveBeenCalledWith("t-a");
    expect(t.rows()).toEqual(["t-b"]);
    t.deletes[0]?.resolve(true);
    await first;
  });

  test.each<[string, boolean, boolean]>([
    ["a declined question", false, true],
    ["a question answered after the sidebar ended", true, false],
  ])("%s deletes nothing and keeps the row", async (_case, answer, shownStill) => {
    const t = setup();
    const detach = t.store.attach();
    await t.loadInitial([A]);
    t.openConversation("t-a");
    const question = deferred<boolean>();
    const deletion = t.store.deleteRow("t-a", () => question.promise, t.pane);
    if (!shownStill) detach();
    question.resolve(answer);
    await deletion;
    expect(t.services.deleteConversation).not.toHaveBeenCalled();
    expect(t.pane.newChat).not.toHaveBeenCalled();
    expect(t.store.getSnapshot()).toMatchObject({ deletingId: undefined });
    expect(t.rows()).toEqual(["t-a"]);
  });

  test("a list answered while a row is being deleted keeps that row out", async () => {
    const t = setup();
    await t.loadInitial([A, B]);
    const deletion = t.store.deleteRow("t-b", async () => true, t.pane);
    await vi.waitFor(() => expect(t.deletes).toHaveLength(1));
    // A refresh from elsewhere (a finished turn, an import) during the deletion.
    const refresh = t.store.load();
    await t.answerList(1, [A, B, C]);
    await refresh;
    expect(t.rows()).toEqual(["t-c", "t-a"]);
    t.deletes[0]?.resolve(false);
    await deletion;
    await t.answerList(2, [A, B, C]);
    expect(t.rows()).toEqual(["t-c", "t-b", "t-a"]);
  });

  test("a deletion that ends after the sidebar ended does not reload", async () => {
    const t = setup();
    const detach = t.store.attach();
    await t.loadInitial([A]);
    const deletion = t.store.deleteRow("t-a", async () => true, t.pane);
    await vi.waitFor(() => expect(t.deletes).toHaveLength(1));
    detach();
    t.deletes[0]?.resolve(true);
    await deletion;
    expect(t.services.listConversations).toHaveBeenCalledTimes(1);
  });
});
