// The navigation state of the interface and the start sequence that fills it.
//
// `AppShell` holds everything `AppScreen` draws from (which screen, which
// conversation, the run-state map for the sidebar, the dialog flags) and the
// operations that change it. React reads it through `subscribe`/`getSnapshot`.
//
// Ordering on the single event loop is kept by the start attempt counter:
// every start sequence takes a new number and, after each wait, stops without
// touching anything once a newer sequence (or a lost authentication) has moved
// the counter on. Results of the rules badge and the onboarding gate are
// dropped unless the same authentication is still ready.
//
// The operations it calls on the service are injected (`AppServices`), so the
// start sequence can be driven in tests without a network.

import { isNonterminalRunState, type RecoveryRecord } from "../../chat/recoveryStore";
import type { RunRecord } from "../../chat/runAdapter";
import type { AuthGeneration } from "../../core/apiClient";
import { classifyFailure, type ErrorPresentation, offlinePresentation } from "../../core/failures";
import type { ConversationSummary, Profile, RulesResponse } from "../../core/serviceInterface";
import { NO_SESSION_AFTER_SIGN_IN } from "../../core/signIn";
import { checkForUpdate, readAppVersion, type UpdateOffer } from "../../core/updater";
import { confirmConversationDeletion, deleteConfirmedConversation } from "../sidebar";
import type { UpdateDialogState } from "../update";
import type { Confirm } from "../widgets";
import { collapsedAfterResize, isNarrowWindow } from "./narrowWindow";
import { readPersistent, writePersistent } from "./persistentStore";

export const ONBOARDED_KEY = "lumenary.onboarded";
export const RUNS_LIST_LIMIT = 100;

export { DELETE_CONVERSATION_BODY, DELETE_CONVERSATION_TITLE } from "../sidebar";

type MaybePromise<T> = T | Promise<T>;

/** What the shell needs from the core and the chat engine. */
export interface AppServices {
  selectAuthentication(): Promise<AuthGeneration | undefined>;
  probeHealth(): Promise<boolean>;
  deriveRecoveryNamespace(recoveryIdentity: string): Promise<string>;
  latestDurableRecovery(namespace: string): MaybePromise<RecoveryRecord | undefined>;
  listRuns(limit: number): Promise<RunRecord[]>;
  reconcileRecoveryRecords(namespace: string, runs: readonly RunRecord[]): unknown;
  signOut(): Promise<void>;
  listConversations(): Promise<ConversationSummary[]>;
  deleteConversation(threadId: string): Promise<boolean>;
  /** GET /me/rules; without it the badge stays at 0. */
  fetchRules?(): Promise<RulesResponse>;
  /** GET /me/profile; without it the first-run flow is never asked for. */
  fetchProfile?(): Promise<Profile>;
  /** Registers the API client's handler for a lost authentication. */
  setUnauthorizedHandler?(handler: (() => void) | undefined): void;
}

/** What the conversation pane shows: a new pane whenever `key` changes. */
export interface ConversationSelection {
  key: string;
  threadId?: string;
}

export const UPDATE_INSTALL_FAILED = "The update could not be installed.";

export interface AppState {
  collapsed: boolean;
  settingsOpen: boolean;
  connectorsOpen: boolean;
  importOpen: boolean;
  profileOpen: boolean;
  feedbackOpen: boolean;
  rulesCount: number;
  /** An update the automatic check found and did not install (shown by the update banner). */
  updateOffer: UpdateOffer | undefined;
  bannerInstalling: boolean;
  updateDialogState: UpdateDialogState | undefined;
  onboardingNeeded: boolean | undefined;
  importedSinceOpen: boolean;
  selection: ConversationSelection;
  activeThreadId: string | undefined;
  refreshCounter: number;
  /** Non-terminal run state per thread id, for the sidebar's indicators. */
  runStates: Readonly<Record<string, string>>;
  runStatesUnavailable: boolean;
  ready: boolean;
  signedOut: boolean;
  startupError: ErrorPresentation | undefined;
  recoveryNamespace: string | undefined;
  auth: AuthGeneration | undefined;
}

export type DialogName = "settings" | "connectors" | "import" | "profile" | "feedback";

/** A fresh selection key: a random UUID, else "conv-" and the current milliseconds. */
export function freshConversationKey(now: number = Date.now()): string {
  const uuid = globalThis.crypto?.randomUUID;
  return typeof uuid === "function" ? uuid.call(globalThis.crypto) : `conv-${now}`;
}

