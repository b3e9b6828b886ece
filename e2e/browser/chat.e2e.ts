// The browser version against the real local API: sign in through the local
// login page, keep the session over a reload, chat with the offline model
// (the reply kept in the saved history), and delete the conversation from
// Recents. A reload mid-reply is resume.e2e.ts's.
import { expect, test } from "@playwright/test";
import { type LocalApi, startLocalApi } from "./localApi";
import { signIn } from "./session";

let api: LocalApi | undefined;
test.afterEach(async () => {
  await api?.stop();
  api = undefined;
});

test("signs in through the local login page and keeps the session over a reload", async ({
  page,
}) => {
  api = await startLocalApi();
  await signIn(page, api.origin, "ada@example.com");
  expect(new URL(page.url()).pathname).toBe("/");
  await page.reload();
  await expect(page.getByPlaceholder("Reply...")).toBeVisible();
  await expect(page.getByRole("button", { name: "Sign in", exact: true })).toHaveCount(0);
});

test("a reply streams, is kept in the saved history with one submission, and is deleted", async ({
  page,
}) => {
  api = await startLocalApi(["--token-delay-ms", "120"]);
  const submissions: string[] = [];
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (request.method() === "POST" && url.pathname === "/chat") submissions.push(url.href);
  });
  await signIn(page, api.origin, "grace@example.com");

  const composer = page.getByPlaceholder("Reply...");
  await composer.fill("Explain idempotency keys briefly");
  await composer.press("Enter");

  await expect(page.getByText("Offline reply")).toBeVisible();
  const recents = page.getByRole("complementary", { name: "Sidebar" });
  await expect(recents.locator(".recent-item")).toContainText("Explain idempotency");
  await expect(recents.getByRole("img", { name: /./ })).toHaveCount(1);
  await expect(page.locator("[data-delivery-state]")).toHaveCount(0, { timeout: 60_000 });

  // The finished reply is in the saved history too.
  await page.reload();
  await recents.locator(".recent-item").first().click();
  await expect(page.getByText("Offline reply")).toBeVisible();
  expect(submissions).toHaveLength(1);

  await recents.getByRole("button", { name: /^Actions for Explain idempotency keys/ }).click();
  await page.getByRole("menuitem", { name: /Delete/ }).click();
  const dialog = page.getByRole("alertdialog");
  await expect(dialog).toContainText(/Delete “Explain idempotency keys[^”]*”\?/);
  await dialog.getByRole("button", { name: "Delete" }).click();
  await expect(recents.locator(".recent-item")).toHaveCount(0);
  await page.reload();
  await expect(page.getByPlaceholder("Reply...")).toBeVisible();
  await expect(recents.locator(".recent-item")).toHaveCount(0);
});

test("Recents: a row's deletion keeps the other rows; the pane's header deletes the open one", async ({
  page,
}) => {
  api = await startLocalApi();
  await signIn(page, api.origin, "lin@example.com");
  const composer = page.getByPlaceholder("Reply...");
  const recents = page.getByRole("complementary", { name: "Sidebar" });
  const titles = recents.locator(".recent-title");
  for (const text of ["First topic", "Second topic", "Third topic"]) {
    await recents.locator(".sidebar-nav").getByRole("button", { name: "New chat" }).click();
    await composer.fill(text);
    await composer.press("Enter");
    await expect(recents.getByRole("button", { name: text, exact: true })).toBeVisible();
    await expect(page.locator("[data-delivery-state]")).toHaveCount(0, { timeout: 30_000 });
  }
  await expect(titles).toHaveText(["Third topic", "Second topic", "First topic"]);
  await expect(recents.getByRole("button", { name: "Third topic", exact: true })).toHaveAttribute(
    "aria-current",
    "true",
  );

  await recents.getByRole("button", { name: "Actions for Second topic" }).click();
  await expect(page.getByRole("menuitem", { name: /Delete/ })).toBeVisible();
  await page.screenshot({ path: test.info().outputPath("recents-menu.png") });
  await page.getByRole("menuitem", { name: /Delete/ }).click();
  const dialog = page.getByRole("alertdialog");
  await expect(dialog.getByRole("heading")).toHaveText("Delete “Second topic”?");
  await dialog.getByRole("button", { name: "Delete" }).click();
  await expect(titles).toHaveText(["Third topic", "First topic"]);
  // The focus goes to the next row, and the open conversation stays open.
  await expect(recents.getByRole("button", { name: "First topic", exact: true })).toBeFocused();
  await expect(page.getByText("Third topic", { exact: true }).last()).toBeVisible();

  await page.getByRole("button", { name: "Conversation actions" }).click();
  await page.getByRole("menuitem", { name: /Delete conversation/ }).click();
  await expect(dialog.getByRole("heading")).toHaveText("Delete this conversation?");
  await dialog.getByRole("button", { name: "Delete" }).click();
  await expect(titles).toHaveText(["First topic"]);
  await expect(recents.locator("[aria-current]")).toHaveCount(0);
  await expect(page.getByText("Offline reply")).toHaveCount(0);

  await page.reload();
  await expect(composer).toBeVisible();
  await expect(titles).toHaveText(["First topic"]);
});
