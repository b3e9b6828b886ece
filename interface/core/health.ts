// The health probe: GET /health without credentials, true exactly on a
// successful status within 3000 ms. The start sequence and the chat
// controller call it before anything else.

import { apiBaseUrl } from "./apiOrigin";
import { authFetch } from "./authFetch";
import { timeoutSignal } from "./signals";

export const HEALTH_TIMEOUT_MS = 3000;

/** GET /health without credentials; true exactly on a successful status within 3000 ms. */
export async function probeHealth(): Promise<boolean> {
  const limit = timeoutSignal(HEALTH_TIMEOUT_MS);
  try {
    const response = await authFetch(`${apiBaseUrl()}/health`, { signal: limit.signal });
    return response.ok;
  } catch {
    return false;
  } finally {
    limit.clear();
  }
}
