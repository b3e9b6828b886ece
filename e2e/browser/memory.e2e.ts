// History import and first-run onboarding in the browser against the real
// local API: a new account goes through the flow, teaches a rule, uploads a
// zipped Claude export and watches its memory become ready; later imports
// from the sidebar dialog show the exact counts, and re-importing the same
// export changes nothing. Every screen passes axe.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { expect, type Page, test } from "@playwright/test";
import { zipSync } from "fflate";
import { seriousAxeViolations } from "./axe";
import { type LocalApi, startLocalApi } from "./localApi";

const here = new URL(".", import.meta.url).pathname;
const fixtures = resolve(here, "../../server/tests/fixtures");
const chatgptJson = readFileSync(resolve(fixtures, "chatgpt_conversations.json"));
const claudeJson = readFileSync(resolve(fixtures, "claude_conversations.json"));
const shots = process.env.LUMENARY_SCREENSHOT_DIR;

// Archives shaped like the real exports: other files beside the conversations.
const claudeZip = Buffer.from(
  zipSync({
    "users.json": new TextEncoder().encode('[{"uuid":"acct-1"}]'),
    "conversations.json": new Uint8Array(claudeJson),
    "projects.json": new TextEncoder().encode("[]"),
  }),
);
const chatgptZip = Buffer.from(
  zipSync({
    "Export-2024-05/chat.html": new TextEncoder().encode("<html></html>"),
    "Export-2024-05/Conversations.JSON": [new Uint8Array(chatgptJson), { level: 6 }],
    "Export-2024-05/message_feedback.json": new TextEncoder().encode("[]"),
  }),
);

let api: LocalApi | undefined;
test.afterEach(async () => {
  await api?.stop();
  api = undefined;
});

async function expectAccessible(page: Page, name: string, within?: string) {
  expect(await seriousAxeViolations(page, within), `axe on ${name}`).toEqual([]);
  if (shots) await page.screenshot({ path: `${shots}/${name}.png` });
}

test("a new account is onboarded through a zipped Claude export, then imports from the sidebar", async ({
  page,
}) => {
  test.setTimeout(180_000);
  api = await startLocalApi();
  await page.goto(`${api.origin}/`);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.locator("#email").fill("lin@example.com");
  await page.getByRole("button", { name: "Continue" }).click();

  // welcome
  await expect(page.getByRole("heading", { level: 1 })).toHaveText(
    "Your agents, held to the rules you'vealready taught them.",
  );
  await expectAccessible(page, "onboarding-welcome");
  await page.getByRole("button", { name: "Let's find yours" }).click();

  // teach
  await expectAccessible(page, "onboarding-teach");
  await page.getByRole("textbox", { name: "A rule to enforce" }).fill("Never create barrel files.");
  await page.getByRole("button", { name: "Enforce it" }).click();
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("That’s the whole idea.");
  await expect(page.locator(".onb-saved-rule")).toHaveText("Never create barrel files.");
  await expectAccessible(page, "onboarding-taught");
  await page.getByRole("button", { name: "Find the rest from my history" }).click();

  // segment → source
  await expectAccessible(page, "onboarding-segment");
  await page.getByRole("button", { name: /Mostly ChatGPT \/ Claude/ }).click();
  await expect(page.locator(".onb-source-title")).toHaveText([
    "Import your Claude history",
    "Import your ChatGPT history",
    "Connect your local coding sessions",
  ]);
  await expectAccessible(page, "onboarding-source");
  await page.getByLabel("Upload your Claude export").setInputFiles({
    name: "data-2024-05-05.zip",
    mimeType: "application/zip",
    buffer: claudeZip,
  });

  // connect → importing
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("Connect your work tools");
  await expectAccessible(page, "onboarding-connect");
  await page.getByRole("button", { name: "See my standing rules" }).click();
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("Your memory is ready", {
    timeout: 30_000,
  });
  await expect(page.locator(".onb-figures")).toHaveText("sessions found2distilled2concepts1");
  await expect(page.locator(".onb-chip")).toHaveText(["Claude · 2"]);
  await expect(page.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "100");
  await expectAccessible(page, "onboarding-ready");
  await page.getByRole("button", { name: "See what we found →" }).click();

  // The flow is done for good: the chat layout, also after a reload.
  await expect(page.getByPlaceholder("Reply...")).toBeVisible();
  expect(await page.evaluate(() => localStorage.getItem("lumenary.onboarded"))).toBe("1");
  await page.reload();
  await expect(page.getByPlaceholder("Reply...")).toBeVisible();

  // The sidebar's import dialog: the same Claude export again changes nothing.
  await page.getByRole("button", { name: "Import history" }).click();
  const dialog = page.getByRole("dialog", { name: "Import history" });
  await expect(dialog).toBeVisible();
  await expectAccessible(page, "import-dialog", ".import-panel");
  await dialog.getByRole("radio", { name: "Claude" }).click();
  await dialog.getByLabel("Choose your Claude export").setInputFiles({
    name: "data-2024-05-05.zip",
    mimeType: "application/zip",
    buffer: claudeZip,
  });
  await expect(dialog.locator(".import-done-title")).toHaveText("Imported your Claude history.");
  await expect(dialog.locator(".import-done-counts")).toHaveText(
    "0 added · 0 updated · 2 already had",
  );
  await expectAccessible(page, "import-dialog-done", ".import-panel");

  // ChatGPT: the bare conversations file, then the archive with it in a folder.
  await dialog.getByRole("button", { name: "Import another" }).click();
  await dialog.getByRole("radio", { name: "ChatGPT" }).click();
  await dialog.getByLabel("Choose your ChatGPT export").setInputFiles({
    name: "conversations.json",
    mimeType: "application/json",
    buffer: chatgptJson,
  });
  await expect(dialog.locator(".import-done-counts")).toHaveText(
    "3 added · 0 updated · 0 already had",
  );
  await dialog.getByRole("button", { name: "Import another" }).click();
  await dialog.getByLabel("Choose your ChatGPT export").setInputFiles({
    name: "chatgpt-export.zip",
    mimeType: "application/zip",
    buffer: chatgptZip,
  });
  await expect(dialog.locator(".import-done-counts")).toHaveText(
    "0 added · 0 updated · 3 already had",
  );

  // A broken archive: the exact failure, and nothing is sent.
  await dialog.getByRole("button", { name: "Import another" }).click();
  await dialog.getByLabel("Choose your ChatGPT export").setInputFiles({
    name: "broken.zip",
    mimeType: "application/zip",
    buffer: chatgptZip.subarray(0, chatgptZip.length - 40),
  });
  await expect(dialog.getByRole("alert")).toHaveText("That doesn't look like a valid .zip export.");
  await expectAccessible(page, "import-dialog-error", ".import-panel");
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await expect(dialog).toHaveCount(0);

  const profile = await page.evaluate(async (origin) => {
    const session = JSON.parse(localStorage.getItem("lumenary.session") ?? "{}");
    const response = await fetch(`${origin}/me/profile`, {
      headers: { Authorization: `Bearer ${session.accessToken}` },
    });
    return (await response.json()).profile;
  }, api.origin);
  expect(profile.stats.conversations).toBe(5);
  expect(profile.stats.sources).toEqual([
    { source: "chatgpt", count: 3 },
    { source: "claude", count: 2 },
  ]);
});
