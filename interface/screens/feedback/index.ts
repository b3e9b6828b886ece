// The "Send feedback" dialog.

export { FeedbackDialog } from "./FeedbackDialog";
