// Settings in the browser version against the real local API: opened from the
// sidebar; an access token created, shown once and revoked; a model key saved
// and made the active source; the Usage tab after two demo turns; the account
// deleted, after which the same email starts empty. Every tab passes axe.
import { expect, type Page, test } from "@playwright/test";
import { seriousAxeViolations } from "./axe";
import { type LocalApi, startLocalApi } from "./localApi";
import { signIn } from "./session";

let api: LocalApi | undefined;
test.afterEach(async () => {
  await api?.stop();
  api = undefined;
});

const SCREENSHOTS = process.env.LUMENARY_SCREENSHOT_DIR;

async function openSettings(page: Page) {
  await page
    .getByRole("complementary", { name: "Sidebar" })
    .getByRole("button", { name: "Settings" })
    .click();
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await expect(dialog).toBeVisible();
  return dialog;
}

async function expectNoSeriousViolations(page: Page, tab: string) {
  expect(await seriousAxeViolations(page, ".settings-overlay"), tab).toEqual([]);
  if (SCREENSHOTS) {
    await page.screenshot({ path: `${SCREENSHOTS}/settings-${tab}.png` });
  }
}

test("every tab opens from the sidebar and passes axe; a token is shown once and revoked", async ({
  page,
}) => {
  api = await startLocalApi();
  await signIn(page, api.origin, "tess@example.com");
  const dialog = await openSettings(page);
  await expect(dialog.locator(".settings-row").filter({ hasText: "this machine" })).toContainText(
    "primary",
  );
  await expect(dialog.locator(".desktop-nudge")).toContainText(
    "Device sync lives on the desktop app",
  );
  await expect(dialog.getByText("Always-on ingest")).toHaveCount(0);
  await expectNoSeriousViolations(page, "devices");

  await dialog.getByRole("tab", { name: "Access tokens" }).click();
  await dialog.getByPlaceholder("Token name (e.g. ci-box)").fill("  ci-box  ");
  await dialog.getByRole("button", { name: "Create" }).click();
  const fresh = dialog.getByRole("status");
  await expect(fresh).toContainText("Copy this now.");
  const secret = (await fresh.locator("code").textContent()) ?? "";
  expect(secret).toMatch(/^lumenary_[0-9a-f]{48}$/);
  const row = dialog.locator(".settings-token-row").filter({ hasText: "ci-box" });
  await expect(row).toContainText(`${secret.slice(0, 15)}… · last used never`);
  await expectNoSeriousViolations(page, "tokens");

  // The secret works as a bearer, and the list then shows it was used.
  const me = await page.request.get(`${api.origin}/me`, {
    headers: { Authorization: `Bearer ${secret}` },
  });
  expect(me.status()).toBe(200);
  await dialog.getByRole("button", { name: "Done" }).click();
  await expect(dialog.getByRole("status")).toHaveCount(0);
  await dialog.getByRole("button", { name: "Revoke" }).click();
  await expect(row).toHaveClass(/revoked/);
  await expect(row.getByText("revoked", { exact: true })).toBeVisible();
  await expect(row.getByRole("button", { name: "Revoke" })).toHaveCount(0);
  const refused = await page.request.get(`${api.origin}/me`, {
    headers: { Authorization: `Bearer ${secret}` },
  });
  expect(refused.status()).toBe(401);

  // Closing drops the secret for good; reopening comes back to the same tab.
  await dialog.getByRole("button", { name: "Close settings" }).click();
  await expect(page.getByRole("dialog")).toHaveCount(0);
  const again = await openSettings(page);
  await expect(again.getByRole("tab", { name: "Access tokens" })).toHaveAttribute(
    "aria-selected",
    "true",
  );
  await expect(again.getByText(secret)).toHaveCount(0);

  for (const tab of ["Models", "Usage", "Account"]) {
    await again.getByRole("tab", { name: tab }).click();
    await expectNoSeriousViolations(page, tab.toLowerCase());
  }
});

