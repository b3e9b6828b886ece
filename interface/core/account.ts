// The account and workspace side of the API: profile, rules and corrections,
// connectors, devices, model keys, preferences, usage reports, account
// deletion, history upload, feedback and notifications. Every operation needs
// a bearer (else a plain "Not authenticated"), has its own time limit and
// never retries. Failures are plain errors in one of two styles: "status"
// (the operation's message followed by the HTTP status) or "server" (the
// body's `error` text when it has one, else as "status").

import {
  authenticatedJson,
  authenticatedVoid,
  currentBearer,
  deactivateAuth,
  failureFromResponse,
  pathSegment,
  sendAuthenticated,
} from "./apiClient";
import { openExternalUrl } from "./bridge";
import type {
  Connection,
  ConnectorCatalogEntry,
  CorrectionRequest,
  Device,
  DevicesResponse,
  FeedbackKind,
  ImportSource,
  ModelKeysResponse,
  NotificationRecord,
  Preferences,
  Profile,
  RuleAction,
  RulesResponse,
  UploadResult,
  UsageRange,
  UsageReport,
} from "./serviceInterface";
import { clearStoredSession } from "./sessionStore";

const status = (message: string) => ({ style: "status" as const, message });
const server = (message: string | ((s: number) => string)) => ({
  style: "server" as const,
  message,
});

// ---- Profile, rules, corrections ----

export async function loadProfile(): Promise<Profile> {
  const body = await authenticatedJson<{ profile: Profile }>({
    path: "/me/profile",
    timeoutMs: 10000,
    failure: status("Failed to fetch profile: "),
  });
  return body.profile;
}

export function loadRules(): Promise<RulesResponse> {
  return authenticatedJson<RulesResponse>({
    path: "/me/rules",
    timeoutMs: 10000,
    failure: status("Failed to fetch rules: "),
  });
}

/** The rule id goes into the path as it is, without encoding. */
export function applyRuleAction(id: string, action: RuleAction): Promise<void> {
  return authenticatedVoid({
    method: "POST",
    path: `/me/rules/${id}/${action}`,
    timeoutMs: 10000,
    failure: status(`Failed to ${action} rule: `),
  });
}

export function addCorrection(rule: string, reason?: string): Promise<void> {
  const json: CorrectionRequest = { rule };
  if (reason !== undefined) json.reason = reason;
  return authenticatedVoid({
    method: "POST",
    path: "/me/corrections",
    json,
    timeoutMs: 10000,
    failure: server("Request failed: "),
  });
}

export function removeCorrection(rule: string): Promise<void> {
  return authenticatedVoid({
    method: "POST",
    path: "/me/corrections/remove",
    json: { rule },
    timeoutMs: 10000,
    failure: server("Request failed: "),
  });
}

// ---- Connectors ----

export async function loadConnectorCatalog(): Promise<ConnectorCatalogEntry[]> {
  const body = await authenticatedJson<{ catalog?: ConnectorCatalogEntry[] }>({
    path: "/connections/catalog",
    timeoutMs: 5000,
    failure: status("Failed to fetch connector catalog: "),
  });
  return body.catalog ?? [];
}

export async function loadConnections(): Promise<Connection[]> {
  const body = await authenticatedJson<{ connections?: Connection[] }>({
    path: "/connections",
    timeoutMs: 5000,
    failure: status("Failed to fetch connections: "),
  });
  return body.connections ?? [];
}

export function connectWithApiKey(id: string, apiKey: string): Promise<void> {
  return authenticatedVoid({
    method: "POST",
    path: `/connections/${pathSegment(id)}`,
    json: { apiKey },
    timeoutMs: 10000,
    failure: server("Failed to connect: "),
  });
}

export function disconnectConnector(id: string): Promise<void> {
  return authenticatedVoid({
    method: "DELETE",
    path: `/connections/${pathSegment(id)}`,
    timeoutMs: 10000,
    failure: status("Failed to disconnect: "),
  });
}

/** Starts a connector's authorisation and opens its page in the browser. */
export async function startConnectorOAuth(id: string): Promise<void> {
  const body = await authenticatedJson<{ url?: string }>({
    method: "POST",
    path: `/connections/oauth/${pathSegment(id)}/start`,
    timeoutMs: 10000,
    failure: server((s) => `Couldn't start ${id} connection (${s})`),
  });
  if (typeof body.url !== "string" || body.url === "") {
    throw new Error(`Couldn't start ${id} connection: the service returned no page to open.`);
  }
  await openExternalUrl(body.url);
}

// ---- Devices and model keys ----

export function loadDevices(): Promise<DevicesResponse> {
  return authenticatedJson<DevicesResponse>({
    path: "/devices",
    timeoutMs: 10000,
    failure: status("Failed to fetch devices: "),
  });
}

export async function setPrimaryDevice(deviceId: string): Promise<Device[]> {
  const body = await authenticatedJson<{ devices: Device[] }>({
    method: "PUT",
    path: "/devices/primary",
    json: { deviceId },
    timeoutMs: 10000,
    failure: status("Failed to set primary device: "),
  });
  return body.devices;
}

