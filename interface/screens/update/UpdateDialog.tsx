// The manual update check's dialog: one state at a time (checking, current,
// available, installing, error), drawn only while a state exists. Escape and
// a click outside close it, except while an update is installing.
import { Dialog } from "radix-ui";
import "../../assets/update.css";
import type { UpdateOffer } from "../../core/updater";

/** The manual update dialog's state (no state: the dialog is closed). */
export type UpdateDialogState =
  | { status: "checking"; currentVersion: string }
  | { status: "current"; currentVersion: string }
  | { status: "available"; currentVersion: string; update: UpdateOffer }
  | { status: "installing"; currentVersion: string; version: string; progress?: number }
  | { status: "error"; currentVersion: string; message: string };

export interface UpdateDialogProps {
  state: UpdateDialogState | undefined;
  onClose: () => void;
  onRetry: () => void;
  onInstall: () => void;
}

const TITLES: Record<UpdateDialogState["status"], string> = {
  checking: "Checking for updates…",
  current: "You’re all good",
  available: "A new version of Lumenary is ready",
  installing: "Installing Lumenary update…",
  error: "Couldn’t check for updates",
};

export function updateDialogBody(state: UpdateDialogState): string {
  const on = `You’re currently on Lumenary version ${state.currentVersion}.`;
  switch (state.status) {
    case "checking":
      return `${on} One moment while we check.`;
    case "current":
      return `You’re currently on Lumenary version ${state.currentVersion}, the latest available version.`;
    case "available":
      return `${on} Version ${state.update.version} is available.`;
    case "installing":
      return `${on} Downloading version ${state.version}${
        state.progress === undefined ? "…" : ` — ${state.progress}%`
      }.`;
    case "error":
      return `${on} We couldn’t reach the update service. ${state.message}`;
  }
}

export function UpdateDialog({ state, onClose, onRetry, onInstall }: UpdateDialogProps) {
  if (!state) return null;
  const installing = state.status === "installing";
  const dismiss = (event: Event) => {
    if (installing) event.preventDefault();
  };
  return (
    <Dialog.Root
      open
      onOpenChange={(open) => {
        if (!open && !installing) onClose();
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="update-dialog-overlay" />
        <Dialog.Content
          className="update-dialog-content"
          onEscapeKeyDown={dismiss}
          onPointerDownOutside={dismiss}
          onInteractOutside={dismiss}
        >
          <Dialog.Title className="update-dialog-title">{TITLES[state.status]}</Dialog.Title>
          <Dialog.Description className="update-dialog-body">
            {updateDialogBody(state)}
          </Dialog.Description>
          <UpdateDialogActions
            state={state}
            onClose={onClose}
            onRetry={onRetry}
            onInstall={onInstall}
          />
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function UpdateDialogActions({
  state,
  onClose,
  onRetry,
  onInstall,
}: UpdateDialogProps & { state: UpdateDialogState }) {
  switch (state.status) {
    case "current":
      return (
        <div className="update-dialog-actions">
          <button type="button" className="update-dialog-primary" onClick={onClose}>
            OK
          </button>
        </div>
      );
    case "available":
      return (
        <div className="update-dialog-actions">
          <button type="button" className="update-dialog-secondary" onClick={onClose}>
            Later
          </button>
          <button type="button" className="update-dialog-primary" onClick={onInstall}>
            Install and Relaunch
          </button>
        </div>
      );
    case "error":
      return (
        <div className="update-dialog-actions">
          <button type="button" className="update-dialog-secondary" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="update-dialog-primary" onClick={onRetry}>
            Try Again
          </button>
        </div>
      );
    default:
      return null;
  }
}
