// Notifications: the notification center and its toasts.

export { NotificationCenter } from "./notificationCenter";
export { ToastStack } from "./ToastStack";
