// A reply interrupted while it streams reads exactly like the uninterrupted
// one: after a reload, after switching to another conversation and back, and
// after closing the page and opening the app again. The resumed reply's whole
// text is compared with the same conversation opened afterwards in a fresh
// page, which shows only what the local API stores for that run; the run is
// submitted once, and each interruption is checked to have really cut the
// reply mid-stream.
import { type BrowserContext, expect, type Locator, type Page, test } from "@playwright/test";
import { type LocalApi, startLocalApi } from "./localApi";
import { signIn } from "./session";

let api: LocalApi | undefined;
test.afterEach(async () => {
  await api?.stop();
  api = undefined;
});

const QUESTION = "Explain idempotency keys briefly";
const LAST_LINE = "add your own provider key in Settings.";

function lastReply(page: Page): Locator {
  return page.locator('.message-row[data-role="assistant"]').last();
}

function recents(page: Page): Locator {
  return page.getByRole("complementary", { name: "Sidebar" }).locator(".recent-item");
}

/** Counts the POST /chat submissions a page makes. */
function countSubmissions(page: Page, into: string[]) {
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (request.method() === "POST" && url.pathname === "/chat") into.push(url.href);
  });
}

/** Starts the turn and waits until part of the reply, but not all of it, is on screen. */
async function startReply(page: Page): Promise<string> {
  const composer = page.getByPlaceholder("Reply...");
  await composer.fill(QUESTION);
  await composer.press("Enter");
  await expect(lastReply(page)).toContainText("Offline reply");
  const partial = await lastReply(page).innerText();
  expect(partial).not.toContain(LAST_LINE);
  return partial;
}

/** Waits for the reply to finish, then gives its whole visible text. */
async function finishedReply(page: Page): Promise<string> {
  await expect(lastReply(page)).toContainText(LAST_LINE, { timeout: 60_000 });
  await expect(lastReply(page)).toContainText(/Generated \d+ tokens/);
  await expect(page.locator("[data-delivery-state]")).toHaveCount(0);
  await expect(page.locator(".message-row")).toHaveCount(2);
  await expect(page.locator(".markdown-pending")).toHaveCount(0);
  return lastReply(page).innerText();
}

/** The stored reply, shown from the history alone in a page that never saw it stream. */
async function storedReply(context: BrowserContext, origin: string): Promise<string> {
  const fresh = await context.newPage();
  await fresh.goto(`${origin}/`);
  await recents(fresh).first().click();
  await expect(lastReply(fresh)).toContainText(LAST_LINE);
  await expect(fresh.locator(".message-row")).toHaveCount(2);
  // Replies show as written until the Markdown renderer has loaded.
  await expect(fresh.locator(".markdown-pending")).toHaveCount(0);
  const text = await lastReply(fresh).innerText();
  await fresh.close();
  return text;
}

function expectOneCopy(text: string) {
  for (const piece of ["Offline reply", "You wrote:", LAST_LINE]) {
    expect(text.split(piece).length - 1, piece).toBe(1);
  }
}

test("a reply reloaded mid-stream reads exactly like the stored reply, with one submission", async ({
  page,
  context,
}) => {
  api = await startLocalApi(["--token-delay-ms", "60"]);
  const submissions: string[] = [];
  countSubmissions(page, submissions);
  await signIn(page, api.origin, "reload@example.com");
  await startReply(page);

  await page.reload();
  const resumed = await finishedReply(page);
  await page.screenshot({ path: test.info().outputPath("resumed-after-reload.png") });

  expectOneCopy(resumed);
  expect(resumed).toBe(await storedReply(context, api.origin));
  expect(submissions).toHaveLength(1);
});

test("a reply left for another conversation and opened again reads exactly like the stored reply", async ({
  page,
  context,
}) => {
  api = await startLocalApi(["--token-delay-ms", "60"]);
  const submissions: string[] = [];
  countSubmissions(page, submissions);
  await signIn(page, api.origin, "switch@example.com");
  await startReply(page);
  await expect(recents(page)).toHaveCount(1);

  // Away to a new conversation while the reply goes on on the service, then back.
  await page.getByRole("button", { name: "New chat" }).click();
  await expect(page.getByText("Start a conversation")).toBeVisible();
  await recents(page).first().click();
  const resumed = await finishedReply(page);

  expectOneCopy(resumed);
  expect(resumed).toBe(await storedReply(context, api.origin));
  expect(submissions).toHaveLength(1);
});

test("a reply whose page was closed mid-stream reads exactly like the stored reply when the app is opened again", async ({
  page,
  context,
}) => {
  api = await startLocalApi(["--token-delay-ms", "60"]);
  const submissions: string[] = [];
  countSubmissions(page, submissions);
  await signIn(page, api.origin, "close@example.com");
  await startReply(page);
  await page.close();

  const reopened = await context.newPage();
  countSubmissions(reopened, submissions);
  await reopened.goto(`${api.origin}/`);
  // The start sequence reopens the conversation of the live run by itself.
  const resumed = await finishedReply(reopened);

  expectOneCopy(resumed);
  expect(resumed).toBe(await storedReply(context, api.origin));
  expect(submissions).toHaveLength(1);
});
