// Product identity and settings fixed at build time (config/build-settings.json).
export interface BuildSettings {
  productName: string;
  version: string;
  identifier: string;
  description: string;
  hostedApiOrigin: string;
  localApiOrigin: string;
  updateEndpointOrigin: string;
  updatePublicKey: string;
  apiTokenPrefix: string;
  installerDownloads: { macos: string; windows: string; linux: string };
  exportHelp: { chatgpt: string; claude: string };
  devServerUrl: string;
}

declare const __BUILD_SETTINGS__: BuildSettings;

export const buildSettings: BuildSettings = __BUILD_SETTINGS__;
