// Settings in the desktop window: after a desktop sign-in, Ctrl+, opens the
// dialog through the menu's "app-menu:open-settings"; inside the shell the
// desktop panel is gone and the "Always-on ingest" row shows the agent's
// status read through the shell.
import { join } from "node:path";
import { expect, test } from "@playwright/test";
import { hasProviderOperations, type LocalApi, startLocalApi } from "../browser/localApi";
import { type Desktop, PAGE_HELPERS, reportedLine, startDesktop } from "./desktop";

let desktop: Desktop | undefined;
let api: LocalApi | undefined;
test.afterEach(async () => {
  await desktop?.stop();
  await api?.stop();
  desktop = undefined;
  api = undefined;
});

const here = new URL(".", import.meta.url).pathname;

const pageScript = `
(async () => {
${PAGE_HELPERS}
  try {
    await signIn();
    report("signed-in", true);
    const dialog = await waitFor(() => document.querySelector('[role="dialog"]'), "the settings dialog");
    report("dialog", dialog.querySelector("h2")?.textContent ?? "");
    const ingest = await waitFor(
      () => [...dialog.querySelectorAll(".settings-row")].find((row) => row.textContent.includes("Always-on ingest")),
      "the always-on ingest row",
    );
    report("ingest", ingest.querySelector(".settings-row-line")?.textContent ?? "");
    report("nudge", dialog.querySelectorAll(".desktop-nudge").length);
  } catch (error) {
    report("failure", String(error));
  }
})();`;

test("Ctrl+, opens Settings with the always-on ingest row", async () => {
  api = await startLocalApi();
  desktop = await startDesktop({
    script: pageScript,
    env: {
      LUMENARY_URL_OPENER: join(here, "login-with-curl.sh"),
      LUMENARY_TEST_EMAIL: "desk-settings@example.com",
    },
  });
  expect(await desktop.waitForLine(/E2E (signed-in|failure) /, 60_000)).toContain("signed-in");
  const window = await desktop.mainWindow();
  // No window manager: click into the web view to give it the keyboard.
  await desktop.x("xdotool", "mousemove", "--window", window, "600", "300", "click", "1");
  await desktop.x("xdotool", "key", "ctrl+comma");
  expect(reportedLine(await desktop.waitForLine(/E2E (dialog|failure) /, 30_000))).toBe(
    'E2E dialog "Settings"',
  );
  await desktop.screenshot(test.info().outputPath("desktop-settings.png"));
  // The ingest row follows a complete load, which needs the model-key operations.
  if (!(await hasProviderOperations(api.origin))) return;
  const ingest = reportedLine(await desktop.waitForLine(/E2E (ingest|failure) /, 30_000));
  expect([
    'E2E ingest "On — new sessions on this computer sync automatically, even when the app is closed."',
    'E2E ingest "Installed but not running — it starts at your next login, or turn it on now."',
    'E2E ingest "Off — turn on to sync this computer’s sessions automatically in the background."',
  ]).toContain(ingest);
  expect(reportedLine(await desktop.waitForLine(/E2E nudge /))).toBe("E2E nudge 0");
});
