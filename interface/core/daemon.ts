// The interface side of the local ingest daemon: its status, its credential
// and its installation through the shell's daemon commands, the API token
// operations through which the daemon gets a credential of its own, and
// `provisionIngestDaemon`, which runs in the background after a desktop
// sign-in and when always-on ingest is turned on. Outside the desktop shell
// the daemon is unavailable; no request is sent.

import { apiBaseUrl, authenticatedJson, authenticatedVoid, pathSegment } from "./apiClient";
import { invokeShellCommand, isDesktopShell } from "./bridge";
import type { ApiToken, CreatedApiToken } from "./serviceInterface";

export type IngestDaemonStatus = "running" | "installed" | "not-installed" | "unavailable";

/** Fixed name of the API token that provisioning creates for the daemon. */
export const DAEMON_TOKEN_NAME = "Desktop ingest daemon";
export const DESKTOP_ONLY_MESSAGE = "The ingest daemon is desktop-only.";
/** Start of the console warning of a provisioning that gave up; the reason follows. */
export const DAEMON_SKIPPED_WARNING = "[daemon] auto-install skipped:";

const TOKEN_TIMEOUT_MS = 10000;

const STATUS_PATTERN = /watch agent:\s*(not-installed|running|installed)/;

/** The status in the sidecar's report; no "watch agent:" line reads as "not-installed". Command failures propagate. */
async function queryIngestDaemonStatus(): Promise<IngestDaemonStatus> {
  const report = await invokeShellCommand("watch_daemon_status");
  const match = STATUS_PATTERN.exec(typeof report === "string" ? report : "");
  return (match?.[1] as IngestDaemonStatus | undefined) ?? "not-installed";
}

/** Never fails: a failed status command reads as "unavailable". */
export async function readIngestDaemonStatus(): Promise<IngestDaemonStatus> {
  if (!isDesktopShell()) return "unavailable";
  try {
    return await queryIngestDaemonStatus();
  } catch {
    return "unavailable";
  }
}

/** Writes the daemon's token file through the shell; failures propagate. */
export async function storeDaemonCredential(token: string): Promise<void> {
  if (!isDesktopShell()) return;
  await invokeShellCommand("store_daemon_credential", { token });
}

/** Installs (or re-points) the daemon at the given API origin; failures propagate. */
export async function installIngestDaemon(memoryUrl: string): Promise<unknown> {
  if (!isDesktopShell()) throw new Error(DESKTOP_ONLY_MESSAGE);
  return invokeShellCommand("install_watch_daemon", { memoryUrl });
}

export async function uninstallIngestDaemon(): Promise<void> {
  if (!isDesktopShell()) return;
  await invokeShellCommand("uninstall_watch_daemon");
}

// ---- API tokens ----

export async function listApiTokens(): Promise<ApiToken[]> {
  const body = await authenticatedJson<{ tokens?: ApiToken[] }>({
    path: "/tokens",
    timeoutMs: TOKEN_TIMEOUT_MS,
    failure: { style: "status", message: "Failed to fetch tokens: " },
  });
  return body.tokens ?? [];
}

/** Creates a token; the response carries the whole secret this one time. */
export function createApiToken(name: string): Promise<CreatedApiToken> {
  return authenticatedJson<CreatedApiToken>({
    method: "POST",
    path: "/tokens",
    json: { name },
    timeoutMs: TOKEN_TIMEOUT_MS,
    failure: { style: "server", message: "Failed to create token: " },
  });
}

export function revokeApiToken(id: string): Promise<void> {
  return authenticatedVoid({
    method: "DELETE",
    path: `/tokens/${pathSegment(id)}`,
    timeoutMs: TOKEN_TIMEOUT_MS,
    failure: { style: "status", message: "Failed to revoke token: " },
  });
}

// ---- Provisioning ----

function messageOf(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

/**
 * Gives the daemon a credential of its own and installs it pointed at the
 * current API origin. A not-installed daemon gets a fresh token (earlier
 * unrevoked daemon tokens are revoked first); an installed or running one is
 * re-installed so it follows the origin in use. Failures end the routine with
 * a console warning; the last known status is returned either way.
 */
export async function provisionIngestDaemon(): Promise<IngestDaemonStatus> {
  if (!isDesktopShell()) return "unavailable";
  let status: IngestDaemonStatus;
  try {
    status = await readIngestDaemonStatus();
  } catch {
    status = "unavailable";
  }
  if (status === "unavailable") return status;
  try {
    if (status === "not-installed") {
      const tokens = await listApiTokens().catch(() => [] as ApiToken[]);
      await Promise.all(
        tokens
          .filter((t) => t.name === DAEMON_TOKEN_NAME && !t.revoked_at)
          .map((t) => revokeApiToken(t.id).catch(() => undefined)),
      );
      const created = await createApiToken(DAEMON_TOKEN_NAME);
      if (typeof created.token !== "string" || created.token === "") {
        throw new Error("The service returned no token for the ingest daemon.");
      }
      await storeDaemonCredential(created.token);
    }
    await installIngestDaemon(apiBaseUrl());
    try {
      status = await queryIngestDaemonStatus();
    } catch {
      // An unreadable status after the install keeps the last known one.
    }
  } catch (failure) {
    console.warn(`${DAEMON_SKIPPED_WARNING} ${messageOf(failure)}`);
  }
  return status;
}
