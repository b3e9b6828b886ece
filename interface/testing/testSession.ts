// Makes a signed-in session active in the API client for a test, the way a
// completed sign-in would. Every field has a plain default; tests override only
// what they look at.
//
//   const { record, auth } = activateTestSession({ bearer: "token-1" });

import {
  type ActiveAuth,
  activateAuth,
  beginSelection,
  createActiveAuth,
} from "../core/activeAuth";
import { type AuthGeneration, type AuthSource, apiBaseUrl } from "../core/apiClient";

export interface TestSessionOptions {
  bearer?: string;
  principalId?: string;
  sessionIdentity?: string;
  source?: AuthSource;
  apiOrigin?: string;
}

export function activateTestSession(options: TestSessionOptions = {}): {
  record: ActiveAuth;
  auth: AuthGeneration;
} {
  const bearer = options.bearer ?? "tok";
  const record = createActiveAuth({
    source: options.source ?? "workos",
    principalId: options.principalId ?? "p",
    apiOrigin: options.apiOrigin ?? apiBaseUrl(),
    sessionIdentity: options.sessionIdentity ?? `credential:${bearer}`,
    bearer,
  });
  return { record, auth: activateAuth(record, beginSelection()) };
}
