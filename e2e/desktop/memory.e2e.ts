// First-run onboarding in the real window: a new account is offered the flow,
// the "I code with AI agents" path puts the ingest daemon's status card first
// (read through the shell's sidecar), and a Claude export chosen on its card
// is unpacked, uploaded through the shell's HTTP client and digested until
// the memory is ready.
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { PAGE_HELPERS, reportedLine } from "./desktop";
import { expect, test } from "./fixture";

const here = new URL(".", import.meta.url).pathname;
const claudeExport = readFileSync(
  resolve(here, "../../server/tests/fixtures/claude_conversations.json"),
  "utf8",
);

const pageScript = `
(async () => {
${PAGE_HELPERS}
  try {
    await clickButton("Sign in");
    await clickButton("Let's find yours");
    await clickButton("Skip");
    // The sign-in provisions the ingest agent in the background: go on once it runs.
    const agentStatus = () => window.__LUMENARY__.invoke("watch_daemon_status", {});
    for (let i = 0; !/watch agent:\\s*running/.test(await agentStatus()); i++) {
      if (i === 600) throw new Error("the ingest agent never ran");
      await new Promise((r) => setTimeout(r, 100));
    }
    await clickButton("I code with AI agents");
    await waitFor(() => document.querySelector(".onb-source-title"), "the source cards");
    // Shell commands are answered in order: once this one is, the card's own
    // status read has been too; two frames later it is drawn.
    await agentStatus();
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    report("cards", [...document.querySelectorAll(".onb-source-title")].map((t) => t.textContent));
    report("daemon-button", document.querySelector(".onb-source .onb-source-btn").textContent);

    const input = document.querySelector('input[aria-label="Upload your Claude export"]');
    const files = new DataTransfer();
    files.items.add(new File([${JSON.stringify(claudeExport)}], "conversations.json"));
    input.files = files.files;
    input.dispatchEvent(new Event("change", { bubbles: true }));
    await clickButton("See my standing rules");
    await waitFor(() => document.body.textContent.includes("Your memory is ready"), "a ready memory");
    report("figures", document.querySelector(".onb-figures").textContent);
  } catch (error) {
    report("failure", String(error));
  }
})();`;

test("a new account is onboarded in the window: daemon card first, a Claude export digested", async ({
  lumenary,
}) => {
  await lumenary.api();
  const desktop = await lumenary.desktop({
    script: pageScript,
    env: {
      LUMENARY_URL_OPENER: join(here, "login-with-curl.sh"),
      LUMENARY_TEST_EMAIL: "onboard@example.com",
    },
  });
  // The agent runs (started from the test HOME's autostart entry), so the
  // card leads with syncing.
  expect(reportedLine(await desktop.waitForLine(/E2E (cards|failure) /, 90_000))).toBe(
    `E2E cards ${JSON.stringify([
      "Local coding sessions — syncing",
      "Import your Claude history",
      "Import your ChatGPT history",
    ])}`,
  );
  expect(reportedLine(await desktop.waitForLine(/E2E daemon-button /))).toBe(
    'E2E daemon-button "Watch it sync →"',
  );
  expect(await desktop.waitForLine(/E2E (figures|failure) /, 60_000)).toContain(
    '"sessions found2distilled2concepts1"',
  );
  await desktop.screenshot(test.info().outputPath("desktop-onboarding-ready.png"));
});
