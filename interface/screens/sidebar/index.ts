// The sidebar: new chat, Recents with their run indicators, and deleting a
// conversation (asked the same way from the pane header).

export {
  confirmConversationDeletion,
  DELETE_CONVERSATION_BODY,
  DELETE_CONVERSATION_TITLE,
  deleteConfirmedConversation,
} from "./conversationDeletion";
export { Sidebar } from "./Sidebar";
