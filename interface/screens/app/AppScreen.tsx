// The application screen: runs the start sequence, chooses what to show
// (sign-in, start-up error, "Opening Lumenary…", or the chat layout with the
// sidebar and the conversation pane) and wires the window-level pieces: the
// lost-authentication handler, interface zoom keys, the narrow-window rule and
// the application menu's events inside the desktop shell.
//
// Dialogs that have no screen yet keep their flags in `AppShell`; their
// buttons are simply not drawn. The settings dialog's state belongs to the
// chat layout of one principal: it survives closing, not a change of user.
import { type ReactNode, useEffect, useState, useSyncExternalStore } from "react";
import { buildSettings } from "../../build-settings";
import { UnreachableApiState } from "../../chat/view/UnreachableApiState";
import { isLocalApiOrigin } from "../../core/apiClient";
import {
  autoUpdate,
  listenMenuEvents,
  MENU_CHECK_FOR_UPDATES,
  MENU_OPEN_SETTINGS,
} from "../../core/updater";
import { BUILT_IN_CONNECTORS, ConnectorCard, ConnectorsDialog } from "../connectors";
import { ConversationPanel, type ConversationPanelProps } from "../conversation";
import { FeedbackDialog } from "../feedback";
import { NotificationCenter, ToastStack } from "../notifications";
import { ImportDialog, OnboardingFlow } from "../onboarding";
import { ProfileDialog } from "../profile";
import {
  defaultSettingsOperations,
  SettingsDialog,
  type SettingsOperations,
  SettingsState,
} from "../settings";
import { Sidebar } from "../sidebar";
import { SignInScreen, type SignInScreenProps } from "../signin";
import { UpdateBanner, UpdateDialog } from "../update";
import { useConfirm } from "../widgets";
import { type AppServices, AppShell } from "./appShell";
import { installZoomKeys } from "./zoom";

export { MENU_CHECK_FOR_UPDATES, MENU_OPEN_SETTINGS };

type PaneSeams = Pick<
  ConversationPanelProps,
  "createController" | "createPreferences" | "deleteConversation"
>;

export interface AppScreenProps {
  services: AppServices;
  /** Test seams of the conversation pane. */
  pane?: PaneSeams;
  /** The first-run flow; `finish` ends it (reveal opens the profile). */
  renderOnboarding?: (finish: (reveal: boolean) => void) => ReactNode;
  /** The sign-in screen's sign-in; the real one unless given (tests). */
  startSignIn?: SignInScreenProps["startSignIn"];
  /** The settings dialog's operations; the real ones unless given (tests). */
  settingsOperations?: SettingsOperations;
  /** The notification controller; a real one unless given (tests). */
  createNotificationCenter?: () => NotificationCenter;
}

/** The settings dialog with state that lives as long as this chat layout. */
function SettingsHost({
  open,
  onOpenChange,
  operations,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  operations: SettingsOperations;
}) {
  const [state] = useState(() => new SettingsState(operations));
  return (
    <SettingsDialog
      state={state}
      open={open}
      onOpenChange={onOpenChange}
      hosted={!isLocalApiOrigin()}
      desktop={operations.isDesktopShell()}
      installerUrl={buildSettings.installerDownloads.macos}
      openExternalUrl={(url) => void operations.openExternalUrl(url).catch(() => {})}
    />
  );
}

/**
 * Keeps the notification controller in step with the shell: it lives as long
 * as the screen, streams while the start sequence has completed, and forgets
 * its toasts whenever the authentication changes.
 */
function useNotifications(center: NotificationCenter, shell: AppShell): void {
  const state = useSyncExternalStore(shell.subscribe, shell.getSnapshot);
  const generation = state.auth?.generation;
  const enabled = state.ready && state.auth !== undefined;
  useEffect(() => {
    center.setAuthGeneration(generation);
    center.setEnabled(enabled);
  }, [center, generation, enabled]);
  useEffect(() => {
    center.setActiveThreadId(state.activeThreadId);
    center.setOnProactiveReport(shell.reportLanded);
  }, [center, shell, state.activeThreadId]);
  useEffect(() => () => center.dispose(), [center]);
}

// The "connect" step offers the built-in connectors as cards.
const onboardingConnectorCards = BUILT_IN_CONNECTORS.map((connector) => (
  <ConnectorCard
    key={connector.id}
    id={connector.id}
    name={connector.name}
    icon={connector.icon}
    description={connector.description}
    authType={connector.authType}
    {...(connector.apiKeyHelp ? { apiKeyHelp: connector.apiKeyHelp } : {})}
  />
));

const defaultOnboarding = (finish: (reveal: boolean) => void) => (
  <OnboardingFlow onFinish={finish} connectorCards={onboardingConnectorCards} />
);