export async function renameDevice(deviceId: string, name: string): Promise<Device[]> {
  const body = await authenticatedJson<{ devices: Device[] }>({
    method: "PUT",
    path: "/devices/rename",
    json: { deviceId, name },
    timeoutMs: 10000,
    failure: status("Failed to rename device: "),
  });
  return body.devices;
}

export function loadModelKeys(): Promise<ModelKeysResponse> {
  return authenticatedJson<ModelKeysResponse>({
    path: "/model-keys",
    timeoutMs: 10000,
    failure: status("Failed to fetch model keys: "),
  });
}

export function saveModelKey(provider: string, apiKey: string): Promise<void> {
  return authenticatedVoid({
    method: "POST",
    path: `/model-keys/${pathSegment(provider)}`,
    json: { apiKey },
    timeoutMs: 10000,
    failure: server("Failed to save key: "),
  });
}

export function deleteModelKey(provider: string): Promise<void> {
  return authenticatedVoid({
    method: "DELETE",
    path: `/model-keys/${pathSegment(provider)}`,
    timeoutMs: 10000,
    failure: status("Failed to delete key: "),
  });
}

export async function setActiveModelSource(source: string): Promise<string> {
  const body = await authenticatedJson<{ activeSource: string }>({
    method: "PUT",
    path: "/model-keys/active",
    json: { source },
    timeoutMs: 10000,
    failure: status("Failed to set active source: "),
  });
  return body.activeSource;
}

// ---- Preferences ----

export async function loadPreferences(): Promise<Preferences> {
  const body = await authenticatedJson<{ preferences?: Preferences }>({
    path: "/preferences",
    timeoutMs: 5000,
    failure: status("Failed to fetch preferences: "),
  });
  return body.preferences ?? {};
}

export async function updatePreferences(changes: Preferences): Promise<Preferences> {
  const body = await authenticatedJson<{ preferences?: Preferences }>({
    method: "PATCH",
    path: "/preferences",
    json: { preferences: changes },
    timeoutMs: 5000,
    failure: status("Failed to update preferences: "),
  });
  return body.preferences ?? {};
}

export interface PreferencesSnapshot {
  preferences: Preferences;
  loading: boolean;
  /** A load has finished (successfully or not): the values shown are the ones in force. */
  settled?: boolean;
}

/**
 * The user's preferences for the conversation pane. Loads while enabled
 * (the conversation is connected); `setPreference` applies a change at once
 * and rolls back to exactly the previous object when the service refuses it.
 * Results that arrive after the store was disabled or disposed are dropped.
 */
export class PreferencesStore {
  private snapshot: PreferencesSnapshot = { preferences: {}, loading: false };
  private readonly listeners = new Set<() => void>();
  private enabled = false;
  private disposed = false;
  private epoch = 0;
  // Local changes by name, numbered in the order they were made. A load or an
  // update answered by the service may have been read before a later change
  // reached it; the later change is laid over that answer instead of lost.
  private changeCount = 0;
  private readonly changes = new Map<string, { value: unknown; seq: number }>();

  constructor(
    private readonly operations: {
      load: () => Promise<Preferences>;
      update: (changes: Preferences) => Promise<Preferences>;
    } = { load: loadPreferences, update: updatePreferences },
  ) {}

  get preferences(): Preferences {
    return this.snapshot.preferences;
  }

  get loading(): boolean {
    return this.snapshot.loading;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): PreferencesSnapshot => this.snapshot;

  /** Turns loading on or off; enabling loads the current values. */
  setEnabled(enabled: boolean): void {
    if (this.disposed || enabled === this.enabled) return;
    this.enabled = enabled;
    this.epoch += 1;
    if (!enabled) {
      if (this.snapshot.loading) this.update({ ...this.snapshot, loading: false });
      return;
    }
    const epoch = this.epoch;
    const loadStart = this.changeCount;
    this.update({ ...this.snapshot, loading: true });
    this.operations.load().then(
      (loaded) => {
        if (epoch !== this.epoch) return;
        const preferences = this.withChangesAfter(loaded, loadStart);
        this.update({ preferences, loading: false, settled: true });
      },
      () => {
        if (epoch === this.epoch) {
          this.update({ ...this.snapshot, loading: false, settled: true });
        }
      },
    );
  }

  async setPreference(name: string, value: unknown): Promise<void> {
    const previous = this.snapshot.preferences;
    const seq = ++this.changeCount;
    this.changes.set(name, { value, seq });
    this.update({ ...this.snapshot, preferences: { ...previous, [name]: value } });
    try {
      const answer = await this.operations.update({ [name]: value });
      if (!this.disposed) {
        this.update({ ...this.snapshot, preferences: this.withChangesAfter(answer, seq) });
      }
    } catch (failure) {
      if (this.changes.get(name)?.seq === seq) this.changes.delete(name);
      // Back to exactly the object seen before the call, whatever loaded since.
      if (!this.disposed) this.update({ ...this.snapshot, preferences: previous });
      throw failure;
    }
  }

