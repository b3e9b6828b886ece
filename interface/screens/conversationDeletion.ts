// The one question asked before a conversation is deleted, from the pane's
// header (the open conversation) or from a Recents row (named by its title).

import type { Confirm, ConfirmOptions } from "./ConfirmDialog";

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