/** Thread id → state of the first listed non-terminal run of that thread. */
export function runStateMap(runs: readonly RunRecord[]): Record<string, string> {
  const map: Record<string, string> = {};
  for (const run of runs) {
    if (typeof run.threadId !== "string" || typeof run.state !== "string") continue;
    if (!isNonterminalRunState(run.state)) continue;
    if (!Object.hasOwn(map, run.threadId)) map[run.threadId] = run.state;
  }
  return map;
}

const CLOSED_DIALOGS = {
  settingsOpen: false,
  connectorsOpen: false,
  importOpen: false,
  profileOpen: false,
  feedbackOpen: false,
  importedSinceOpen: false,
} as const satisfies Partial<AppState>;

const CONNECT_CONTEXT = {
  scope: "chat",
  operation: "connect",
  acceptance: "not-accepted",
} as const;

export class AppShell {
  private state: AppState;
  private readonly listeners = new Set<() => void>();
  private startAttempt = 0;
  private updateCheck = 0;

  constructor(
    private readonly services: AppServices,
    innerWidth: number = typeof window === "undefined" ? 1024 : window.innerWidth,
  ) {
    this.state = {
      collapsed: isNarrowWindow(innerWidth),
      settingsOpen: false,
      connectorsOpen: false,
      importOpen: false,
      profileOpen: false,
      feedbackOpen: false,
      rulesCount: 0,
      updateOffer: undefined,
      bannerInstalling: false,
      updateDialogState: undefined,
      onboardingNeeded: undefined,
      importedSinceOpen: false,
      selection: { key: freshConversationKey() },
      activeThreadId: undefined,
      refreshCounter: 0,
      runStates: {},
      runStatesUnavailable: false,
      ready: false,
      signedOut: false,
      startupError: undefined,
      recoveryNamespace: undefined,
      auth: undefined,
    };
  }

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  readonly getSnapshot = (): AppState => this.state;

  private update(patch: Partial<AppState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }

  // ---- Start sequence ----

  /**
   * Selects an authentication, checks the API, restores the run recovery of
   * the principal and reopens the conversation of its latest live run. With
   * `afterSignIn` a failure is rethrown so the sign-in screen can show it.
   */
  async start(afterSignIn = false): Promise<void> {
    this.startAttempt += 1;
    const attempt = this.startAttempt;
    const current = () => attempt === this.startAttempt;
    this.update({
      ready: false,
      startupError: undefined,
      auth: undefined,
      recoveryNamespace: undefined,
      runStates: {},
      runStatesUnavailable: false,
      rulesCount: 0,
    });

    let auth: AuthGeneration | undefined;
    let namespace: string;
    let latest: RecoveryRecord | undefined;
    try {
      auth = await this.services.selectAuthentication();
      if (!current()) return;
      if (!auth) {
        this.update({ signedOut: true });
        if (afterSignIn) throw new Error(NO_SESSION_AFTER_SIGN_IN);
        return;
      }
      const healthy = await this.services.probeHealth();
      if (!current()) return;
      if (!healthy) {
        // A session was selected, so the sign-in screen would only hide the
        // reason; the start-up error with its retry is shown instead.
        this.update({ startupError: offlinePresentation(), signedOut: false });
        return;
      }
      namespace = await this.services.deriveRecoveryNamespace(auth.recoveryIdentity);
      if (!current()) return;
      this.update({ auth, recoveryNamespace: namespace });
      latest = await this.services.latestDurableRecovery(namespace);
      if (!current()) return;
    } catch (failure) {
      if (!current()) return;
      const presentation = classifyFailure(failure, CONNECT_CONTEXT);
      if (presentation.kind === "unauthorized" || presentation.kind === "safety-conflict") {
        try {
          await this.services.signOut();
        } catch {
          // Signing out is best effort; the sign-in screen shows either way.
        }
        if (!current()) return;
        this.update({ signedOut: true });
      } else {
        this.update({ startupError: presentation });
      }
      if (afterSignIn) throw failure;
      return;
    }

    let runStates: Record<string, string> = {};
    let runStatesUnavailable = false;
    let reopen: string | undefined;
    try {
      const runs = await this.services.listRuns(RUNS_LIST_LIMIT);
      if (!current()) return;
      this.services.reconcileRecoveryRecords(namespace, runs);
      runStates = runStateMap(runs);
      if (
        latest &&
        runs.some(
          (run) =>
            run.id === latest?.runId &&
            run.threadId === latest.threadId &&
            isNonterminalRunState(run.state),
        )
      ) {
        reopen = latest.threadId;
      }
    } catch {
      if (!current()) return;
      runStatesUnavailable = true;
      reopen = latest?.threadId;
    }

    const patch: Partial<AppState> = {
      runStates,
      runStatesUnavailable,
      signedOut: false,
      ready: true,
    };
    if (reopen !== undefined) {
      patch.activeThreadId = reopen;
      patch.selection = { key: reopen, threadId: reopen };
    }
    this.update(patch);
    this.becameReady();
  }

