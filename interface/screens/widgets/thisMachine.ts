// The words screen texts use for the user's own machine: "this Mac" on macOS,
// "this computer" everywhere else (Linux, Windows, an unknown browser).

interface PlatformHints {
  userAgentData?: { platform?: string };
  platform?: string;
  userAgent?: string;
}

function platformName(hints: PlatformHints | undefined): string {
  if (!hints) return "";
  return hints.userAgentData?.platform || hints.platform || hints.userAgent || "";
}

/** "this Mac" or "this computer", for the platform the interface runs on. */
export function thisMachine(
  hints: PlatformHints | undefined = globalThis.navigator as PlatformHints | undefined,
): string {
  return /\bmac/i.test(platformName(hints)) ? "this Mac" : "this computer";
}
