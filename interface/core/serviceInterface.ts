// What the interface relies on from the API service (the hosted service, or the
// same API run locally by "lumenary serve"): request and response shapes of
// every operation the interface calls, the request-id headers and the statuses
// that callers treat specially. REST modules import their types from here so the
// wire contract lives in one place; fields the interface does not read are not
// listed and are passed on unchanged where a whole response is returned.

/** Headers that may carry the server's request id, in the order they are read. */
export const REQUEST_ID_HEADERS = ["x-request-id", "request-id", "x-correlation-id"] as const;

/** Response headers of a durably accepted POST /chat. */
export const RUN_ID_HEADER = "x-run-id";
export const THREAD_ID_HEADER = "x-thread-id";
export const IDEMPOTENCY_KEY_HEADER = "idempotency-key";

/** Statuses with a meaning of their own to the client. */
export const SpecialStatus = {
  /** The access token is no longer accepted: refresh once and repeat. */
  unauthorized: 401,
  /** Not found: a durable run that vanished while replaying, a build without a thread. */
  notFound: 404,
  /** POST /chat while the conversation is busy; a build interrupt that was refused; a replay identity conflict. */
  conflict: 409,
  /** POST /feedback when feedback is not set up on the service. */
  feedbackUnavailable: 503,
  /** Gateway statuses that mean "the service or its provider is unavailable". */
  unavailable: [502, 503, 504] as readonly number[],
} as const;

/** Body of an unsuccessful response; every member is optional. */
export interface ErrorBody {
  error?: string | { code?: string; message?: string };
  message?: string;
  code?: string;
  [key: string]: unknown;
}

// ---- Sign-in and principal (no Authorization except GET /me) ----

export type ScreenHint = "sign-up" | "sign-in";

/** GET /auth/authorize-url?redirect_uri=&state=[&screen_hint=] */
export interface AuthorizeUrlResponse {
  url: string;
}

/** POST /auth/token body. */
export interface TokenExchangeRequest {
  code: string;
}

/** POST /auth/refresh body. */
export interface RefreshRequest {
  refresh_token: string;
}

export interface WireUser {
  id: string;
  email?: string | null;
}

/** Response of POST /auth/token and POST /auth/refresh. */
export interface TokenResponse {
  accessToken?: string;
  refreshToken?: string | null;
  user?: WireUser | null;
}

/** GET /me */
export interface MeResponse {
  user?: { id?: string; [key: string]: unknown };
}

// ---- Conversations, models, usage ----

/** Item of GET /sessions. */
export interface ConversationSummary {
  threadId: string;
  title: string;
  updatedAt: string;
  [key: string]: unknown;
}

export interface SessionsListResponse {
  sessions?: ConversationSummary[];
}

/**
 * A message of a saved history as it arrives on the wire. The chat engine's
 * message type narrows it; an assistant `error` may be a plain string here.
 */
export interface WireHistoryMessage {
  role: string;
  error?: unknown;
  [key: string]: unknown;
}

/** GET /sessions/{threadId} */
export interface ConversationHistoryResponse {
  title?: string;
  messages: WireHistoryMessage[];
  [key: string]: unknown;
}

export interface ModelInfo {
  id: string;
  displayName: string;
  provider: string;
  available: boolean;
}

/** GET /models */
export interface ModelsResponse {
  models: ModelInfo[];
  defaultModelId: string;
}

/** Call count, token counts and cost, as every usage figure of the service carries them. */
export interface UsageTotals {
  calls: number;
  inputTokens: number;
  outputTokens: number;
  cacheReadTokens: number;
  cacheWriteTokens: number;
  costUsd: number;
}

/** GET /usage/sessions/{threadId} */
export type SessionUsageResponse = UsageTotals;

// ---- Account and workspace ----

export interface ProfileStats {
  conversations: number;
  digested: number;
  entities: number;
  sources: { source: string; count: number }[];
}

/** The `profile` field of GET /me/profile. */
export interface Profile {
  stats: ProfileStats;
  ready: boolean;
  entities: { name: string; description?: string }[];
}

export interface ProfileResponse {
  profile: Profile;
}

export interface RuleSuggestion {
  id: string;
  rule: string;
  occurrences: number;
  reason?: string;
  quote?: string;
}

export interface EnforcedRule {
  rule: string;
  reason?: string;
  source?: string;
}

/** GET /me/rules */
export interface RulesResponse {
  rules: RuleSuggestion[];
  emerging: RuleSuggestion[];
  enforced: EnforcedRule[];
  mining: boolean;
}

export type RuleAction = "accept" | "dismiss";

/** POST /me/corrections */
export interface CorrectionRequest {
  rule: string;
  reason?: string;
}

export interface ConnectorCatalogEntry {
  id: string;
  name: string;
  authType: "oauth2" | "api_key";
  apiKeyHelp?: string;
}

export interface Connection {
  id: string;
  connected: boolean;
}

export interface Device {
  id: string;
  name: string;
  custom_name?: string;
  install_id: string;
  is_primary: boolean;
  model?: string;
  platform?: string;
  last_seen_at: string | null;
}

/** GET /devices */
export interface DevicesResponse {
  devices: Device[];
  thisInstallId: string;
}

export interface ModelKey {
  provider: string;
  configured: boolean;
  updatedAt?: string;
}

/** GET /model-keys; `activeSource` is "local" or a configured key's provider. */
export interface ModelKeysResponse {
  keys: ModelKey[];
  activeSource: string;
}

export type Preferences = Record<string, unknown>;

export type UsageRange = "today" | "7d" | "30d" | "12m" | "all";

export interface UsageRow extends UsageTotals {
  chargeableCostUsd: number;
  lumenaryCostUsd: number;
}

export interface UsageCall {
  id: string;
  subsystem: string;
  source?: string;
  workload: string;
  occurredAt: string;
  model: string;
  inputTokens: number;
  outputTokens: number;
  cacheReadTokens: number;
  cacheWriteTokens: number;
  costUsd: number;
  billable: boolean;
  chargeable: boolean;
}

/** GET /usage?range=&since=&timezoneOffsetMinutes= */
export interface UsageReport {
  bucket: "hour" | "day" | "month";
  periodStart: string;
  periodEnd: string;
  total: UsageRow;
  timeline: (UsageRow & { start: string })[];
  byWorkload: (UsageRow & { key: string })[];
  bySubsystem: (UsageRow & { key: string })[];
  bySource: (UsageRow & { key: string })[];
  byModel: (UsageRow & { key: string })[];
  byProvider: (UsageRow & { key: string })[];
  recent: UsageCall[];
}

export type ImportSource = "chatgpt" | "claude";

/** POST /ingest/upload?source= */
export interface UploadResult {
  source: string;
  inserted: number;
  updated: number;
  unchanged: number;
}

export type FeedbackKind = "bug" | "feature" | "other";

/** POST /feedback */
export interface FeedbackRequest {
  message: string;
  kind: FeedbackKind;
}

/** Item of GET /notifications; the stream sends the same record. */
export interface NotificationRecord {
  id: string;
  [key: string]: unknown;
}

// ---- API tokens ----

export interface ApiToken {
  id: string;
  name: string;
  token_prefix: string;
  last_used_at: string | null;
  revoked_at: string | null;
}

/** POST /tokens response: the whole secret is returned only this once. */
export interface CreatedApiToken {
  token: string;
  [key: string]: unknown;
}
