// State of `ConnectorsDialog`: the catalog and the user's connections, the
// open API-key form, the connector whose action runs and the one whose browser
// authorisation is awaited.
//
// Loading: one load at a time, shared by every caller that asks meanwhile; a
// load that is not forced does nothing within 60 s of the last success. The
// lists survive closing, so a quick reopening needs no request.
// Polling: while an authorisation is awaited the connections are fetched
// every 3,000 ms, one request at a time; starting another authorisation,
// cancelling, closing or disposing stops it, and a stopped poll's late
// answer is dropped.

import type { Connection, ConnectorCatalogEntry } from "../../core/serviceInterface";
import type { Confirm } from "../widgets";
import {
  AUTHORISATION_POLL_MS,
  type ConnectorOperations,
  failureMessage,
  isConnected,
} from "./connectorOperations";

export const LOAD_FRESHNESS_MS = 60_000;

export interface ConnectorsSnapshot {
  catalog: readonly ConnectorCatalogEntry[];
  connections: readonly Connection[];
  loading: boolean;
  loadFailed: boolean;
  lastLoadedAt: number;
  keyFormFor: string | undefined;
  keyText: string;
  actionError: string | undefined;
  /** The connector whose row (or key form) shows actionError. */
  actionErrorFor: string | undefined;
  busyId: string | undefined;
  waitingId: string | undefined;
}

export interface ConnectorRow {
  entry: ConnectorCatalogEntry;
  connected: boolean;
}

export type RowAction = "disconnect" | "cancel" | "connect-browser" | "open-key-form" | "none";

/** The one action a row offers, first match of: connected, awaited, oauth2, form closed. */
export function rowAction(
  row: ConnectorRow,
  state: Pick<ConnectorsSnapshot, "waitingId" | "keyFormFor">,
): RowAction {
  if (row.connected) return "disconnect";
  if (state.waitingId === row.entry.id) return "cancel";
  if (row.entry.authType === "oauth2") return "connect-browser";
  if (state.keyFormFor !== row.entry.id) return "open-key-form";
  return "none";
}

/** One row per catalog entry, in catalog order; connections outside the catalog are left out. */
export function connectorRows(snapshot: ConnectorsSnapshot): ConnectorRow[] {
  return snapshot.catalog.map((entry) => ({
    entry,
    connected: isConnected(snapshot.connections, entry.id),
  }));
}

const INITIAL: ConnectorsSnapshot = {
  catalog: [],
  connections: [],
  loading: false,
  loadFailed: false,
  lastLoadedAt: 0,
  keyFormFor: undefined,
  keyText: "",
  actionError: undefined,
  actionErrorFor: undefined,
  busyId: undefined,
  waitingId: undefined,
};

export class ConnectorsModel {
  private snapshot: ConnectorsSnapshot = INITIAL;
  private readonly listeners = new Set<() => void>();
  private inFlight: Promise<void> | undefined;
  private pollTimer: ReturnType<typeof setTimeout> | undefined;
  /** Bumped whenever polling stops, so an answer of a stopped poll is dropped. */
  private pollGeneration = 0;
  private disposed = false;

  constructor(
    private readonly operations: ConnectorOperations,
    private readonly now: () => number = Date.now,
  ) {}

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  readonly getSnapshot = (): ConnectorsSnapshot => this.snapshot;

  /** Loads the catalog and the connections together (see the header for sharing and freshness). */
  load(force = false): Promise<void> {
    const { lastLoadedAt } = this.snapshot;
    if (!force && lastLoadedAt > 0 && this.now() - lastLoadedAt < LOAD_FRESHNESS_MS) {
      return Promise.resolve();
    }
    if (this.inFlight) return this.inFlight;
    this.update({ loading: true, loadFailed: false });
    const run = (async () => {
      try {
        const [catalog, connections] = await Promise.all([
          this.operations.loadCatalog(),
          this.operations.loadConnections(),
        ]);
        this.update({ catalog, connections, lastLoadedAt: this.now() });
      } catch {
        this.update({ loadFailed: true });
      } finally {
        this.inFlight = undefined;
        this.update({ loading: false });
      }
    })();
    this.inFlight = run;
    return run;
  }

