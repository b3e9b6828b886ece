// The one active authentication (`ActiveAuth`, the only in-memory holder of
// the bearer token) and its generations. Core code only: the rest of the
// interface gets read-only `AuthGeneration` snapshots and the assertions.
//
// Ordering on the single event loop is kept by two counters instead of locks:
// the generation counter numbers each activated record, and the selection
// counter makes a selection that was overtaken (by a newer selection or a
// deactivation) stale.

import { ApiClientError, AUTH_GENERATION_SAFETY_CONFLICT } from "./apiErrors";
import type { StoredSession } from "./sessionStore";

const MESSAGE_RESPONSE_INACTIVE = "Response belongs to an inactive authentication session";
const MESSAGE_RESULT_INACTIVE = "Result belongs to an inactive authentication session";
const MESSAGE_SELECTION_SUPERSEDED = "Authentication selection was superseded by a newer session";

/** Where a credential came from. Only "workos" credentials can be refreshed. */
export type AuthSource = "workos" | "pat" | "legacy";

/** The one active authentication. Held only here; others get `AuthGeneration` snapshots. */
export interface ActiveAuth {
  readonly generation: number;
  readonly source: AuthSource;
  readonly principalId: string;
  readonly apiOrigin: string;
  readonly sessionIdentity: string;
  bearer: string;
  workosSession?: StoredSession;
  readonly controller: AbortController;
  refreshInFlight?: Promise<string | undefined>;
}

/** Read-only snapshot of the active authentication. */
export interface AuthGeneration {
  readonly generation: number;
  readonly source: AuthSource;
  readonly principalId: string;
  readonly apiOrigin: string;
  readonly sessionIdentity: string;
  readonly recoveryIdentity: string;
}

let generationCounter = 0;
let selectionCounter = 0;
let active: ActiveAuth | undefined;

function hex(bytes: ArrayBuffer): string {
  return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, "0")).join("");
}

/**
 * "credential:" + SHA-256 hex of source NUL origin NUL token. Computed once at
 * selection; a refreshed token keeps the identity of the selection.
 */
export async function computeSessionIdentity(
  source: AuthSource,
  apiOrigin: string,
  token: string,
): Promise<string> {
  const data = new TextEncoder().encode(`${source}\u0000${apiOrigin}\u0000${token}`);
  const digest = await globalThis.crypto.subtle.digest("SHA-256", data);
  return `credential:${hex(digest)}`;
}

export interface NewActiveAuth {
  source: AuthSource;
  principalId: string;
  apiOrigin: string;
  sessionIdentity: string;
  bearer: string;
  workosSession?: StoredSession;
}

/** Makes a record with the next generation number and its own abort handle; not yet active. */
export function createActiveAuth(fields: NewActiveAuth): ActiveAuth {
  generationCounter += 1;
  const record: ActiveAuth = {
    generation: generationCounter,
    source: fields.source,
    principalId: fields.principalId,
    apiOrigin: fields.apiOrigin,
    sessionIdentity: fields.sessionIdentity,
    bearer: fields.bearer,
    controller: new AbortController(),
  };
  if (fields.workosSession) record.workosSession = fields.workosSession;
  return record;
}

export function snapshotOf(record: ActiveAuth): AuthGeneration {
  return {
    generation: record.generation,
    source: record.source,
    principalId: record.principalId,
    apiOrigin: record.apiOrigin,
    sessionIdentity: record.sessionIdentity,
    recoveryIdentity: JSON.stringify({
      principalId: record.principalId,
      apiOrigin: record.apiOrigin,
      source: record.source,
    }),
  };
}

/**
 * Starts a selection attempt: moves the selection counter on (making older
 * attempts stale), ends the active record and returns the attempt's number.
 */
export function beginSelection(): number {
  selectionCounter += 1;
  const previous = active;
  active = undefined;
  previous?.controller.abort();
  return selectionCounter;
}

/** Whether a selection attempt with this number is still the latest. */
export function isSelectionCurrent(selection: number): boolean {
  return selectionCounter === selection;
}

type AuthChangeListener = (snapshot: AuthGeneration | undefined) => void;
const authChangeListeners = new Set<AuthChangeListener>();

/**
 * Hears every activation (with its snapshot) and every deactivation (with
 * none). Returns the unsubscribe function. Listeners run synchronously and
 * must not throw.
 */
export function subscribeAuthChanges(listener: AuthChangeListener): () => void {
  authChangeListeners.add(listener);
  return () => authChangeListeners.delete(listener);
}

function notifyAuthChange(snapshot: AuthGeneration | undefined): void {
  for (const listener of [...authChangeListeners]) listener(snapshot);
}

export function activateAuth(record: ActiveAuth, selection: number): AuthGeneration {
  if (selectionCounter !== selection) {
    record.controller.abort();
    throw new ApiClientError(MESSAGE_SELECTION_SUPERSEDED, {
      code: AUTH_GENERATION_SAFETY_CONFLICT,
    });
  }
  const previous = active;
  active = record;
  if (previous && previous !== record) previous.controller.abort();
  const snapshot = snapshotOf(record);
  notifyAuthChange(snapshot);
  return snapshot;
}

/** Ends the active authentication (sign-out, account deletion); running selections become stale. */
export function deactivateAuth(): void {
  selectionCounter += 1;
  const previous = active;
  active = undefined;
  previous?.controller.abort();
  if (previous) notifyAuthChange(undefined);
}

export function currentActiveAuth(): ActiveAuth | undefined {
  return active;
}

export function currentBearer(): string | undefined {
  return active?.bearer;
}

export function currentAuthGeneration(): AuthGeneration | undefined {
  return active ? snapshotOf(active) : undefined;
}

/**
 * What a response of `authFetch` is bound to, as the rest of the interface
 * sees it: something to hand back to `assertAuthActive`, with nothing to
 * read or change.
 */
export type AuthBinding = { readonly generation: number };

export function assertAuthActive(record: AuthBinding): void {
  if (!active || record !== active || active.controller.signal.aborted) {
    throw new ApiClientError(MESSAGE_RESPONSE_INACTIVE, { code: AUTH_GENERATION_SAFETY_CONFLICT });
  }
}

function resultInactive(): ApiClientError {
  return new ApiClientError(MESSAGE_RESULT_INACTIVE, { code: AUTH_GENERATION_SAFETY_CONFLICT });
}

export function assertAuthGeneration(generation: number): void {
  if (!active || active.generation !== generation) throw resultInactive();
  assertAuthActive(active);
}

export function assertAuthSnapshot(generation: number, sessionIdentity: string): void {
  if (!active || active.generation !== generation || active.sessionIdentity !== sessionIdentity) {
    throw resultInactive();
  }
  assertAuthActive(active);
}

/** Clears the records, counters and listeners between tests. Not for application code. */
export function resetActiveAuthForTests(): void {
  deactivateAuth();
  generationCounter = 0;
  selectionCounter = 0;
  authChangeListeners.clear();
}
