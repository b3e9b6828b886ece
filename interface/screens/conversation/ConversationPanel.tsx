// The conversation pane: one `ChatController` for one selection key, the
// conversation header with its cost chip and actions, the incognito setting,
// and the message list with the composer.
//
// The app shell gives the pane a new React key for every selection key, so a
// pane never changes conversation; its controller is discarded when the pane
// ends. An incognito conversation's thread is deleted on the service when the
// page unloads, when the desktop window is asked to close (without holding the
// close back) and when the pane ends; each deletion is fire-and-forget.
import { MessageSquare } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { ChatController, type ChatControllerOptions } from "../../chat/chatController";
import type { RunState } from "../../chat/eventStream";
import { Composer } from "../../chat/view/Composer";
import { frameBatched } from "../../chat/view/frameBatched";
import { MessageList } from "../../chat/view/MessageList";
import { UnreachableApiState } from "../../chat/view/UnreachableApiState";
import { PreferencesStore } from "../../core/account";
import { shellBridge } from "../../core/bridge";
import { deleteConversation as deleteConversationOnService } from "../../core/conversations";
import { ActionMenu, startWindowDrag } from "../widgets";
import { costTitle, formatCost } from "./costChip";

export const INCOGNITO_BANNER = "Incognito chat — this conversation won’t be saved";
export const INCOGNITO_NOT_APPLIED =
  "Continuing a saved conversation — incognito doesn’t apply here";
export const ANONYMOUS_PREFERENCE = "anonymousMode";

export interface ConversationPanelProps {
  conversationId: string;
  initialThreadId?: string | undefined;
  authenticated: boolean;
  onDelete?: (() => void) | undefined;
  onTurnAccepted: (threadId: string) => void;
  onTurnComplete: (threadId: string) => void;
  onStartFresh: () => void;
  recoveryNamespace?: string | undefined;
  authGeneration?: number | undefined;
  onRunState: (threadId: string, state: string) => void;
  /** The application's known run state per thread, so a run this pane lost sight of is followed. */
  runStates?: Readonly<Record<string, string>> | undefined;
  /** Seams for tests: how the controller and the preference store are made. */
  createController?: (conversationId: string, options: ChatControllerOptions) => ChatController;
  createPreferences?: () => PreferencesStore;
  deleteConversation?: (threadId: string, options: { keepalive: boolean }) => Promise<boolean>;
}

const makeController = (id: string, options: ChatControllerOptions) =>
  new ChatController(id, options);
const makePreferences = () => new PreferencesStore();

// Controllers ended by an effect clean-up; a remount (React's development
// double mount) makes a new one instead of reusing a discarded one.
const discarded = new WeakSet<object>();

function useOwned<T extends { dispose(): void }>(make: () => T): T {
  const [owned, setOwned] = useState(make);
  // biome-ignore lint/correctness/useExhaustiveDependencies: `make` is fixed for the pane's life
  useEffect(() => {
    if (discarded.has(owned)) {
      setOwned(make());
      return;
    }
    return () => {
      discarded.add(owned);
      owned.dispose();
    };
  }, [owned]);
  return owned;
}

