// Builds a reply starts, against the real local API: the build card follows
// the build live to its end, a toast tells of the outcome, and the
// conversation gets the report turn without a reload — once, also when the
// page was closed during the build and opened again.
import { expect, type Page, type Request, test } from "@playwright/test";
import { seriousAxeViolations } from "./axe";
import { type LocalApi, startLocalApi } from "./localApi";
import { signIn } from "./session";

let api: LocalApi | undefined;
test.afterEach(async () => {
  await api?.stop();
  api = undefined;
});

async function sendWithDemoModel(page: Page, message: string) {
  await page.locator(".model-selector-button").click();
  await page.getByRole("option", { name: /Lumenary Demo/ }).click();
  const composer = page.getByPlaceholder("Reply...");
  await composer.fill(message);
  await composer.press("Enter");
}

/** Counts the chat submissions and notification claims the page sends. */
function countRequests(page: Page) {
  const counts = { chats: [] as string[], claims: 0 };
  page.on("request", (request: Request) => {
    const url = new URL(request.url());
    if (request.method() === "POST" && url.pathname === "/chat") {
      counts.chats.push(String(request.postDataJSON()?.message ?? ""));
    }
    if (request.method() === "POST" && /^\/notifications\/[^/]+\/claim$/.test(url.pathname)) {
      counts.claims += 1;
    }
  });
  return counts;
}

/** The report is the last user turn, and the reply to it quotes it in full. */
async function expectReport(page: Page, report: string) {
  const users = page.locator('.message-row[data-role="user"] .user-bubble');
  await expect(users.last()).toHaveText(report, { timeout: 20_000 });
  const reply = page.locator('.message-row[data-role="assistant"]').last();
  await expect(reply.locator("blockquote")).toHaveText(report, { timeout: 20_000 });
}

const SHIPPED_REPORT =
  "The build you started just finished (DEMO-101 · Add a dark mode toggle). Summarize what happened and any follow-ups.";

test("a build started from a reply is followed live to shipped and reported back", async ({
  page,
}) => {
  api = await startLocalApi(["--build-step-ms", "700", "--token-delay-ms", "5"]);
  const counts = countRequests(page);
  await signIn(page, api.origin, "ada@example.com");
  await sendWithDemoModel(page, "Please start a build");

  const card = page.locator(".build-card");
  await expect(card.locator(".build-card-id")).toHaveText("DEMO-101");
  await expect(card.locator(".build-card-title")).toHaveText("Add a dark mode toggle");
  await expect(card.locator(".build-pill")).toHaveText("running");
  // The phase moves while the card is open.
  await expect(card.locator(".build-card-meta").first()).toHaveText("editing");
  await expect(card.locator(".build-card-meta").first()).toHaveText("testing");

  await expect(card.locator(".build-pill")).toHaveText("shipped", { timeout: 20_000 });

  const toast = page.locator(".toast-stack .toast");
  await expect(toast).toHaveCount(1);
  await expect(toast).toHaveText(
    "DEMO-101 · Add a dark mode toggleShipped example/demo-app#101; the reviewer approved it.",
  );
  await expect(toast).toHaveClass(/toast-done/);

  // The report turn lands in the open conversation and shows without a reload:
  // the report message as the user's turn, answered by the default model.
  await expectReport(page, SHIPPED_REPORT);
  expect(counts.chats).toEqual(["Please start a build", SHIPPED_REPORT]);
  expect(counts.claims).toBe(1);

  // The report reloads the open conversation and draws the card anew: open
  // and photograph it once the report's reply is over.
  await expect(page.locator("[data-delivery-state]")).toHaveCount(0, { timeout: 20_000 });
  await expect(page.getByPlaceholder("Reply...")).toBeEnabled();
  await card.locator(".build-card-header").click();
  await expect(card.locator(".build-pr-links a")).toHaveText("example/demo-app#101");
  await expect(card.locator(".build-steerer")).toHaveText(
    "Steerer: approved — Small, tested change that matches the request.",
  );
  await card.screenshot({ path: test.info().outputPath("build-card.png") });

  expect(await seriousAxeViolations(page, ".toast-stack")).toEqual([]);
  await page.screenshot({ path: test.info().outputPath("build-shipped.png") });

  await page.getByRole("button", { name: "Dismiss notification" }).click();
  await expect(page.locator(".toast-stack")).toHaveCount(0);
});

test("a failing build and a stalling build end with their own toasts and reports", async ({
  page,
}) => {
  api = await startLocalApi(["--build-step-ms", "150", "--token-delay-ms", "5"]);
  const counts = countRequests(page);
  await signIn(page, api.origin, "grace@example.com");
  await sendWithDemoModel(page, "start a failing build");

  const card = page.locator(".build-card");
  await expect(card.locator(".build-pill")).toHaveText("failed", { timeout: 20_000 });
  const failed = page.locator(".toast-stack .toast");
  await expect(failed).toHaveText(
    "DEMO-101 · Migrate the settings storeFailed while testing: 2 tests still fail.",
  );
  await expect(failed).toHaveClass(/toast-error/);
  await expect(failed).toHaveCSS("border-left-color", "rgb(248, 113, 113)");
  const failureReport =
    "The build you started just failed (DEMO-101 · Migrate the settings store). Explain what went wrong and suggest next steps.";
  await expectReport(page, failureReport);

  // The report reloaded the pane; the next turn goes into the same conversation.
  await expect(page.getByPlaceholder("Reply...")).toBeEnabled({ timeout: 20_000 });
  await sendWithDemoModel(page, "start a stalling build");
  await expect(page.locator(".build-card").nth(1).locator(".build-pill")).toHaveText("stalled", {
    timeout: 20_000,
  });
  const stalled = page.locator(".toast-stack .toast").nth(1);
  await expect(stalled).toHaveText(
    "DEMO-102 · Refactor the sync engineStopped making progress during testing; the partial work is kept.",
  );
  await expect(stalled).toHaveCSS("border-left-color", "rgb(167, 139, 250)");
  await expectReport(
    page,
    "The build you started was interrupted (DEMO-102 · Refactor the sync engine). Summarize the partial progress and what to do next.",
  );
  expect(counts.claims).toBe(2);
  await page.screenshot({ path: test.info().outputPath("build-failed-stalled.png") });
});

test("closing the page during a build: the card resumes and the toast arrives once", async ({
  browser,
}) => {
  // Steps slow enough that the build still runs when the page is opened again,
  // also on a loaded machine.
  api = await startLocalApi(["--build-step-ms", "2500", "--token-delay-ms", "5"]);
  const context = await browser.newContext();
  const first = await context.newPage();
  await signIn(first, api.origin, "lin@example.com");
  await sendWithDemoModel(first, "start a build");
  await expect(first.locator(".build-card .build-pill")).toHaveText("running");
  await first.close();

  const second = await context.newPage();
  const counts = countRequests(second);
  await second.goto(`${api.origin}/`);
  await second.locator(".recent-item").first().click();
  const card = second.locator(".build-card");
  await expect(card.locator(".build-pill")).toHaveText("running");
  await expect(card.locator(".build-pill")).toHaveText("shipped", { timeout: 90_000 });
  await expectReport(second, SHIPPED_REPORT);
  // Longer than a reconnect pause: nothing is delivered twice.
  await second.waitForTimeout(3500);
  await expect(second.locator(".toast-stack .toast")).toHaveCount(1);
  expect(counts.claims).toBe(1);
  expect(counts.chats).toEqual([SHIPPED_REPORT]);
  await context.close();
});
