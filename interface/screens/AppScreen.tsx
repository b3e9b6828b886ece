// The application screen: runs the start sequence, chooses what to show
// (sign-in, start-up error, "Opening Lumenary…", or the chat layout with the
// sidebar and the conversation pane) and wires the window-level pieces: the
// lost-authentication handler, interface zoom keys, the narrow-window rule and
// the application menu's events inside the desktop shell.
//
// Dialogs that have no screen yet keep their flags in `AppShell`; their
// buttons are simply not drawn.
import { type ReactNode, useEffect, useState, useSyncExternalStore } from "react";
import { UnreachableApiState } from "../chat/view/UnreachableApiState";
import { listenShellEvent } from "../core/bridge";
import { type AppServices, AppShell } from "./appShell";
import { useConfirm } from "./ConfirmDialog";
import { ConversationPanel, type ConversationPanelProps } from "./ConversationPanel";
import { BUILT_IN_CONNECTORS } from "./connectors/builtInConnectors";
import { ConnectorCard } from "./connectors/ConnectorCard";
import { ConnectorsDialog } from "./connectors/ConnectorsDialog";
import { FeedbackDialog } from "./feedback/FeedbackDialog";
import { ImportDialog } from "./ImportDialog";
import { OnboardingFlow } from "./OnboardingFlow";
import { Sidebar } from "./Sidebar";
import { SignInScreen, type SignInScreenProps } from "./SignInScreen";
import { installZoomKeys } from "./zoom";

export const MENU_OPEN_SETTINGS = "app-menu:open-settings";
export const MENU_CHECK_FOR_UPDATES = "app-menu:check-for-updates";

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
}

/** Subscribes to the menu's UI events for as long as the screen lives (shell only). */
function useMenuEvents(shell: AppShell): void {
  useEffect(() => {
    let ended = false;
    const stops: (() => void)[] = [];
    const subscribe = (event: string, handler: () => void) => {
      listenShellEvent(event, handler).then(
        (stop) => {
          if (ended) stop();
          else stops.push(stop);
        },
        () => {},
      );
    };
    subscribe(MENU_OPEN_SETTINGS, () => shell.setDialogOpen("settings", true));
    // The manual update check arrives with the update dialog; until then the event is heard and dropped.
    subscribe(MENU_CHECK_FOR_UPDATES, () => {});
    return () => {
      ended = true;
      for (const stop of stops) stop();
    };
  }, [shell]);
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
}: AppScreenProps) {
  const [shell] = useState(() => new AppShell(services));
  const state = useSyncExternalStore(shell.subscribe, shell.getSnapshot);
  const confirm = useConfirm();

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

  useMenuEvents(shell);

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
      <ConnectorsDialog
        key={auth.principalId}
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
        onOpenImport={() => shell.setDialogOpen("import", true)}
        services={services}
        onOpenConnectors={() => shell.setDialogOpen("connectors", true)}
        onOpenFeedback={() => shell.setDialogOpen("feedback", true)}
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
    </div>
  );
}
