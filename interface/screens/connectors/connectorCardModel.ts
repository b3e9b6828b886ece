// State of one onboarding connector card: "idle", "busy", "waiting" (a browser
// authorisation is awaited) or "connected", with an error text and, for key
// connectors, the typed key. A browser authorisation is watched by polling the
// connections every 3,000 ms, one poll at a time, at most 40 polls (two
// minutes); then the card gives up and returns to "idle". Results that arrive
// after `dispose` are dropped.
import {
  AUTHORISATION_POLL_MS,
  type ConnectorOperations,
  failureMessage,
  isConnected,
} from "./connectorOperations";

export type ConnectorCardState = "idle" | "busy" | "waiting" | "connected";

export interface ConnectorCardSnapshot {
  state: ConnectorCardState;
  error: string | undefined;
  key: string;
}

export const CARD_MAX_POLLS = 40;

export class ConnectorCardModel {
  private snapshot: ConnectorCardSnapshot = { state: "idle", error: undefined, key: "" };
  private readonly listeners = new Set<() => void>();
  private pollTimer: ReturnType<typeof setTimeout> | undefined;
  private disposed = false;

  constructor(
    private readonly connector: { id: string; name: string },
    private readonly operations: ConnectorOperations,
  ) {}

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  readonly getSnapshot = (): ConnectorCardSnapshot => this.snapshot;

  setKey(key: string): void {
    this.update({ key });
  }

  /** Connects with the typed key; an empty trimmed key does nothing. */
  async submitKey(): Promise<void> {
    const key = this.snapshot.key.trim();
    if (key === "" || this.snapshot.state !== "idle") return;
    this.update({ error: undefined, state: "busy" });
    try {
      await this.operations.connectWithApiKey(this.connector.id, key);
      this.update({ key: "", state: "connected" });
    } catch (error) {
      this.update({
        error: failureMessage(error, "Could not connect. Check the key and try again."),
        state: "idle",
      });
    }
  }

  /** Starts the browser authorisation, opens its page and watches for the connection. */
  async startBrowser(): Promise<void> {
    if (this.snapshot.state !== "idle") return;
    this.update({ error: undefined, state: "busy" });
    try {
      await this.operations.startOAuth(this.connector.id);
    } catch (error) {
      this.update({
        error: failureMessage(error, `Could not start the ${this.connector.name} connection.`),
        state: "idle",
      });
      return;
    }
    this.update({ state: "waiting" });
    this.schedulePoll(1);
  }

  dispose(): void {
    this.disposed = true;
    if (this.pollTimer !== undefined) clearTimeout(this.pollTimer);
    this.pollTimer = undefined;
    this.listeners.clear();
  }

  private schedulePoll(attempt: number): void {
    this.pollTimer = setTimeout(() => {
      this.pollTimer = undefined;
      void this.poll(attempt);
    }, AUTHORISATION_POLL_MS);
  }

  private async poll(attempt: number): Promise<void> {
    let connected = false;
    try {
      connected = isConnected(await this.operations.loadConnections(), this.connector.id);
    } catch {
      // A failed poll is ignored; the next one follows.
    }
    if (this.disposed || this.snapshot.state !== "waiting") return;
    if (connected) this.update({ state: "connected" });
    else if (attempt >= CARD_MAX_POLLS) this.update({ state: "idle" });
    else this.schedulePoll(attempt + 1);
  }

  private update(change: Partial<ConnectorCardSnapshot>): void {
    if (this.disposed) return;
    this.snapshot = { ...this.snapshot, ...change };
    for (const listener of this.listeners) listener();
  }
}
