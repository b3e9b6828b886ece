// The API client core: every request to the API passes through here. This
// module is the interface the rest of the interface uses; each concept lives
// in its own module:
// - `apiOrigin`: the API origin;
// - `activeAuth`: the one active authentication and its generations (the
//   mutable record with the bearer stays inside core: others get read-only
//   `AuthGeneration` snapshots and the assertions);
// - `authFetch`: origin pinning, the bearer, the refresh-and-retry on a 401,
//   the response binding, the unauthorized handler;
// - `apiErrors`: `ApiClientError`, `errorFromResponse` and the server style;
// - `signals`: time limits and abort tests;
// - `health`: the health probe;
// - `operations`: the authenticated operation pattern.

import { resetActiveAuthForTests } from "./activeAuth";
import { resetAuthFetchForTests } from "./authFetch";

export {
  type AuthBinding,
  type AuthGeneration,
  type AuthSource,
  assertAuthActive,
  assertAuthGeneration,
  assertAuthSnapshot,
  computeSessionIdentity,
  currentAuthGeneration,
  currentBearer,
  deactivateAuth,
  subscribeAuthChanges,
} from "./activeAuth";
export {
  ApiClientError,
  type ApiClientErrorInit,
  AUTH_GENERATION_SAFETY_CONFLICT,
  AUTH_ORIGIN_SAFETY_CONFLICT,
  AUTH_SESSION_MISSING,
  errorFromResponse,
  isApiClientError,
  isServiceMessage,
  NOT_AUTHENTICATED_MESSAGE,
  serverErrorText,
  serverStyleError,
  serviceMessageError,
} from "./apiErrors";
export { apiBaseUrl, isLocalApiOrigin } from "./apiOrigin";
export {
  authFetch,
  authorizedFetch,
  responseAuthBinding,
  setUnauthorizedHandler,
} from "./authFetch";
export { HEALTH_TIMEOUT_MS, probeHealth } from "./health";
export {
  type AuthenticatedRequest,
  authenticatedJson,
  authenticatedVoid,
  type FailureStyle,
  failureFromResponse,
  pathSegment,
  sendAuthenticated,
} from "./operations";
export { anySignal, isAbortError, isTimeoutError, timeoutSignal } from "./signals";

/** Clears module state between tests. Not for application code. */
export function resetApiClientForTests(): void {
  resetActiveAuthForTests();
  resetAuthFetchForTests();
}
