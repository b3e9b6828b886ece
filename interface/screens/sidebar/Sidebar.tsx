// The left column of the chat layout: product header, navigation, the Recents
// list of saved conversations with run indicators and relative times, per-row
// deletion, and the footer buttons. It draws the list, its error, the
// first-load flag and the row being deleted from its own `SidebarStore`; every
// other value and every button's action comes from the app shell. A button
// whose dialog is not given (no opener) is not drawn.
//
// The app shell creates a new sidebar for every principal (with its services),
// and with it a new store, so one user's list never shows under another.
import {
  BookOpenCheck,
  Download,
  MessageSquarePlus,
  MessageSquareText,
  PanelLeftClose,
  PanelLeftOpen,
  Plug,
  Settings,
  User,
} from "lucide-react";
import { type ReactNode, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { buildSettings } from "../../build-settings";
import { ErrorCard } from "../../chat/view/ErrorCard";
import type { ConversationSummary } from "../../core/serviceInterface";
import { ActionMenu, relativeTime, startWindowDrag, Tooltip, useConfirm } from "../widgets";
import { confirmConversationDeletion } from "./conversationDeletion";
import { runIndicatorFor } from "./runIndicators";
import { type OpenConversation, type RecentsServices, SidebarStore } from "./sidebarStore";

export const RUN_STATUS_UNAVAILABLE = "Run status unavailable · showing cached Recents";
export const CACHED_LIST_NOTICE = "Cached list · refresh unavailable";

export type { RecentsServices } from "./sidebarStore";

export interface SidebarProps {
  collapsed: boolean;
  onToggle: () => void;
  onNewChat: () => void;
  activeThreadId: string | undefined;
  onSelectThread: (threadId: string) => void;
  refreshKey: number;
  runStates: Readonly<Record<string, string>>;
  runStatesUnavailable: boolean;
  authGeneration: number | undefined;
  rulesCount: number;
  services: RecentsServices;
  onOpenConnectors?: () => void;
  onOpenSettings?: () => void;
  onOpenFeedback?: () => void;
  onOpenImport?: () => void;
  onOpenProfile?: () => void;
  /** Clock of the relative times; the current time unless given. */
  now?: () => number;
}

function shownTitle(session: ConversationSummary): string {
  return typeof session.title === "string" && session.title.trim() !== ""
    ? session.title
    : "New chat";
}

function rowButton(
  recents: HTMLElement | null,
  threadId: string | undefined,
): HTMLElement | undefined {
  if (threadId === undefined) return undefined;
  const rows = recents?.querySelectorAll<HTMLElement>("button.recent-item") ?? [];
  return [...rows].find((row) => row.dataset.threadId === threadId);
}

function NavButton({
  label,
  tooltip,
  icon,
  onClick,
  collapsed,
  badge,
}: {
  label: string;
  tooltip: string;
  icon: ReactNode;
  onClick: () => void;
  collapsed: boolean;
  /** A count shown on the button and announced when it changes. */
  badge?: { count: number; label: string; id: string } | undefined;
}) {
  return (
    <Tooltip label={tooltip} className="sidebar-nav-anchor">
      <button
        type="button"
        className="sidebar-nav-button"
        aria-label={label}
        aria-describedby={badge ? badge.id : undefined}
        onClick={onClick}
      >
        {icon}
        {collapsed ? null : <span className="sidebar-nav-label">{label}</span>}
      </button>
      {badge ? (
        // Beside the button, not inside it: content of a button is not read
        // out, and a status there would never be announced.
        <span id={badge.id} className="sidebar-badge" role="status" aria-label={badge.label}>
          {badge.count}
        </span>
      ) : null}
    </Tooltip>
  );
}

function FooterButton({
  label,
  icon,
  onClick,
}: {
  label: string;
  icon: ReactNode;
  onClick: () => void;
}) {
  return (
    <Tooltip label={label}>
      <button type="button" className="sidebar-icon-button" aria-label={label} onClick={onClick}>
        {icon}
      </button>
    </Tooltip>
  );
}

export function Sidebar(props: SidebarProps) {
  const {
    collapsed,
    onToggle,
    onNewChat,
    activeThreadId,
    onSelectThread,
    refreshKey,
    runStates,
    runStatesUnavailable,
    authGeneration,
    rulesCount,
    services,
  } = props;
  const confirm = useConfirm();
  const [store] = useState(() => new SidebarStore(services));
  const { sessions, error, loaded, deletingId } = useSyncExternalStore(
    store.subscribe,
    store.getSnapshot,
  );
  const [openMenuId, setOpenMenuId] = useState<string | undefined>(undefined);
  const recentsRef = useRef<HTMLElement>(null);
  // The pane as it is when a deletion's question is answered, not as it was
  // when the row's menu was drawn.
  const latest = useRef({ activeThreadId, onNewChat });
  latest.current = { activeThreadId, onNewChat };
  const [pane] = useState<OpenConversation>(() => ({
    activeThreadId: () => latest.current.activeThreadId,
    newChat: () => latest.current.onNewChat(),
  }));

  useEffect(() => store.attach(), [store]);

  // biome-ignore lint/correctness/useExhaustiveDependencies: reload on every refresh and authentication change
  useEffect(() => {
    void store.load();
  }, [store, refreshKey, authGeneration]);

  const load = () => void store.load();

  const deleteRow = (session: ConversationSummary) => {
    const index = sessions.findIndex((item) => item.threadId === session.threadId);
    const neighbourId = (sessions[index + 1] ?? sessions[index - 1])?.threadId;
    // The menu item that opened the question is gone: a kept row takes the
    // focus back; after a deletion the next row does (else the one before),
    // else the Recents list itself.
    const ask = () =>
      confirmConversationDeletion(confirm, shownTitle(session), (deleted) =>
        deleted
          ? (rowButton(recentsRef.current, neighbourId) ?? recentsRef.current)
          : rowButton(recentsRef.current, session.threadId),
      );
    void store.deleteRow(session.threadId, ask, pane);
  };
  const now = props.now?.() ?? Date.now();
  const sidebarClass = collapsed ? "sidebar collapsed" : "sidebar";
  const toggleLabel = collapsed ? "Open sidebar" : "Close sidebar";

  let content: ReactNode = null;
  if (!collapsed) {
    let body: ReactNode;
    if (!loaded) body = <p className="recents-status">Loading…</p>;
    else if (error && sessions.length === 0)
      body = <ErrorCard presentation={error} onAction={load} compact />;
    else if (sessions.length === 0) body = <p className="recents-status">No saved conversations</p>;
    else
      body = (
        <ul className="recents-list">
          {sessions.map((session) => {
            const title = shownTitle(session);
            const current = session.threadId === activeThreadId;
            const state = runStatesUnavailable ? undefined : runStates[session.threadId];
            const indicator = runIndicatorFor(state);
            const rowClass = [
              "recent-row",
              current ? "current" : "",
              openMenuId === session.threadId ? "menu-open" : "",
            ]
              .filter(Boolean)
              .join(" ");
            return (
              <li key={session.threadId} className={rowClass}>
                <button
                  type="button"
                  className="recent-item"
                  data-thread-id={session.threadId}
                  title={title}
                  aria-current={current ? "true" : undefined}
                  onClick={() => onSelectThread(session.threadId)}
                >
                  <span className="recent-title">{title}</span>
                </button>
                <span className="recent-meta">
                  {indicator ? (
                    <span
                      className={`recent-run-indicator ${state}`}
                      role="img"
                      aria-label={indicator.text}
                      title={indicator.text}
                    />
                  ) : null}
                  <span className="recent-time">{relativeTime(session.updatedAt, now)}</span>
                </span>
                <ActionMenu
                  ariaLabel={`Actions for ${title}`}
                  triggerClassName="recent-menu-trigger"
                  onOpenChange={(open) =>
                    setOpenMenuId((shown) =>
                      open ? session.threadId : shown === session.threadId ? undefined : shown,
                    )
                  }
                  items={[
                    {
                      label: "Delete",
                      shortcut: "D",
                      danger: true,
                      disabled: deletingId === session.threadId,
                      onSelect: () => deleteRow(session),
                    },
                  ]}
                />
              </li>
            );
          })}
        </ul>
      );
    content = (
      <section
        className="sidebar-content"
        aria-labelledby="recents-label"
        ref={recentsRef}
        tabIndex={-1}
      >
        <p className="recents-label" id="recents-label">
          Recents
        </p>
        {runStatesUnavailable && !error ? (
          <p className="recents-notice">{RUN_STATUS_UNAVAILABLE}</p>
        ) : null}
        {error && sessions.length > 0 ? (
          <p className="recents-notice">
            {CACHED_LIST_NOTICE}{" "}
            <button type="button" className="recents-retry" onClick={load}>
              Retry
            </button>
          </p>
        ) : null}
        {body}
      </section>
    );
  }

  return (
    <aside className={sidebarClass} aria-label="Sidebar">
      {/* biome-ignore lint/a11y/noStaticElementInteractions: a window-drag strip, not a control */}
      <div className="drag-strip" onMouseDown={startWindowDrag} />
      <div className="sidebar-header">
        {collapsed ? null : (
          <div className="sidebar-brand">
            <span className="sidebar-logo" aria-hidden="true">
              {buildSettings.productName.charAt(0)}
            </span>
            <span className="sidebar-product">{buildSettings.productName}</span>
          </div>
        )}
        <Tooltip label={toggleLabel}>
          <button
            type="button"
            className="sidebar-icon-button"
            aria-label={toggleLabel}
            onClick={onToggle}
          >
            {collapsed ? (
              <PanelLeftOpen size={18} aria-hidden="true" />
            ) : (
              <PanelLeftClose size={18} aria-hidden="true" />
            )}
          </button>
        </Tooltip>
      </div>
      <nav className="sidebar-nav">
        <NavButton
          label="New chat"
          tooltip="New chat"
          icon={<MessageSquarePlus size={18} aria-hidden="true" />}
          onClick={onNewChat}
          collapsed={collapsed}
        />
        {props.onOpenImport ? (
          <NavButton
            label="Import history"
            tooltip="Import your ChatGPT / Claude history"
            icon={<Download size={18} aria-hidden="true" />}
            onClick={props.onOpenImport}
            collapsed={collapsed}
          />
        ) : null}
        {props.onOpenProfile ? (
          <NavButton
            label="Standing rules"
            tooltip="The standing rules Lumenary enforces for you"
            icon={<BookOpenCheck size={18} aria-hidden="true" />}
            onClick={props.onOpenProfile}
            collapsed={collapsed}
            badge={
              rulesCount > 0
                ? {
                    count: rulesCount,
                    label: `${rulesCount} suggested rules`,
                    id: "sidebar-rules-badge",
                  }
                : undefined
            }
          />
        ) : null}
      </nav>
      {content ?? <div className="sidebar-content" />}
      <div className="sidebar-footer">
        <Tooltip label="Profile" className="sidebar-profile-anchor">
          <button type="button" className="sidebar-profile" aria-label="Profile">
            <span className="sidebar-avatar" aria-hidden="true">
              <User size={14} />
            </span>
            {collapsed ? null : <span className="sidebar-profile-label">Profile</span>}
          </button>
        </Tooltip>
        <div className="sidebar-footer-actions">
          {props.onOpenFeedback ? (
            <FooterButton
              label="Send feedback"
              icon={<MessageSquareText size={16} aria-hidden="true" />}
              onClick={props.onOpenFeedback}
            />
          ) : null}
          {props.onOpenConnectors ? (
            <FooterButton
              label="Connectors"
              icon={<Plug size={16} aria-hidden="true" />}
              onClick={props.onOpenConnectors}
            />
          ) : null}
          {props.onOpenSettings ? (
            <FooterButton
              label="Settings"
              icon={<Settings size={16} aria-hidden="true" />}
              onClick={props.onOpenSettings}
            />
          ) : null}
        </div>
      </div>
    </aside>
  );
}
