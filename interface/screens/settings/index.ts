// The settings dialog: its state, the operations it calls and the cost chart.

export { SettingsDialog } from "./SettingsDialog";
export { defaultSettingsOperations } from "./settingsOperations";
export { type SettingsOperations, SettingsState } from "./settingsState";
