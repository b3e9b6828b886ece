// Deleting a conversation, from the pane's header (the open conversation) or
// from a Recents row (named by its title): the one question asked first, and
// the one sequence run once it was answered yes.

import type { Confirm, ConfirmOptions } from "../widgets";

export const DELETE_CONVERSATION_TITLE = "Delete this conversation?";
export const DELETE_CONVERSATION_BODY =
  "This erases the conversation and everything Lumenary remembers from it. It can’t be undone.";

/**
 * Asks whether to delete a conversation: the open one when no title is given,
 * else the named one. True when the user confirmed.
 */
export function confirmConversationDeletion(
  confirm: Confirm,
  title?: string,
  returnFocus?: ConfirmOptions["returnFocus"],
): Promise<boolean> {
  const options: ConfirmOptions = {
    title: title === undefined ? DELETE_CONVERSATION_TITLE : `Delete “${title}”?`,
    body: DELETE_CONVERSATION_BODY,
    confirmLabel: "Delete",
    danger: true,
  };
  if (returnFocus) options.returnFocus = returnFocus;
  return confirm(options);
}

/** What a confirmed deletion needs from the pane and the service. */
export interface ConversationDeletionSteps {
  /** The conversation the pane shows now, if any. */
  activeThreadId(): string | undefined;
  newChat(): void;
  deleteConversation(threadId: string): Promise<boolean>;
}

/**
 * Deletes a confirmed conversation: the pane leaves it for a new chat before
 * the request goes out, so it never shows a conversation being erased. The
 * outcome is not reported, not even a thrown failure: the caller reloads
 * Recents afterwards and the list shows whether it is gone.
 */
export async function deleteConfirmedConversation(
  threadId: string,
  steps: ConversationDeletionSteps,
): Promise<void> {
  if (steps.activeThreadId() === threadId) steps.newChat();
  try {
    await steps.deleteConversation(threadId);
  } catch {
    // Shown by the reload that follows.
  }
}
