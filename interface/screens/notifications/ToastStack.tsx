// The toasts of the notification controller: a column in the top-right
// corner, one toast per notification in arrival order, each with an icon and
// a coloured edge by kind and a dismiss button. No timer and no limit: a
// toast stays until dismissed or until the authentication changes.
import { Bell, CircleCheck, CirclePause, TriangleAlert, X } from "lucide-react";
import { useSyncExternalStore } from "react";
import type { Notification, NotificationCenter } from "./notificationCenter";

function KindIcon({ kind }: { kind: string | undefined }) {
  const props = { size: 16, "aria-hidden": true, className: "toast-icon" } as const;
  switch (kind) {
    case "build_error":
      return <TriangleAlert {...props} />;
    case "build_stalled":
      return <CirclePause {...props} />;
    case "build_done":
      return <CircleCheck {...props} />;
    default:
      return <Bell {...props} />;
  }
}

function kindClass(kind: string | undefined): string {
  switch (kind) {
    case "build_error":
      return "toast-error";
    case "build_stalled":
      return "toast-stalled";
    case "build_done":
      return "toast-done";
    default:
      return "toast-update";
  }
}

export function Toast({
  notification,
  onDismiss,
}: {
  notification: Notification;
  onDismiss: (id: string) => void;
}) {
  const { kind, title, body } = notification;
  return (
    <div className={`toast ${kindClass(kind)}`} data-notification-id={notification.id}>
      <KindIcon kind={kind} />
      <div className="toast-text">
        <div className="toast-title">{title}</div>
        {body ? <div className="toast-body">{body}</div> : null}
      </div>
      <button
        type="button"
        className="toast-dismiss"
        aria-label="Dismiss notification"
        onClick={() => onDismiss(notification.id)}
      >
        <X size={14} aria-hidden />
      </button>
    </div>
  );
}

export function ToastStack({ center }: { center: NotificationCenter }) {
  const { toasts } = useSyncExternalStore(center.subscribe, center.getSnapshot);
  if (toasts.length === 0) return null;
  return (
    <div className="toast-stack" role="status" aria-live="polite">
      {toasts.map((toast) => (
        <Toast key={toast.id} notification={toast} onDismiss={center.dismissToast} />
      ))}
    </div>
  );
}