  /**
   * The API client's handler for a refused request whose refresh failed:
   * back to the sign-in screen with a new conversation. A start sequence still
   * running stops at its next step.
   */
  readonly handleUnauthorized = (): void => {
    this.startAttempt += 1;
    this.update({
      ready: false,
      recoveryNamespace: undefined,
      auth: undefined,
      runStates: {},
      runStatesUnavailable: false,
      rulesCount: 0,
      onboardingNeeded: undefined,
      activeThreadId: undefined,
      selection: { key: freshConversationKey() },
      // A dialog open when the session ended must not reopen after the next sign-in.
      ...CLOSED_DIALOGS,
    });
    this.services.signOut().catch(() => {});
    this.update({ signedOut: true });
  };

  private becameReady(): void {
    void this.refreshRulesBadge();
    void this.decideOnboarding();
  }

  private stillReadyFor(auth: AuthGeneration | undefined): boolean {
    return this.state.ready && auth !== undefined && this.state.auth === auth;
  }

  /** Suggested rules waiting for a decision; a failure leaves the count. */
  async refreshRulesBadge(): Promise<void> {
    const { ready, profileOpen, auth } = this.state;
    const fetchRules = this.services.fetchRules;
    if (!ready || profileOpen || !auth || !fetchRules) return;
    try {
      const response = await fetchRules();
      if (!this.stillReadyFor(auth) || this.state.profileOpen) return;
      const rules = Array.isArray(response?.rules) ? response.rules : [];
      this.update({ rulesCount: rules.length });
    } catch {
      // The badge keeps its last count.
    }
  }

  /** Whether the first-run flow must show: no "onboarded" flag and no conversations yet. */
  async decideOnboarding(): Promise<void> {
    const auth = this.state.auth;
    const onboarded = readPersistent(ONBOARDED_KEY);
    if ((onboarded !== undefined && onboarded !== "") || !this.services.fetchProfile) {
      this.update({ onboardingNeeded: false });
      return;
    }
    let needed = false;
    try {
      const profile = await this.services.fetchProfile();
      needed = (profile?.stats?.conversations ?? 0) === 0;
    } catch {
      needed = false;
    }
    if (this.stillReadyFor(auth)) this.update({ onboardingNeeded: needed });
  }

  /** The first-run flow ended (finished, skipped or left). */
  finishOnboarding(reveal: boolean): void {
    writePersistent(ONBOARDED_KEY, "1");
    this.update({ onboardingNeeded: false });
    if (reveal) {
      this.update({ refreshCounter: this.state.refreshCounter + 1 });
      this.setDialogOpen("profile", true);
    }
  }

  // ---- Conversation selection ----

  readonly newChat = (): void => {
    this.update({ activeThreadId: undefined, selection: { key: freshConversationKey() } });
  };

  readonly openThread = (threadId: string): void => {
    if (this.state.activeThreadId === threadId) return;
    this.update({ activeThreadId: threadId, selection: { key: threadId, threadId } });
  };

  /** A turn of the pane `paneKey` was accepted into or completed in `threadId`. */
  readonly turnSettled = (paneKey: string, threadId: string): void => {
    if (this.state.selection.key !== paneKey) return;
    this.update({ activeThreadId: threadId, refreshCounter: this.state.refreshCounter + 1 });
  };

  readonly runStateChanged = (threadId: string, runState: string): void => {
    const runStates = { ...this.state.runStates };
    if (isNonterminalRunState(runState)) runStates[threadId] = runState;
    else delete runStates[threadId];
    this.update({ runStates });
  };

  /** A proactive report landed in the open conversation: rebuild its pane. */
  readonly reportLanded = (threadId: string): void => {
    this.update({
      refreshCounter: this.state.refreshCounter + 1,
      activeThreadId: threadId,
      selection: { key: `${threadId}:${Date.now()}`, threadId },
    });
  };

  readonly refreshRecents = (): void => {
    this.update({ refreshCounter: this.state.refreshCounter + 1 });
  };

  /** Deletes the open conversation after confirmation; the pane moves to a new chat first. */
  async deleteOpenConversation(confirm: Confirm): Promise<void> {
    const threadId = this.state.activeThreadId;
    if (threadId === undefined) return;
    if (!(await confirmConversationDeletion(confirm))) return;
    await deleteConfirmedConversation(threadId, {
      activeThreadId: () => this.state.activeThreadId,
      newChat: this.newChat,
      deleteConversation: (id) => this.services.deleteConversation(id),
    });
    this.refreshRecents();
  }

