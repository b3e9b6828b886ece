// First-run onboarding in the real window: a new account is offered the flow,
// the "I code with AI agents" path puts the ingest daemon's status card first
// (read through the shell's sidecar), and a Claude export chosen on its card
// is unpacked, uploaded through the shell's HTTP client and digested until
// the memory is ready.
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { expect, test } from "@playwright/test";
import { type LocalApi, startLocalApi } from "../browser/localApi";
import { type Desktop, PAGE_HELPERS, startDesktop } from "./desktop";

let desktop: Desktop | undefined;
let api: LocalApi | undefined;
test.afterEach(async () => {
  await desktop?.stop();
  await api?.stop();
  desktop = undefined;
  api = undefined;
});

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
    await clickButton("I code with AI agents");
    await waitFor(() => document.querySelector(".onb-source-title"), "the source cards");
    // The status is read once; give the sidecar a moment to answer.
    await new Promise((r) => setTimeout(r, 1500));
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

test("a new account is onboarded in the window: daemon card first, a Claude export digested", async () => {
  api = await startLocalApi();
  desktop = await startDesktop({
    script: pageScript,
    env: {
      LUMENARY_URL_OPENER: join(here, "login-with-curl.sh"),
      LUMENARY_TEST_EMAIL: "onboard@example.com",
    },
  });
  // Whether the sidecar reports the agent as installed depends on the machine
  // (a systemd user session or not): either variant, consistent with itself.
  const cards = JSON.parse(
    (await desktop.waitForLine(/E2E (cards|failure) /, 60_000)).replace(/^.*E2E cards /, ""),
  );
  const daemonButton = JSON.parse(
    (await desktop.waitForLine(/E2E daemon-button /)).replace(/^.*E2E daemon-button /, ""),
  );
  expect(cards.slice(1)).toEqual(["Import your Claude history", "Import your ChatGPT history"]);
  expect([cards[0], daemonButton]).toEqual(
    cards[0] === "Local coding sessions — syncing"
      ? ["Local coding sessions — syncing", "Watch it sync →"]
      : ["Local coding sessions", "Continue →"],
  );
  expect(await desktop.waitForLine(/E2E (figures|failure) /, 60_000)).toContain(
    '"sessions found2distilled2concepts1"',
  );
  await desktop.screenshot(test.info().outputPath("desktop-onboarding-ready.png"));
});