export function AppScreen({
  services,
  pane,
  renderOnboarding = defaultOnboarding,
  startSignIn,
  settingsOperations = defaultSettingsOperations,
  createNotificationCenter,
}: AppScreenProps) {
  const [shell] = useState(() => new AppShell(services));
  const [notifications] = useState(() => createNotificationCenter?.() ?? new NotificationCenter());
  const state = useSyncExternalStore(shell.subscribe, shell.getSnapshot);
  const confirm = useConfirm();
  useNotifications(notifications, shell);

  useEffect(() => {
    services.setUnauthorizedHandler?.(shell.handleUnauthorized);
    void shell.start(false);
    return () => services.setUnauthorizedHandler?.(undefined);
  }, [shell, services]);

  useEffect(() => installZoomKeys(), []);

  useEffect(() => {
    const onResize = () => shell.windowResized(window.innerWidth);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, [shell]);

  // The menu's events for as long as the screen lives, and the update check
  // once per start of the screen (shell only).
  useEffect(
    () =>
      listenMenuEvents(
        () => shell.setDialogOpen("settings", true),
        () => void shell.checkForUpdatesManually(),
      ),
    [shell],
  );
  useEffect(() => shell.startAutoUpdate(autoUpdate), [shell]);

  if (state.signedOut) {
    return (
      <SignInScreen
        onSignedIn={() => shell.start(true)}
        {...(startSignIn ? { startSignIn } : {})}
      />
    );
  }
  if (state.startupError) {
    return (
      <UnreachableApiState
        presentation={state.startupError}
        onRetry={() => void shell.start(false)}
      />
    );
  }
  if (!state.ready || !state.auth) {
    return (
      <div className="error-state" role="status" aria-live="polite">
        <h2>Opening Lumenary…</h2>
        <p>Restoring your session.</p>
      </div>
    );
  }
  if (state.onboardingNeeded === true) {
    return <>{renderOnboarding((reveal) => shell.finishOnboarding(reveal))}</>;
  }

  const { auth, selection, activeThreadId } = state;
  const paneKey = selection.key;
  return (
    <div className="app-layout">
      <ToastStack center={notifications} />
      {state.updateOffer ? (
        <UpdateBanner
          offer={state.updateOffer}
          installing={state.bannerInstalling}
          onInstall={() => void shell.installOfferedUpdate()}
          onLater={shell.dismissUpdateOffer}
        />
      ) : null}
      <UpdateDialog
        state={state.updateDialogState}
        onClose={shell.closeUpdateDialog}
        onRetry={() => void shell.checkForUpdatesManually()}
        onInstall={() => void shell.installFromUpdateDialog()}
      />
      <ConnectorsDialog
        key={`connectors:${auth.principalId}`}
        open={state.connectorsOpen}
        preload={state.ready}
        onOpenChange={(open) => shell.setDialogOpen("connectors", open)}
      />
      <ImportDialog
        open={state.importOpen}
        onOpenChange={(open) => shell.setDialogOpen("import", open)}
        onImported={() => shell.importFinished()}
      />
      <FeedbackDialog
        open={state.feedbackOpen}
        onOpenChange={(open) => shell.setDialogOpen("feedback", open)}
      />
      <Sidebar
        key={auth.principalId}
        collapsed={state.collapsed}
        onToggle={shell.toggleSidebar}
        onNewChat={shell.newChat}
        activeThreadId={activeThreadId}
        onSelectThread={shell.openThread}
        refreshKey={state.refreshCounter}
        runStates={state.runStates}
        runStatesUnavailable={state.runStatesUnavailable}
        authGeneration={auth.generation}
        rulesCount={state.rulesCount}
        onOpenProfile={() => shell.setDialogOpen("profile", true)}
        onOpenImport={() => shell.setDialogOpen("import", true)}
        services={services}
        onOpenConnectors={() => shell.setDialogOpen("connectors", true)}
        onOpenFeedback={() => shell.setDialogOpen("feedback", true)}
        onOpenSettings={() => shell.setDialogOpen("settings", true)}
      />
      <main className="app-main">
        <ConversationPanel
          key={paneKey}
          conversationId={paneKey}
          initialThreadId={selection.threadId}
          authenticated={state.ready}
          onDelete={
            activeThreadId !== undefined
              ? () => void shell.deleteOpenConversation(confirm)
              : undefined
          }
          onTurnAccepted={(threadId) => shell.turnSettled(paneKey, threadId)}
          onTurnComplete={(threadId) => shell.turnSettled(paneKey, threadId)}
          onStartFresh={shell.newChat}
          recoveryNamespace={state.recoveryNamespace}
          authGeneration={auth.generation}
          onRunState={shell.runStateChanged}
          runStates={state.runStates}
          {...pane}
        />
      </main>
      <SettingsHost
        key={`settings:${auth.principalId}`}
        open={state.settingsOpen}
        onOpenChange={(open) => shell.setDialogOpen("settings", open)}
        operations={settingsOperations}
      />
      <ProfileDialog
        key={`profile:${auth.principalId}`}
        open={state.profileOpen}
        onOpenChange={(open) => shell.setDialogOpen("profile", open)}
      />
    </div>
  );
}
