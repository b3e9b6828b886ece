// Updates: the update banner and the manual update dialog.

export { UpdateBanner } from "./UpdateBanner";
export { UpdateDialog, type UpdateDialogState } from "./UpdateDialog";
