import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { Connection, ConnectorCatalogEntry } from "../../core/serviceInterface";
import { type FakeClock, useFakeClock } from "../../testing/fakeClock";
import { deferred } from "../../testing/fakeFetch";
import type { ConnectorOperations } from "./connectorOperations";
import {
  type ConnectorRow,
  ConnectorsModel,
  type ConnectorsSnapshot,
  connectorRows,
  rowAction,
} from "./connectorsModel";

const LINEAR: ConnectorCatalogEntry = { id: "linear", name: "Linear", authType: "api_key" };
const ATTIO: ConnectorCatalogEntry = { id: "attio", name: "Attio", authType: "oauth2" };
const NOTION: ConnectorCatalogEntry = { id: "notion", name: "Notion", authType: "oauth2" };

function fakeOperations(connections: () => Connection[] = () => []) {
  const calls = { catalog: 0, connections: 0, start: [] as string[] };
  const operations: ConnectorOperations = {
    loadCatalog: vi.fn(async () => {
      calls.catalog += 1;
      return [LINEAR, ATTIO, NOTION];
    }),
    loadConnections: vi.fn(async () => {
      calls.connections += 1;
      return connections();
    }),
    connectWithApiKey: vi.fn(async () => {}),
    startOAuth: vi.fn(async (id: string) => {
      calls.start.push(id);
    }),
    disconnect: vi.fn(async () => {}),
  };
  return { operations, calls };
}

let clock: FakeClock;
beforeEach(() => {
  clock = useFakeClock();
});
afterEach(() => clock.restore());

describe("rowAction", () => {
  const row = (entry: ConnectorCatalogEntry, connected = false): ConnectorRow => ({
    entry,
    connected,
  });
  const none = { waitingId: undefined, keyFormFor: undefined };
  test.each<[string, ConnectorRow, Pick<ConnectorsSnapshot, "waitingId" | "keyFormFor">, string]>([
    ["connected key connector", row(LINEAR, true), none, "disconnect"],
    ["connected and awaited", row(ATTIO, true), { ...none, waitingId: "attio" }, "disconnect"],
    ["awaited browser connector", row(ATTIO), { ...none, waitingId: "attio" }, "cancel"],
    ["browser connector", row(ATTIO), none, "connect-browser"],
    ["another row awaited", row(NOTION), { ...none, waitingId: "attio" }, "connect-browser"],
    ["key form closed", row(LINEAR), none, "open-key-form"],
    ["key form of another row", row(LINEAR), { ...none, keyFormFor: "x" }, "open-key-form"],
    ["key form open", row(LINEAR), { ...none, keyFormFor: "linear" }, "none"],
    [
      "unknown auth type counts as a key connector",
      row({ id: "jira", name: "Jira", authType: "basic" as "api_key" }),
      none,
      "open-key-form",
    ],
  ])("%s", (_name, r, state, action) => {
    expect(rowAction(r, state)).toBe(action);
  });
});

test("rows follow the catalog; a connection outside the catalog is not shown", async () => {
  const { operations } = fakeOperations(() => [
    { id: "github", connected: true },
    { id: "attio", connected: true },
    { id: "linear", connected: false },
  ]);
  const model = new ConnectorsModel(operations);
  await model.load();
  expect(connectorRows(model.getSnapshot()).map((r) => [r.entry.id, r.connected])).toEqual([
    ["linear", false],
    ["attio", true],
    ["notion", false],
  ]);
});

describe("loading", () => {
  test("callers during a load share it", async () => {
    const { operations, calls } = fakeOperations();
    const model = new ConnectorsModel(operations);
    const first = model.load();
    const second = model.load(true);
    expect(model.getSnapshot().loading).toBe(true);
    await Promise.all([first, second]);
    expect(calls).toMatchObject({ catalog: 1, connections: 1 });
    expect(model.getSnapshot()).toMatchObject({ loading: false, lastLoadedAt: clock.now() });
  });

  test.each([
    [30_000, false, 1],
    [59_999, false, 1],
    [61_000, false, 2],
    [30_000, true, 2],
  ])(
    "a load %i ms after the last success (forced: %s) makes %i loads in all",
    async (later, force, loads) => {
      const { operations, calls } = fakeOperations();
      const model = new ConnectorsModel(operations);
      await model.load();
      await clock.advance(later);
      await model.load(force);
      expect(calls.catalog).toBe(loads);
      expect(calls.connections).toBe(loads);
    },
  );

  test("a failed load keeps the last lists and does not count as fresh", async () => {
    const { operations, calls } = fakeOperations(() => [{ id: "linear", connected: true }]);
    const model = new ConnectorsModel(operations);
    await model.load();
    vi.mocked(operations.loadConnections).mockRejectedValueOnce(new Error("Failed to fetch"));
    await model.load(true);
    const snapshot = model.getSnapshot();
    expect(snapshot.loadFailed).toBe(true);
    expect(snapshot.catalog).toHaveLength(3);
    expect(snapshot.connections).toEqual([{ id: "linear", connected: true }]);
    await model.load();
    expect(calls.catalog).toBe(2);
  });
});