  /** Stops delivering results; the store is not used again. */
  dispose(): void {
    this.enabled = false;
    this.disposed = true;
    this.epoch += 1;
    this.listeners.clear();
  }

  /** The service's answer with every local change made after `seq` laid over it. */
  private withChangesAfter(answer: Preferences, seq: number): Preferences {
    let preferences = answer;
    for (const [name, change] of this.changes) {
      if (change.seq > seq) preferences = { ...preferences, [name]: change.value };
    }
    return preferences;
  }

  private update(next: PreferencesSnapshot): void {
    this.snapshot = next;
    for (const listener of [...this.listeners]) listener();
  }
}

// ---- Usage ----

const EPOCH = new Date(0);

/** Start of the usage period for a range, in local time. */
export function usagePeriodStart(range: string, now: Date): Date {
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  switch (range) {
    case "today":
      return midnight;
    case "7d":
      return new Date(now.getFullYear(), now.getMonth(), now.getDate() - 6);
    case "30d":
      return new Date(now.getFullYear(), now.getMonth(), now.getDate() - 29);
    case "12m":
      return new Date(now.getFullYear(), now.getMonth() - 11, 1);
    default:
      return EPOCH;
  }
}

/** The query of GET /usage: range, since (UTC), and the offset as UTC minus local, in minutes. */
export function usageQuery(range: UsageRange | string = "30d", now: Date = new Date()): string {
  const query = new URLSearchParams({
    range,
    since: usagePeriodStart(range, now).toISOString(),
    timezoneOffsetMinutes: String(now.getTimezoneOffset()),
  });
  return query.toString();
}

export function loadUsage(range: UsageRange | string = "30d"): Promise<UsageReport> {
  return authenticatedJson<UsageReport>({
    path: `/usage?${usageQuery(range)}`,
    timeoutMs: 10000,
    failure: status("Failed to fetch usage: "),
  });
}

// ---- Account ----

/**
 * DELETE /account. After success the stored session is cleared and the
 * authentication ended; the caller reloads the window (recovery state is its
 * business). A refusal leaves session and authentication in place.
 */
export async function deleteAccount(): Promise<true> {
  await authenticatedVoid({
    method: "DELETE",
    path: "/account",
    timeoutMs: 30000,
    failure: status("Failed to delete account: "),
  });
  await clearStoredSession();
  deactivateAuth();
  return true;
}

// ---- Upload and feedback ----

/** Sends an export's conversations file unchanged as the JSON body. */
export function uploadHistory(
  source: ImportSource,
  conversationsJson: string,
): Promise<UploadResult> {
  return authenticatedJson<UploadResult>({
    method: "POST",
    path: `/ingest/upload?${new URLSearchParams({ source })}`,
    jsonText: conversationsJson,
    timeoutMs: 120000,
    failure: server((s) => `Upload failed (${s})`),
  });
}

export const FEEDBACK_UNAVAILABLE_MESSAGE = "Feedback isn’t set up on this server yet.";

/** Raised when the service has no feedback channel set up (503). */
export class FeedbackUnavailableError extends Error {
  override name = "FeedbackUnavailableError";
  constructor(message = FEEDBACK_UNAVAILABLE_MESSAGE) {
    super(message);
  }
}

export async function sendFeedback(message: string, kind: FeedbackKind): Promise<unknown> {
  const { response, done } = await sendAuthenticated({
    method: "POST",
    path: "/feedback",
    json: { message, kind },
    timeoutMs: 20000,
  });
  try {
    if (response.status === 503) throw new FeedbackUnavailableError();
    if (!response.ok)
      throw await failureFromResponse(response, server("Failed to send feedback: "));
    const text = await response.text();
    try {
      return text === "" ? undefined : (JSON.parse(text) as unknown);
    } catch {
      return text;
    }
  } finally {
    done();
  }
}

// ---- Notifications ----

export async function loadNotifications(): Promise<NotificationRecord[]> {
  const body = await authenticatedJson<{ notifications?: NotificationRecord[] }>({
    path: "/notifications",
    timeoutMs: 5000,
    failure: status("Failed to fetch notifications: "),
  });
  return body.notifications ?? [];
}

/** Marks a notification read. Never fails; signed out it sends nothing. */
export async function markNotificationRead(id: string): Promise<void> {
  if (currentBearer() === undefined) return;
  try {
    const { done } = await sendAuthenticated({
      method: "POST",
      path: `/notifications/${pathSegment(id)}/read`,
      timeoutMs: 5000,
    });
    done();
  } catch {
    // ignored by design: a background controller calls this
  }
}

/** Claims a notification; true only on a successful response with `claimed` true. Never fails. */
export async function claimNotification(id: string): Promise<boolean> {
  if (currentBearer() === undefined) return false;
  try {
    const { response, done } = await sendAuthenticated({
      method: "POST",
      path: `/notifications/${pathSegment(id)}/claim`,
      timeoutMs: 5000,
    });
    try {
      if (!response.ok) return false;
      const body = (await response.json()) as { claimed?: unknown };
      return body.claimed === true;
    } finally {
      done();
    }
  } catch {
    return false;
  }
}