  // ---- Layout and dialogs ----

  readonly toggleSidebar = (): void => {
    this.update({ collapsed: !this.state.collapsed });
  };

  readonly windowResized = (innerWidth: number): void => {
    const collapsed = collapsedAfterResize(this.state.collapsed, innerWidth);
    if (collapsed !== this.state.collapsed) this.update({ collapsed });
  };

  setDialogOpen(dialog: DialogName, open: boolean): void {
    const wasProfileOpen = this.state.profileOpen;
    switch (dialog) {
      case "settings":
        this.update({ settingsOpen: open });
        break;
      case "connectors":
        this.update({ connectorsOpen: open });
        break;
      case "feedback":
        this.update({ feedbackOpen: open });
        break;
      case "profile":
        this.update({ profileOpen: open });
        if (wasProfileOpen && !open) void this.refreshRulesBadge();
        break;
      case "import":
        if (!open && this.state.importOpen && this.state.importedSinceOpen) {
          this.update({ importOpen: false, importedSinceOpen: false });
          this.setDialogOpen("profile", true);
        } else {
          this.update({ importOpen: open });
        }
        break;
    }
  }

  /** An import finished: Recents reloads; the profile follows only if the import dialog is open. */
  importFinished(): void {
    this.update({
      importedSinceOpen: this.state.importOpen || this.state.importedSinceOpen,
      refreshCounter: this.state.refreshCounter + 1,
    });
  }

  /** The profile dialog's import action. */
  switchProfileToImport(): void {
    this.setDialogOpen("profile", false);
    this.setDialogOpen("import", true);
  }

  // ---- Updates ----

  private autoUpdateStarted = false;

  /** The automatic update check, once per shell however often it is asked for. */
  startAutoUpdate(run: (onOffer: (offer: UpdateOffer) => void) => Promise<void>): void {
    if (this.autoUpdateStarted) return;
    this.autoUpdateStarted = true;
    void run(this.offerUpdate);
  }

  /** The automatic check's offer, shown by the update banner. */
  readonly offerUpdate = (offer: UpdateOffer): void => {
    this.update({ updateOffer: offer });
  };

  readonly dismissUpdateOffer = (): void => {
    this.update({ updateOffer: undefined, bannerInstalling: false });
  };

  /** The banner's "Update now": relaunches on success; on failure the banner stays. */
  readonly installOfferedUpdate = async (): Promise<void> => {
    const offer = this.state.updateOffer;
    if (!offer || this.state.bannerInstalling) return;
    this.update({ bannerInstalling: true });
    try {
      await offer.downloadAndInstall();
    } catch (failure) {
      console.warn("[updater] install failed:", failure);
      if (this.state.updateOffer === offer) this.update({ bannerInstalling: false });
    }
  };

  /** The menu's "Check for Updates…" and the dialog's "Try Again". */
  readonly checkForUpdatesManually = async (): Promise<void> => {
    this.updateCheck += 1;
    const check = this.updateCheck;
    this.update({ updateDialogState: { status: "checking", currentVersion: "…" } });
    const currentVersion = await readAppVersion();
    if (check !== this.updateCheck) return;
    this.update({ updateDialogState: { status: "checking", currentVersion } });
    const result = await checkForUpdate(currentVersion);
    if (check !== this.updateCheck) return;
    this.update({ updateDialogState: result });
  };

  /** The dialog's "Install and Relaunch", only while an update is on offer. */
  readonly installFromUpdateDialog = async (): Promise<void> => {
    const dialog = this.state.updateDialogState;
    if (dialog?.status !== "available") return;
    this.updateCheck += 1;
    const check = this.updateCheck;
    const { currentVersion, update: offer } = dialog;
    this.update({
      updateDialogState: { status: "installing", currentVersion, version: offer.version },
    });
    try {
      await offer.downloadAndInstall((progress) => {
        if (check !== this.updateCheck) return;
        this.update({
          updateDialogState: {
            status: "installing",
            currentVersion,
            version: offer.version,
            progress,
          },
        });
      });
    } catch (failure) {
      if (check !== this.updateCheck) return;
      const message =
        (typeof failure === "string" ? failure : failure instanceof Error ? failure.message : "") ||
        UPDATE_INSTALL_FAILED;
      this.update({ updateDialogState: { status: "error", currentVersion, message } });
    }
  };

  readonly closeUpdateDialog = (): void => {
    this.updateCheck += 1;
    this.update({ updateDialogState: undefined });
  };
}
