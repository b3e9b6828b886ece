// Standing rules end to end against `lumenary serve`: a history put into the
// account's memory is mined in the background (the profile shows it reading),
// its repeated corrections appear as suggestions, accepting one enforces it,
// and the next reply of the offline "local" model says it was held to it.
import { execFileSync } from "node:child_process";
import { join, resolve } from "node:path";
import { expect, type Page, test } from "@playwright/test";
import { seriousAxeViolations } from "./axe";
import { type LocalApi, startLocalApi } from "./localApi";
import { signIn } from "./session";

const here = new URL(".", import.meta.url).pathname;
const binDir = process.env.LUMENARY_BIN_DIR ?? resolve(here, "../../build/bin");
const shots = process.env.LUMENARY_SCREENSHOTS;

let api: LocalApi | undefined;
test.afterEach(async () => {
  await api?.stop();
  api = undefined;
});

async function expectNoSeriousViolations(page: Page, view: string) {
  const serious = await seriousAxeViolations(page, ".profile-panel");
  expect(serious, `${view}: ${JSON.stringify(serious, null, 2)}`).toEqual([]);
  if (shots) await page.screenshot({ path: join(shots, `profile-${view}.png`) });
}

test("mined rules are suggested, one is enforced, and the local model is held to it", async ({
  page,
}) => {
  api = await startLocalApi(["--token-delay-ms", "1", "--mining-delay-ms", "2500"]);
  const email = "rosa@example.com";
  await signIn(page, api.origin, email);

  const dialog = page.getByRole("dialog", { name: "Your standing rules" });
  const sidebar = page.getByRole("complementary", { name: "Sidebar" });

  // Nothing imported yet: the empty view.
  await sidebar.getByRole("button", { name: /^Standing rules/ }).click();
  await expect(dialog.locator(".profile-empty")).toHaveText(
    "Nothing to supervise — yet." +
      "Import your ChatGPT or Claude history and Lumenary will surface the rules you keep " +
      "re-teaching your agents — then enforce them on every future run, on any model.",
  );
  await expectNoSeriousViolations(page, "empty");
  await dialog.getByRole("button", { name: "Close" }).click();

  // The history arrives (44 sessions from Claude Code, ChatGPT and Codex).
  execFileSync(join(binDir, "lumenary-seed-memory"), [api.dataDir, email]);

  await sidebar.getByRole("button", { name: /^Standing rules/ }).click();
  const processing = dialog.locator(".profile-processing");
  await expect(processing.locator(".profile-view-title")).toHaveText(
    "Reading your history for the rules you keep repeating…",
  );
  await expect(processing.locator(".profile-hint")).toHaveText(
    "We've taken in 44 sessions from Claude Code, ChatGPT & Codex. The rules you've " +
      "corrected most will appear here — this usually takes a minute.",
  );
  await expectNoSeriousViolations(page, "processing");

  // The re-poll brings the suggestions.
  await expect(dialog.locator(".profile-lede")).toHaveText(
    "From 44 sessions across Claude Code, ChatGPT & Codex, here are the rules you keep giving " +
      "your agents. Accept the ones you want enforced on every run — on any model.",
    { timeout: 15_000 },
  );
  const cards = dialog.getByRole("list", { name: "Suggested rules" }).locator(".rule-card");
  await expect(cards.locator(".rule-text")).toHaveText([
    "Use pnpm, not npm.",
    "Always run the tests before saying it's done.",
    "Don't add comments to every line.",
    "Never push directly to main.",
    "Always use metric units.",
    "No any in TypeScript.",
    "Stop apologizing.",
    "Keep answers short.",
  ]);
  const pnpm = cards.filter({ hasText: "Use pnpm, not npm." });
  await expect(pnpm.locator(".rule-count")).toHaveText("5× sessions");
  await expect(pnpm.locator(".rule-count")).toHaveAttribute(
    "title",
    "Seen across 5 of your sessions",
  );
  await expect(pnpm.locator(".rule-reason")).toHaveText("Because you corrected this in 5 sessions");
  await expect(pnpm.locator(".rule-quote")).toHaveText("“No, use pnpm, not npm.”");
  await expect(dialog.locator(".enforced-card h3")).toHaveText("Enforced on every run");
  await expectNoSeriousViolations(page, "ready");

  await pnpm.getByRole("button", { name: "Enforce this" }).click();
  await expect(cards).toHaveCount(7);
  await expect(dialog.locator(".enforced-card h3")).toHaveText("Enforced on every run · 1");
  await expect(dialog.locator(".enforced-text")).toHaveText(["Use pnpm, not npm."]);
  await dialog.locator(".enforced-card").scrollIntoViewIfNeeded();
  await expectNoSeriousViolations(page, "enforced");
  await dialog.getByRole("button", { name: "Let's build" }).click();
  await expect(dialog).toHaveCount(0);
  // The badge counts what still waits for a decision.
  await expect(sidebar.getByLabel("7 suggested rules")).toHaveText("7");

  const composer = page.getByPlaceholder("Reply...");
  await composer.fill("Set up the workspace");
  await composer.press("Enter");
  // The whole reply, block by block: the offline note, then the rules it was held to.
  const reply = page.locator(".message-assistant .markdown").last();
  await expect(reply.locator("p, li")).toHaveText(
    [
      "Offline reply from Lumenary's built-in local model.",
      "You wrote:",
      "Set up the workspace",
      "This model runs entirely on your machine, so it cannot reason about your request the way " +
        "a hosted model would. Here is what it can tell you:",
      "Your message has 4 words and 20 characters.",
      "This conversation now has 1 turn.",
      "For a real answer, pick a hosted model or add your own provider key in Settings.",
      "Held to 1 standing rule.",
      "Use pnpm, not npm.",
    ],
    { timeout: 30_000 },
  );
  if (shots) await page.screenshot({ path: join(shots, "held-to-rule.png") });
});