  /** Closing forgets the form and the error and stops waiting for an authorisation. */
  closed(): void {
    this.stopPolling();
    this.update({
      keyFormFor: undefined,
      keyText: "",
      actionError: undefined,
      waitingId: undefined,
    });
  }

  openKeyForm(id: string): void {
    this.update({ keyFormFor: id, keyText: "", actionError: undefined });
  }

  closeKeyForm(): void {
    this.update({ keyFormFor: undefined, keyText: "", actionError: undefined });
  }

  setKeyText(keyText: string): void {
    this.update({ keyText });
  }

  async submitKey(): Promise<void> {
    const id = this.snapshot.keyFormFor;
    const key = this.snapshot.keyText.trim();
    if (id === undefined || key === "" || this.snapshot.busyId !== undefined) return;
    this.update({ busyId: id, actionError: undefined });
    try {
      await this.operations.connectWithApiKey(id, key);
      this.update({ keyFormFor: undefined, keyText: "" });
      await this.load(true);
    } catch (error) {
      this.update({ actionError: failureMessage(error, "Failed to connect"), actionErrorFor: id });
    } finally {
      this.update({ busyId: undefined });
    }
  }

  async connectBrowser(id: string): Promise<void> {
    if (this.snapshot.busyId !== undefined || this.snapshot.waitingId !== undefined) return;
    this.update({ busyId: id, actionError: undefined });
    const generation = this.pollGeneration;
    try {
      await this.operations.startOAuth(id);
      // Closed or disposed while the page was being opened: nothing to wait for here.
      if (this.disposed || generation !== this.pollGeneration) return;
      this.stopPolling();
      this.update({ waitingId: id });
      this.schedulePoll(id, this.pollGeneration);
    } catch (error) {
      this.update({
        actionError: failureMessage(error, "Failed to start connection"),
        actionErrorFor: id,
      });
    } finally {
      this.update({ busyId: undefined });
    }
  }

  cancelWaiting(): void {
    this.stopPolling();
    this.update({ waitingId: undefined, actionError: undefined });
  }

  async disconnect(entry: ConnectorCatalogEntry, confirm: Confirm): Promise<void> {
    if (this.snapshot.busyId !== undefined) return;
    const confirmed = await confirm({
      title: `Disconnect ${entry.name}?`,
      body: "Lumenary will no longer be able to use this connector until you reconnect it.",
      confirmLabel: "Disconnect",
      danger: true,
    });
    if (!confirmed || this.snapshot.busyId !== undefined) return;
    this.update({ busyId: entry.id });
    try {
      await this.operations.disconnect(entry.id);
      await this.load(true);
    } catch {
      // The row keeps its state; no message is shown.
    } finally {
      this.update({ busyId: undefined });
    }
  }

  dispose(): void {
    this.stopPolling();
    this.disposed = true;
    this.listeners.clear();
  }

  private schedulePoll(id: string, generation: number): void {
    this.pollTimer = setTimeout(() => {
      this.pollTimer = undefined;
      void this.poll(id, generation);
    }, AUTHORISATION_POLL_MS);
  }

  private async poll(id: string, generation: number): Promise<void> {
    let connections: Connection[] | undefined;
    try {
      connections = await this.operations.loadConnections();
    } catch {
      // A failed poll is ignored; the next one follows.
    }
    if (generation !== this.pollGeneration || this.disposed) return;
    if (connections) this.update({ connections });
    if (connections && isConnected(connections, id)) {
      this.stopPolling();
      this.update({ waitingId: undefined });
    } else {
      this.schedulePoll(id, generation);
    }
  }

  private stopPolling(): void {
    this.pollGeneration += 1;
    if (this.pollTimer !== undefined) clearTimeout(this.pollTimer);
    this.pollTimer = undefined;
  }

  private update(change: Partial<ConnectorsSnapshot>): void {
    if (this.disposed) return;
    this.snapshot = { ...this.snapshot, ...change };
    for (const listener of this.listeners) listener();
  }
}
