// The conversation pane: messages, composer and its header.

export { ConversationPanel, type ConversationPanelProps } from "./ConversationPanel";
