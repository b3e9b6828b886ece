// The sidebar's own state: the Recents list, its error, the first-load flag
// and the row whose deletion runs, with the operations that change them.
// `Sidebar` draws from it through `subscribe`/`getSnapshot` and creates one
// store per principal, so nothing of one user's list survives into another's.
//
// Every load takes a new number; its answer is applied only while it is still
// the latest load and the sidebar is shown, so a slow answer never replaces a
// newer one and nothing lands after the sidebar ended. One row deletion runs at
// a time; the row leaves the list at once and stays out of answers that arrive
// while it is being deleted, and the reload after the deletion brings it back
// if it is still there.

import { classifyFailure, type ErrorPresentation } from "../../core/failures";
import type { ConversationSummary } from "../../core/serviceInterface";
import {
  type ConversationDeletionSteps,
  deleteConfirmedConversation,
} from "./conversationDeletion";

/** What Recents needs from the service. */
export interface RecentsServices {
  listConversations(): Promise<ConversationSummary[]>;
  deleteConversation(threadId: string): Promise<boolean>;
}

/** The pane's side of a row deletion: the open conversation and the way to leave it. */
export type OpenConversation = Omit<ConversationDeletionSteps, "deleteConversation">;

export interface SidebarState {
  /** Newest first. */
  sessions: readonly ConversationSummary[];
  /** The presentation of the latest load's failure; cleared by a load that succeeds. */
  error: ErrorPresentation | undefined;
  /** The first load ended, successful or not. */
  loaded: boolean;
  /** The thread whose deletion runs. */
  deletingId: string | undefined;
}

const LOAD_RECENTS = { scope: "chat", operation: "load-recents" } as const;

function timeOf(session: ConversationSummary): number {
  const time = Date.parse(session.updatedAt);
  return Number.isNaN(time) ? Number.NEGATIVE_INFINITY : time;
}

/** The list sorted by `updatedAt`, newest first; unparseable times last. */
export function newestFirst(list: readonly ConversationSummary[]): ConversationSummary[] {
  return [...list].sort((a, b) => timeOf(b) - timeOf(a));
}

export class SidebarStore {
  private state: SidebarState = {
    sessions: [],
    error: undefined,
    loaded: false,
    deletingId: undefined,
  };
  private readonly listeners = new Set<() => void>();
  private loadSequence = 0;
  private shown = true;

  constructor(private readonly services: RecentsServices) {}

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  readonly getSnapshot = (): SidebarState => this.state;

  private update(patch: Partial<SidebarState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }

  /**
   * The sidebar is shown again (a remount); returns what ends it. Once ended,
   * answers still in flight are dropped and a confirmed deletion is not sent.
   */
  readonly attach = (): (() => void) => {
    this.shown = true;
    return () => {
      this.shown = false;
    };
  };

  /** Fetches the list; a failure keeps the previous one and sets the error. */
  readonly load = async (): Promise<void> => {
    this.loadSequence += 1;
    const sequence = this.loadSequence;
    const latest = () => this.shown && sequence === this.loadSequence;
    let list: ConversationSummary[];
    try {
      list = await this.services.listConversations();
    } catch (failure) {
      if (latest()) this.update({ error: classifyFailure(failure, LOAD_RECENTS), loaded: true });
      return;
    }
    if (!latest()) return;
    const { deletingId } = this.state;
    const kept = deletingId === undefined ? list : list.filter((s) => s.threadId !== deletingId);
    this.update({ sessions: newestFirst(kept), error: undefined, loaded: true });
  };

  /**
   * Deletes the conversation of a row once `confirmDeletion` answers yes.
   * While another deletion runs the request is ignored without a question;
   * the open conversation is left for a new chat before the request goes out.
   */
  async deleteRow(
    threadId: string,
    confirmDeletion: () => Promise<boolean>,
    pane: OpenConversation,
  ): Promise<void> {
    if (this.state.deletingId !== undefined) return;
    if (!(await confirmDeletion())) return;
    if (this.state.deletingId !== undefined || !this.shown) return;
    this.update({
      deletingId: threadId,
      sessions: this.state.sessions.filter((session) => session.threadId !== threadId),
    });
    await deleteConfirmedConversation(threadId, {
      activeThreadId: () => pane.activeThreadId(),
      newChat: () => pane.newChat(),
      deleteConversation: (id) => this.services.deleteConversation(id),
    });
    this.update({ deletingId: undefined });
    if (this.shown) void this.load();
  }
}
