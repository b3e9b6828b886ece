// The application: the app screen, the shell state behind it, zoom, the
// narrow-window layout and persisted preferences. Only the entry imports it.

export { App } from "./App";
export { installSignOutCleanup } from "./appServices";
