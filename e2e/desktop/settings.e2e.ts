// Settings in the desktop window: after a desktop sign-in, Ctrl+, opens the
// dialog through the menu's "app-menu:open-settings"; inside the shell the
// desktop panel is gone and the "Always-on ingest" row shows the agent's
// status read through the shell.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { PAGE_HELPERS, reportedLine } from "./desktop";
import { expect, test } from "./fixture";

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

test("Ctrl+, opens Settings with the always-on ingest row", async ({ lumenary }) => {
  await lumenary.api();
  const desktop = await lumenary.desktop({
    script: pageScript,
    env: {
      LUMENARY_URL_OPENER: join(here, "login-with-curl.sh"),
      LUMENARY_TEST_EMAIL: "desk-settings@example.com",
    },
  });
  expect(await desktop.waitForLine(/E2E (signed-in|failure) /, 60_000)).toContain("signed-in");
  // The sign-in provisions the ingest agent in the background; the row is read
  // when the dialog opens, so open it once the agent runs.
  const status = join(desktop.home, ".local/state/lumenary-watch/status.json");
  await expect
    .poll(() => (existsSync(status) ? readFileSync(status, "utf8") : ""), { timeout: 60_000 })
    .toContain('"pid"');
  const window = await desktop.mainWindow();
  // No window manager: click into the web view to give it the keyboard.
  await desktop.x("xdotool", "mousemove", "--window", window, "600", "300", "click", "1");
  await desktop.x("xdotool", "key", "ctrl+comma");
  expect(reportedLine(await desktop.waitForLine(/E2E (dialog|failure) /, 30_000))).toBe(
    'E2E dialog "Settings"',
  );
  await desktop.screenshot(test.info().outputPath("desktop-settings.png"));
  expect(reportedLine(await desktop.waitForLine(/E2E (ingest|failure) /, 30_000))).toBe(
    'E2E ingest "On — new sessions on this Mac sync automatically, even when the app is closed."',
  );
  expect(reportedLine(await desktop.waitForLine(/E2E nudge /))).toBe("E2E nudge 0");
});
