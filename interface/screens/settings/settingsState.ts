// The settings dialog's state, kept outside the component so it outlives the
// dialog: one instance per chat layout, so the chosen tab and usage period
// survive a close and reopen. Every change goes through a named operation;
// the component renders snapshots (`subscribe`/`getSnapshot`).
//
// Ordering without locks: an opening's answers are applied only when no later
// opening started; one action runs at a time (`busy`), and the period picker
// is disabled while its own load runs.
import type { IngestDaemonStatus } from "../../core/daemon";
import type {
  ApiToken,
  CreatedApiToken,
  Device,
  DevicesResponse,
  ModelKey,
  ModelKeysResponse,
  UsageRange,
  UsageReport,
} from "../../core/serviceInterface";

export type SettingsTab = "devices" | "models" | "tokens" | "usage" | "account";

export interface SettingsSnapshot {
  tab: SettingsTab;
  error: string | undefined;
  busy: boolean;
  devices: Device[];
  thisInstallId: string;
  daemonStatus: IngestDaemonStatus;
  renamingId: string | undefined;
  renameText: string;
  keys: ModelKey[];
  activeSource: string;
  keyDrafts: Readonly<Record<string, string>>;
  tokens: ApiToken[];
  newTokenName: string;
  freshToken: string | undefined;
  usage: UsageReport | undefined;
  period: UsageRange;
  periodLoading: boolean;
  deleteConfirmText: string;
}

/** What the dialog does to the world; the real ones are in `settingsOperations.ts`. */
export interface SettingsOperations {
  loadDevices(): Promise<DevicesResponse>;
  renameDevice(deviceId: string, name: string): Promise<Device[]>;
  setPrimaryDevice(deviceId: string): Promise<Device[]>;
  loadModelKeys(): Promise<ModelKeysResponse>;
  saveModelKey(provider: string, apiKey: string): Promise<void>;
  deleteModelKey(provider: string): Promise<void>;
  setActiveModelSource(source: string): Promise<string>;
  listApiTokens(): Promise<ApiToken[]>;
  createApiToken(name: string): Promise<CreatedApiToken>;
  revokeApiToken(id: string): Promise<void>;
  loadUsage(range: UsageRange): Promise<UsageReport>;
  deleteAccount(): Promise<unknown>;
  signOut(): Promise<void>;
  readIngestDaemonStatus(): Promise<IngestDaemonStatus>;
  provisionIngestDaemon(): Promise<IngestDaemonStatus>;
  uninstallIngestDaemon(): Promise<void>;
  isDesktopShell(): boolean;
  openExternalUrl(url: string): Promise<void>;
  copyText(text: string): Promise<void>;
  /** Starts the interface again (after sign-out and account deletion). */
  reload(): void;
}

export const LOAD_FAILED = "Failed to load settings";
export const ACTION_FAILED = "Something went wrong";
export const PERIOD_FAILED = "Could not load usage for that period.";

function messageOf(failure: unknown, fallback: string): string {
  if (typeof failure === "string" && failure !== "") return failure;
  if (failure instanceof Error && failure.message !== "") return failure.message;
  return fallback;
}

const INITIAL: SettingsSnapshot = {
  tab: "devices",
  error: undefined,
  busy: false,
  devices: [],
  thisInstallId: "",
  daemonStatus: "unavailable",
  renamingId: undefined,
  renameText: "",
  keys: [],
  activeSource: "local",
  keyDrafts: {},
  tokens: [],
  newTokenName: "",
  freshToken: undefined,
  usage: undefined,
  period: "30d",
  periodLoading: false,
  deleteConfirmText: "",
};

export class SettingsState {
  private snapshot: SettingsSnapshot = INITIAL;
  private readonly listeners = new Set<() => void>();
  private openings = 0;

