// The app shell's operations as the core and the chat engine provide them.
// Tests hand `AppScreen` their own `AppServices` instead.

import {
  clearAllRecoveryState,
  deriveRecoveryNamespace,
  latestDurableRecovery,
  reconcileRecoveryRecords,
} from "../../chat/recoveryStore";
import { listRuns } from "../../chat/runAdapter";
import { loadProfile, loadRules } from "../../core/account";
import { probeHealth, setUnauthorizedHandler } from "../../core/apiClient";
import { deleteConversation, listConversations } from "../../core/conversations";
import { selectAuthentication, setSignOutCleanup, signOut } from "../../core/signIn";
import type { AppServices } from "./appShell";

export const defaultAppServices: AppServices = {
  selectAuthentication,
  probeHealth,
  deriveRecoveryNamespace,
  latestDurableRecovery: (namespace) => latestDurableRecovery(namespace),
  listRuns,
  reconcileRecoveryRecords: (namespace, runs) => reconcileRecoveryRecords(namespace, runs),
  signOut,
  listConversations,
  deleteConversation,
  fetchRules: loadRules,
  fetchProfile: loadProfile,
  setUnauthorizedHandler,
};

/** Process-wide wiring done once at start: sign-out also forgets every run recovery record. */
export function installSignOutCleanup(): void {
  setSignOutCleanup(clearAllRecoveryState);
}