describe("browser authorisation", () => {
  test("polls every 3,000 ms, one request at a time, until connected", async () => {
    let connected = false;
    const { operations, calls } = fakeOperations(() => [{ id: "attio", connected }]);
    const model = new ConnectorsModel(operations);
    await model.load();
    const before = calls.connections;
    await model.connectBrowser("attio");
    expect(model.getSnapshot()).toMatchObject({ waitingId: "attio", busyId: undefined });
    await clock.advance(2999);
    expect(calls.connections - before).toBe(0);
    await clock.advance(1);
    expect(calls.connections - before).toBe(1);
    await clock.advance(3000 * 10);
    expect(calls.connections - before).toBe(11);
    connected = true;
    await clock.advance(3000);
    expect(model.getSnapshot().waitingId).toBeUndefined();
    expect(connectorRows(model.getSnapshot()).find((r) => r.entry.id === "attio")?.connected).toBe(
      true,
    );
    await clock.advance(30_000);
    expect(calls.connections - before).toBe(12);
  });

  test("another authorisation while one is awaited or busy is ignored", async () => {
    const { operations, calls } = fakeOperations();
    const model = new ConnectorsModel(operations);
    await model.connectBrowser("attio");
    await model.connectBrowser("notion");
    expect(calls.start).toEqual(["attio"]);
  });

  test("cancel then a new authorisation replaces the poll; the stale answer is dropped", async () => {
    const { operations } = fakeOperations();
    const stale = deferred<Connection[]>();
    const model = new ConnectorsModel(operations);
    await model.connectBrowser("attio");
    vi.mocked(operations.loadConnections).mockReturnValueOnce(stale.promise);
    await clock.advance(3000);
    model.cancelWaiting();
    expect(model.getSnapshot().waitingId).toBeUndefined();
    await model.connectBrowser("notion");
    stale.resolve([{ id: "notion", connected: true }]);
    await clock.advance(0);
    expect(model.getSnapshot()).toMatchObject({ waitingId: "notion", connections: [] });
    const count = () => vi.mocked(operations.loadConnections).mock.calls.length;
    const polled = count();
    await clock.advance(3000);
    expect(count()).toBe(polled + 1);
    await clock.advance(3000);
    expect(count()).toBe(polled + 2);
  });

  test("closing stops polling and clears the wait, the form and the error", async () => {
    const { operations } = fakeOperations();
    const model = new ConnectorsModel(operations);
    await model.connectBrowser("attio");
    model.openKeyForm("linear");
    model.setKeyText("abc");
    model.closed();
    expect(model.getSnapshot()).toMatchObject({
      waitingId: undefined,
      keyFormFor: undefined,
      keyText: "",
      actionError: undefined,
    });
    await clock.advance(30_000);
    expect(operations.loadConnections).not.toHaveBeenCalled();
  });

  test("closing while the authorisation starts leaves nothing awaited and nothing polled", async () => {
    const { operations } = fakeOperations();
    const opened = deferred();
    vi.mocked(operations.startOAuth).mockReturnValueOnce(opened.promise);
    const model = new ConnectorsModel(operations);
    const starting = model.connectBrowser("attio");
    model.closed();
    opened.resolve();
    await starting;
    expect(model.getSnapshot()).toMatchObject({ waitingId: undefined, busyId: undefined });
    await clock.advance(30_000);
    expect(operations.loadConnections).not.toHaveBeenCalled();
  });

  test("a failed start sets the row's error and nothing is awaited", async () => {
    const { operations } = fakeOperations();
    vi.mocked(operations.startOAuth).mockRejectedValueOnce(new Error(""));
    const model = new ConnectorsModel(operations);
    await model.connectBrowser("attio");
    expect(model.getSnapshot()).toMatchObject({
      actionError: "Failed to start connection",
      actionErrorFor: "attio",
      waitingId: undefined,
      busyId: undefined,
    });
  });
});

describe("connect by key and disconnect", () => {
  test("a saved key closes the form and turns connected only after the forced reload", async () => {
    let connected = false;
    const { operations, calls } = fakeOperations(() => [{ id: "linear", connected }]);
    const model = new ConnectorsModel(operations);
    await model.load();
    model.openKeyForm("linear");
    model.setKeyText("  key-1 ");
    vi.mocked(operations.connectWithApiKey).mockImplementationOnce(async () => {
      connected = true;
    });
    await model.submitKey();
    expect(operations.connectWithApiKey).toHaveBeenCalledWith("linear", "key-1");
    expect(calls.catalog).toBe(2);
    expect(model.getSnapshot()).toMatchObject({ keyFormFor: undefined, keyText: "" });
    expect(connectorRows(model.getSnapshot())[0]?.connected).toBe(true);
  });

  test("a refused key keeps the form and the key, with the message", async () => {
    const { operations } = fakeOperations();
    vi.mocked(operations.connectWithApiKey).mockRejectedValueOnce(new Error("Invalid key"));
    const model = new ConnectorsModel(operations);
    model.openKeyForm("linear");
    model.setKeyText("bad");
    await model.submitKey();
    expect(model.getSnapshot()).toMatchObject({
      keyFormFor: "linear",
      keyText: "bad",
      actionError: "Invalid key",
      busyId: undefined,
    });
  });

  test.each([
    [false, 0],
    [true, 1],
  ])("confirmation answered %s sends %i disconnects", async (answer, sent) => {
    const { operations } = fakeOperations();
    const confirm = vi.fn(async () => answer);
    const model = new ConnectorsModel(operations);
    await model.disconnect(LINEAR, confirm);
    expect(confirm).toHaveBeenCalledWith({
      title: "Disconnect Linear?",
      body: "Lumenary will no longer be able to use this connector until you reconnect it.",
      confirmLabel: "Disconnect",
      danger: true,
    });
    expect(vi.mocked(operations.disconnect).mock.calls).toHaveLength(sent);
  });
});