  constructor(private readonly operations: SettingsOperations) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): SettingsSnapshot => this.snapshot;

  /** Loads everything the tabs show; called each time the dialog opens. */
  async open(): Promise<void> {
    const opening = ++this.openings;
    const ops = this.operations;
    this.update({ error: undefined });
    const usage = ops.loadUsage(this.snapshot.period).then(
      (report) => report,
      () => undefined,
    );
    let loaded: [DevicesResponse, ModelKeysResponse, ApiToken[], UsageReport | undefined];
    try {
      loaded = await Promise.all([
        ops.loadDevices(),
        ops.loadModelKeys(),
        ops.listApiTokens(),
        usage,
      ]);
    } catch (failure) {
      if (opening === this.openings) this.update({ error: messageOf(failure, LOAD_FAILED) });
      return;
    }
    if (opening !== this.openings) return;
    const [devices, keys, tokens, report] = loaded;
    this.update({
      devices: devices.devices,
      thisInstallId: devices.thisInstallId,
      keys: keys.keys,
      activeSource: keys.activeSource,
      tokens,
      usage: report,
    });
    if (!ops.isDesktopShell()) return;
    let status: IngestDaemonStatus;
    try {
      status = await ops.readIngestDaemonStatus();
    } catch {
      status = "unavailable";
    }
    if (opening === this.openings) this.update({ daemonStatus: status });
  }

  /** Drops what must not outlive the dialog: the fresh secret and the typed drafts. */
  close(): void {
    this.update({ freshToken: undefined, newTokenName: "", keyDrafts: {} });
  }

  setTab(tab: SettingsTab): void {
    this.update({ tab });
  }

  // ---- Devices ----

  startRename(device: Device): void {
    this.update({ renamingId: device.id, renameText: device.custom_name ?? "" });
  }

  setRenameText(text: string): void {
    this.update({ renameText: text });
  }

  cancelRename(): void {
    this.update({ renamingId: undefined });
  }

  /** Sends the name exactly as typed: an empty name clears the custom name. */
  saveRename(): Promise<void> {
    const deviceId = this.snapshot.renamingId;
    if (deviceId === undefined) return Promise.resolve();
    const name = this.snapshot.renameText;
    return this.run(async () => {
      const devices = await this.operations.renameDevice(deviceId, name);
      this.update({ devices, renamingId: undefined });
    });
  }

  makePrimary(deviceId: string): Promise<void> {
    return this.run(async () => {
      this.update({ devices: await this.operations.setPrimaryDevice(deviceId) });
    });
  }

  turnDaemonOn(): Promise<void> {
    return this.run(async () => {
      this.update({ daemonStatus: await this.operations.provisionIngestDaemon() });
    });
  }

  turnDaemonOff(): Promise<void> {
    return this.run(async () => {
      await this.operations.uninstallIngestDaemon();
      this.update({ daemonStatus: await this.operations.readIngestDaemonStatus() });
    });
  }

  // ---- Models ----

  setActiveSource(source: string): Promise<void> {
    return this.run(async () => {
      this.update({ activeSource: await this.operations.setActiveModelSource(source) });
    });
  }

  setKeyDraft(provider: string, text: string): void {
    this.update({ keyDrafts: { ...this.snapshot.keyDrafts, [provider]: text } });
  }

  saveKey(provider: string): Promise<void> {
    const key = (this.snapshot.keyDrafts[provider] ?? "").trim();
    if (key === "") return Promise.resolve();
    return this.run(async () => {
      await this.operations.saveModelKey(provider, key);
      this.update({ keyDrafts: { ...this.snapshot.keyDrafts, [provider]: "" } });
      this.update({ keys: (await this.operations.loadModelKeys()).keys });
    });
  }

  removeKey(provider: string): Promise<void> {
    return this.run(async () => {
      await this.operations.deleteModelKey(provider);
      const { keys, activeSource } = await this.operations.loadModelKeys();
      this.update({ keys, activeSource });
    });
  }

  // ---- Access tokens ----

  setNewTokenName(name: string): void {
    this.update({ newTokenName: name });
  }

  createToken(): Promise<void> {
    const name = this.snapshot.newTokenName.trim();
    if (name === "") return Promise.resolve();
    return this.run(async () => {
      const created = await this.operations.createApiToken(name);
      this.update({ freshToken: created.token, newTokenName: "" });
      this.update({ tokens: await this.operations.listApiTokens() });
    });
  }

  dismissFreshToken(): void {
    this.update({ freshToken: undefined });
  }

  copyFreshToken(): void {
    const token = this.snapshot.freshToken;
    if (token !== undefined) this.operations.copyText(token).catch(() => {});
  }

  revokeToken(id: string): Promise<void> {
    return this.run(async () => {
      await this.operations.revokeApiToken(id);
      this.update({ tokens: await this.operations.listApiTokens() });
    });
  }

  // ---- Usage ----

  async choosePeriod(period: UsageRange): Promise<void> {
    this.update({ period, periodLoading: true });
    try {
      const usage = await this.operations.loadUsage(period);
      this.update({ usage });
    } catch {
      this.update({ error: PERIOD_FAILED });
    } finally {
      this.update({ periodLoading: false });
    }
  }

  // ---- Account ----

  setDeleteConfirmText(text: string): void {
    this.update({ deleteConfirmText: text });
  }

  signOut(): Promise<void> {
    return this.run(async () => {
      await this.operations.signOut();
      this.operations.reload();
    });
  }

  deleteAccount(): Promise<void> {
    if (!deletionConfirmed(this.snapshot.deleteConfirmText)) {
      return Promise.resolve();
    }
    return this.run(async () => {
      await this.operations.deleteAccount();
      this.operations.reload();
    });
  }

  /** One action at a time: busy while it runs; its failure goes to the error line. */
  private async run(action: () => Promise<void>): Promise<void> {
    if (this.snapshot.busy) return;
    this.update({ busy: true, error: undefined });
    try {
      await action();
    } catch (failure) {
      this.update({ error: messageOf(failure, ACTION_FAILED) });
    } finally {
      this.update({ busy: false });
    }
  }

  private update(changes: Partial<SettingsSnapshot>): void {
    this.snapshot = { ...this.snapshot, ...changes };
    for (const listener of [...this.listeners]) listener();
  }
}

/** The deletion box's rule: the typed text, trimmed and upper-cased, is "DELETE". */
export function deletionConfirmed(text: string): boolean {
  return text.trim().toUpperCase() === "DELETE";
}
