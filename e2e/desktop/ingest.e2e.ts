// The ingest agent end to end: a desktop sign-in provisions `lumenary-watch`
// (in the test's HOME, pointed at the test's API, never the user's systemd or
// autostart), a Claude Code session dropped into that HOME is synced by the
// agent, the first-run flow's sources show it, and Settings lists this machine
// as seen just now.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { hostname } from "node:os";
import { join } from "node:path";
import { PAGE_HELPERS, reportedLine } from "./desktop";
import { expect, test } from "./fixture";

const here = new URL(".", import.meta.url).pathname;

const pageScript = `
(async () => {
${PAGE_HELPERS}
  try {
    await clickButton("Sign in");
    await clickButton("Let's find yours");
    await clickButton("Skip");
    await clickButton("I code with AI agents");
    (await waitFor(() => document.querySelector(".onb-source .onb-source-btn"), "the local card")).click();
    await clickButton("See my standing rules");
    await waitFor(() => document.querySelector(".onb-figures"), "the importing step");
    report("importing", true);
    const chips = await waitFor(
      () => [...document.querySelectorAll(".onb-chip")].map((c) => c.textContent).join("|"),
      "a source chip",
      1200,
    );
    report("chips", chips);
    const finish = await waitFor(() => {
      const found = document.querySelector(".onb-primary");
      return found && !found.disabled && found;
    }, "the finish button", 1200);
    report("finish", finish.textContent);
    finish.click();
    await waitFor(() => document.querySelector('textarea[placeholder="Reply..."]'), "the composer");
    report("finished", true);
    // The profile opened by the first-run flow is a panel too: take the one named Settings.
    const dialog = await waitFor(
      () =>
        [...document.querySelectorAll('[role="dialog"]')].find(
          (d) => d.querySelector("h2")?.textContent === "Settings",
        ),
      "the settings dialog",
    );
    const rows = await waitFor(() => {
      const found = [...dialog.querySelectorAll(".settings-row")].filter((row) =>
        // ASCII only in the page script: the environment carries it.
        row.querySelector(".settings-row-line")?.textContent.includes("last seen"),
      );
      return found.length > 0 && found;
    }, "the device rows");
    report(
      "devices",
      rows.map((row) => ({
        title: row.querySelector(".settings-row-title").textContent,
        line: row.querySelector(".settings-row-line").textContent,
      })),
    );
  } catch (error) {
    report("failure", String(error));
  }
})();`;

// A Claude Code session as the tool writes it: JSON Lines under
// ~/.claude/projects/<project>/<session id>.jsonl, tool records left out by the agent.
function claudeSession(id: string): string {
  const line = (record: object) => `${JSON.stringify(record)}\n`;
  return [
    line({ type: "summary", summary: "Test discipline", leafUuid: "u2" }),
    line({
      type: "user",
      sessionId: id,
      uuid: "u1",
      timestamp: "2026-12-01T10:00:00.000Z",
      cwd: "/home/me/app",
      message: { role: "user", content: "Always run the tests before saying done." },
    }),
    line({
      type: "assistant",
      sessionId: id,
      uuid: "u2",
      timestamp: "2026-12-01T10:00:05.000Z",
      message: {
        role: "assistant",
        content: [
          { type: "text", text: "Understood — I will run the tests first." },
          { type: "tool_use", id: "t1", name: "Bash", input: { command: "make test" } },
        ],
      },
    }),
  ].join("");
}

test("a desktop sign-in syncs a local Claude Code session and lists this machine", async ({
  lumenary,
}) => {
  const api = await lumenary.api();
  const desktop = await lumenary.desktop({
    script: pageScript,
    env: {
      LUMENARY_URL_OPENER: join(here, "login-with-curl.sh"),
      LUMENARY_TEST_EMAIL: "ingest@example.com",
    },
  });
  expect(reportedLine(await desktop.waitForLine(/E2E (importing|failure) /, 60_000))).toBe(
    "E2E importing true",
  );
  // The sign-in provisions the agent in the background: inside the test's HOME,
  // pointed at the test's API, started through the HOME's autostart entry.
  const home = desktop.home;
  const read = (path: string) => (existsSync(path) ? readFileSync(path, "utf8") : "");
  const stateDir = join(home, ".local/state/lumenary-watch");
  await expect
    .poll(() => read(join(stateDir, "status.json")), { timeout: 30_000 })
    .toContain('"pid"');
  expect(read(join(home, ".config/lumenary-watch/agent.env"))).toBe(
    `LUMENARY_MEMORY_URL=${api.origin}\n`,
  );
  expect(read(join(home, ".lumenary/.env"))).toMatch(/^LUMENARY_TOKEN=\S+\n$/);
  expect(existsSync(join(home, ".config/autostart/lumenary-watch.desktop"))).toBe(true);

  const project = join(desktop.home, ".claude/projects/-home-me-app");
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, "5b3c1f0e-cc01.jsonl"), claudeSession("5b3c1f0e-cc01"));

  expect(reportedLine(await desktop.waitForLine(/E2E (chips|failure) /, 60_000))).toBe(
    'E2E chips "Claude Code · 1"',
  );
  expect(reportedLine(await desktop.waitForLine(/E2E (finished|failure) /, 60_000))).toBe(
    "E2E finished true",
  );
  const window = await desktop.mainWindow();
  // No window manager: click into the web view to give it the keyboard.
  await desktop.x("xdotool", "mousemove", "--window", window, "600", "300", "click", "1");
  await desktop.x("xdotool", "key", "ctrl+comma");
  const devicesLine = reportedLine(await desktop.waitForLine(/E2E (devices|failure) /, 70_000));
  expect(devicesLine).toMatch(/^E2E devices /);
  const devices = JSON.parse(devicesLine.replace(/^E2E devices /, ""));
  // One row for this computer (the agent and the local API share it), seen just now.
  expect(devices).toHaveLength(1);
  expect(devices[0].title).toBe(`${hostname()}this machineprimary`);
  expect(devices[0].line).toMatch(/^.+ · last seen just now$/);
  await desktop.screenshot(test.info().outputPath("desktop-ingest-settings.png"));
});