export function ConversationPanel(props: ConversationPanelProps) {
  const {
    conversationId,
    initialThreadId,
    authenticated,
    onDelete,
    recoveryNamespace,
    authGeneration,
  } = props;
  const callbacks = useRef(props);
  callbacks.current = props;

  const controller = useOwned(() =>
    (props.createController ?? makeController)(conversationId, {
      initialThreadId,
      authenticated,
      recoveryNamespace,
      authGeneration,
      onTurnAccepted: (threadId) => callbacks.current.onTurnAccepted(threadId),
      onTurnComplete: (threadId) => callbacks.current.onTurnComplete(threadId),
      onRunState: (threadId, state: RunState) => callbacks.current.onRunState(threadId, state),
      runStateOfThread: (threadId) => callbacks.current.runStates?.[threadId],
    }),
  );
  const preferencesStore = useOwned(() => (props.createPreferences ?? makePreferences)());
  // Streaming replies are drawn at most once per frame.
  const drawn = useMemo(() => frameBatched(controller, "messages"), [controller]);
  const state = useSyncExternalStore(drawn.subscribe, drawn.getSnapshot);
  const preferences = useSyncExternalStore(
    preferencesStore.subscribe,
    preferencesStore.getSnapshot,
  );

  // The controller takes the pane's inputs and connects whenever it is authenticated.
  useEffect(() => {
    controller.setInputs({
      authenticated,
      recoveryNamespace,
      authGeneration,
      onTurnAccepted: (threadId) => callbacks.current.onTurnAccepted(threadId),
      onTurnComplete: (threadId) => callbacks.current.onTurnComplete(threadId),
      onRunState: (threadId, runState: RunState) =>
        callbacks.current.onRunState(threadId, runState),
      runStateOfThread: (threadId) => callbacks.current.runStates?.[threadId],
    });
    if (authenticated) void controller.connect();
  }, [controller, authenticated, recoveryNamespace, authGeneration]);

  const connected = state.connectionStatus === "connected";
  useEffect(() => {
    preferencesStore.setEnabled(connected);
  }, [preferencesStore, connected]);

  // Incognito clean-up: page unload, the window's close request, the pane's end.
  const cleanedThreads = useRef(new Set<string>());
  const deleteAnonymousThread = useCallback(() => {
    const threadId = controller.activeAnonymousThreadId();
    if (threadId === undefined || cleanedThreads.current.has(threadId)) return;
    cleanedThreads.current.add(threadId);
    const remove = callbacks.current.deleteConversation ?? deleteConversationOnService;
    // keepalive: the browser would cancel a plain request of a page that is going away.
    void remove(threadId, { keepalive: true }).catch(() => false);
  }, [controller]);

  useEffect(() => {
    window.addEventListener("pagehide", deleteAnonymousThread);
    let unlisten: (() => void) | undefined;
    let ended = false;
    const closeRequests = shellBridge()?.window?.onCloseRequested;
    if (closeRequests) {
      closeRequests(deleteAnonymousThread).then(
        (stop) => {
          if (ended) stop();
          else unlisten = stop;
        },
        () => {},
      );
    }
    return () => {
      ended = true;
      window.removeEventListener("pagehide", deleteAnonymousThread);
      unlisten?.();
      deleteAnonymousThread();
    };
  }, [deleteAnonymousThread]);

  const anonymousMode = preferences.preferences[ANONYMOUS_PREFERENCE] === true;
  const incognito = anonymousMode && initialThreadId === undefined;

  // Until the incognito preference is known a message could be saved that the
  // user meant to keep incognito: a message sent before waits for it, and
  // whether it goes incognito is decided once the preference is in.
  const sendWhenPreferenceKnown = useCallback(
    async (text: string) => {
      await new Promise<void>((resolve) => {
        const settled = () => preferencesStore.getSnapshot().settled === true;
        if (settled()) return resolve();
        const stop = preferencesStore.subscribe(() => {
          if (!settled()) return;
          stop();
          resolve();
        });
      });
      const anonymous =
        preferencesStore.getSnapshot().preferences[ANONYMOUS_PREFERENCE] === true &&
        initialThreadId === undefined;
      const outcome = await controller.sendMessage(text, { anonymous });
      // A refused send (busy, no session) gives the text back to the composer.
      if (outcome === "refused") throw new Error("The message was not sent.");
    },
    [preferencesStore, controller, initialThreadId],
  );

  const toggleAnonymous = (next: boolean) => {
    preferencesStore.setPreference(ANONYMOUS_PREFERENCE, next).catch(() => {});
    if (!next) controller.endAnonymousSession();
  };

  // Stable handlers, so rows that did not change keep their memoized render.
  const retryTurn = useCallback(
    (userMessageId: string) => void controller.retryTurn(userMessageId),
    [controller],
  );

  if (state.connectionStatus === "error") {
    return (
      <div className="chat-root">
        <UnreachableApiState
          onRetry={() => void controller.connect()}
          {...(state.connectionError ? { presentation: state.connectionError } : {})}
        />
      </div>
    );
  }
  if (state.connectionStatus === "connecting") {
    return (
      <div className="chat-root">
        <p className="chat-status" role="status">
          Connecting…
        </p>
      </div>
    );
  }

  const usage = state.sessionUsage;
  const requestId = state.historyError?.diagnostics.requestId;

  return (
    <div className={incognito ? "chat-root anonymous" : "chat-root"}>
      {/* biome-ignore lint/a11y/noStaticElementInteractions: a window-drag strip, not a control */}
      <div className="drag-strip" onMouseDown={startWindowDrag} />
      {/* biome-ignore lint/a11y/noStaticElementInteractions: the header doubles as a window-drag region */}
      <header className="chat-header" onMouseDown={startWindowDrag}>
        <MessageSquare size={16} aria-hidden="true" className="chat-header-icon" />
        <h1 className="chat-title">{state.sessionTitle}</h1>
        <span className="cost-chip" title={costTitle(usage)}>
          <span className="cost-chip-label">Cost</span>
          <span className="cost-chip-value">{formatCost(usage?.costUsd)}</span>
        </span>
        {onDelete ? (
          <ActionMenu
            ariaLabel="Conversation actions"
            items={[
              { label: "Delete conversation", shortcut: "D", danger: true, onSelect: onDelete },
            ]}
          />
        ) : null}
      </header>
      {incognito ? (
        <p className="incognito-banner" role="status">
          {INCOGNITO_BANNER}
        </p>
      ) : anonymousMode ? (
        <p className="incognito-notice">{INCOGNITO_NOT_APPLIED}</p>
      ) : null}
      {state.historyStatus === "error" ? (
        <div className="history-error" role="alert">
          <p className="history-error-title">Couldn’t load this conversation</p>
          <div className="history-error-actions">
            <button
              type="button"
              className="button-secondary"
              onClick={() => void controller.connect()}
            >
              Retry
            </button>
            <button type="button" className="button-secondary" onClick={props.onStartFresh}>
              New chat
            </button>
          </div>
          {requestId ? (
            <details className="history-error-details">
              <summary>Details</summary>
              <p>Request ID: {requestId}</p>
            </details>
          ) : null}
        </div>
      ) : (
        <>
          <div className="chat-body">
            <MessageList
              messages={state.messages}
              isStreaming={state.isStreaming}
              openAtLatest={initialThreadId !== undefined}
              onRetry={retryTurn}
            />
          </div>
          {state.historyStatus === "loading" ? (
            <p className="chat-status" role="status">
              Loading conversation…
            </p>
          ) : (
            <Composer
              onSend={sendWhenPreferenceKnown}
              disabled={state.isStreaming}
              models={state.models}
              selectedModelId={state.selectedModelId}
              onSelectModel={(modelId) => controller.setSelectedModelId(modelId)}
              draftKey={initialThreadId ?? conversationId}
              anonymous={anonymousMode}
              onToggleAnonymous={toggleAnonymous}
            />
          )}
        </>
      )}
    </div>
  );
}