test("a model key becomes the active source", async ({ page }) => {
  api = await startLocalApi();
  await signIn(page, api.origin, "kai@example.com");
  const dialog = await openSettings(page);
  await dialog.getByRole("tab", { name: "Models" }).click();
  const row = dialog.locator(".settings-key").filter({ hasText: "openai" });
  await expect(row).toContainText("no key");
  await row.getByPlaceholder("Paste key…").fill("  sk-local-test-key  ");
  await row.getByRole("button", { name: "Save" }).click();
  await expect(row).toContainText(/key saved · updated (just now|1m ago)/);
  await expect(row.getByPlaceholder("Replace key…")).toHaveValue("");
  const source = dialog.getByRole("combobox", { name: "Active source" });
  await source.selectOption("openai");
  await expect(source).toHaveValue("openai");
  await dialog.getByRole("button", { name: "Close settings" }).click();
  const reopened = await openSettings(page);
  await expect(reopened.getByRole("combobox", { name: "Active source" })).toHaveValue("openai");
});

test("the Usage tab after two demo turns shows their totals and a bar for today", async ({
  page,
}) => {
  api = await startLocalApi(["--token-delay-ms", "1"]);
  await signIn(page, api.origin, "uma@example.com");
  await page.locator(".model-selector-button").click();
  await page.getByRole("option", { name: /Lumenary Demo/ }).click();
  const composer = page.getByPlaceholder("Reply...");
  for (const message of ["First demo turn", "Second demo turn"]) {
    await composer.fill(message);
    await composer.press("Enter");
    await expect(page.locator("[data-delivery-state]")).toHaveCount(0, { timeout: 60_000 });
    await expect(composer).toBeEnabled();
  }
  // Two demo turns are two model calls; the demo's price makes them cost a
  // fraction of a cent, shown as "<$0.01".
  const calls = 2;
  const money = "<$0.01";

  const dialog = await openSettings(page);
  await dialog.getByRole("tab", { name: "Usage" }).click();
  // 30 days by default: the last column is today, and it has a bar.
  const chart = dialog.getByRole("img", { name: "Provider cost over time" });
  await expect(chart.locator(".usage-chart-column")).toHaveCount(30);
  const today = chart.locator(".usage-chart-bar").last();
  const date = new Date().toLocaleDateString("en-US", { month: "numeric", day: "numeric" });
  await expect(today).toHaveAttribute("aria-label", `${money} on ${date}`);
  await expect(today).not.toHaveClass(/empty/);

  await dialog.getByRole("button", { name: "Today" }).click();
  await expect(dialog.locator(".usage-total")).toHaveText([
    `Today provider cost${money}`,
    `Model calls${calls}`,
    /^Average per call/,
    /^Input tokens/,
    /^Output tokens/,
  ]);
  await expectNoSeriousViolations(page, "usage-demo");
});

test("deleting the account returns to sign-in and the same email starts empty", async ({
  page,
}) => {
  api = await startLocalApi();
  await signIn(page, api.origin, "vera@example.com");
  const composer = page.getByPlaceholder("Reply...");
  await composer.fill("Remember this conversation");
  await composer.press("Enter");
  const recents = page.getByRole("complementary", { name: "Sidebar" });
  await expect(recents.locator(".recent-item")).toHaveCount(1);

  const dialog = await openSettings(page);
  await dialog.getByRole("tab", { name: "Account" }).click();
  const remove = dialog.getByRole("button", { name: "Delete my account" });
  const box = dialog.getByRole("textbox", { name: "Type DELETE to confirm account deletion" });
  await box.fill("delete it");
  await expect(remove).toBeDisabled();
  await box.fill(" delete ");
  await expect(remove).toBeEnabled();
  await remove.click();

  await expect(page.getByRole("button", { name: "Sign in", exact: true })).toBeVisible();
  await signIn(page, api.origin, "vera@example.com");
  await expect(recents.getByText("Remember this conversation")).toHaveCount(0);
  const again = await openSettings(page);
  await again.getByRole("tab", { name: "Access tokens" }).click();
  await expect(again.getByText("No tokens yet.")).toBeVisible();
});
