// The settings dialog's operations as the client core provides them.
// Tests hand `SettingsState` their own.
import {
  deleteAccount,
  deleteModelKey,
  loadDevices,
  loadModelKeys,
  loadUsage,
  renameDevice,
  saveModelKey,
  setActiveModelSource,
  setPrimaryDevice,
} from "../../core/account";
import { isDesktopShell, openExternalUrl } from "../../core/bridge";
import {
  createApiToken,
  listApiTokens,
  provisionIngestDaemon,
  readIngestDaemonStatus,
  revokeApiToken,
  uninstallIngestDaemon,
} from "../../core/daemon";
import { signOut } from "../../core/signIn";
import type { SettingsOperations } from "./settingsState";

export const defaultSettingsOperations: SettingsOperations = {
  loadDevices,
  renameDevice,
  setPrimaryDevice,
  loadModelKeys,
  saveModelKey,
  deleteModelKey,
  setActiveModelSource,
  listApiTokens,
  createApiToken,
  revokeApiToken,
  loadUsage,
  deleteAccount,
  signOut,
  readIngestDaemonStatus,
  provisionIngestDaemon,
  uninstallIngestDaemon,
  isDesktopShell,
  openExternalUrl,
  copyText: (text) => navigator.clipboard.writeText(text),
  reload: () => window.location.reload(),
};
