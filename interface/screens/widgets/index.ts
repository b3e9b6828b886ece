// Shared widgets: confirm dialog, action menu, tooltip, relative time and the
// window-drag regions.

export { ActionMenu } from "./ActionMenu";
export { type Confirm, ConfirmDialog, type ConfirmOptions, useConfirm } from "./ConfirmDialog";
export { relativeTime } from "./relativeTime";
export { Tooltip } from "./Tooltip";
export { startWindowDrag } from "./windowDrag";
