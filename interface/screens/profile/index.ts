// The profile dialog.

export { ProfileDialog } from "./ProfileDialog";
