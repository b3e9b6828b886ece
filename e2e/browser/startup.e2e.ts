// Start-up of a signed-in browser window whose API does not answer: the
// health probe comes first, so the user is told the API is not running and
// how to start it, and "Retry connection" opens the chat once it answers.
// Connections to the API are refused at the network layer (the page itself
// was already served), which is what a stopped `lumenary serve` looks like.
import { expect, test } from "@playwright/test";
import { seriousAxeViolations } from "./axe";
import { type LocalApi, startLocalApi } from "./localApi";
import { signIn } from "./session";

let api: LocalApi | undefined;
test.afterEach(async () => {
  await api?.stop();
  api = undefined;
});

const SCREENSHOTS = process.env.LUMENARY_SCREENSHOT_DIR;

test("a signed-in start with the API stopped says it is not running; Retry connection opens the chat", async ({
  page,
}) => {
  api = await startLocalApi();
  await signIn(page, api.origin, "rhea@example.com");

  const apiPaths = /^\/(health|me|runs)(\/|$)/;
  const isApiPath = (url: URL) => apiPaths.test(url.pathname);
  const refused: string[] = [];
  await page.route(isApiPath, (route) => {
    refused.push(new URL(route.request().url()).pathname);
    return route.abort("connectionrefused");
  });
  await page.reload();

  await expect(page.getByRole("heading", { name: "Lumenary API is not running" })).toBeVisible();
  await expect(page.getByText("Start the API server with:")).toBeVisible();
  await expect(page.getByText("lumenary serve", { exact: true })).toBeVisible();
  await expect(
    page.getByText("The response connection ended before completion was confirmed."),
  ).toHaveCount(0);
  await expect(page.getByRole("button", { name: "Sign in", exact: true })).toHaveCount(0);
  // Nothing but the health probe was tried.
  expect(refused).toEqual(["/health"]);
  expect(await seriousAxeViolations(page, ".unreachable-api")).toEqual([]);
  if (SCREENSHOTS) await page.screenshot({ path: `${SCREENSHOTS}/startup-api-not-running.png` });

  await page.unroute(isApiPath);
  await page.getByRole("button", { name: "Retry connection" }).click();
  await expect(page.getByPlaceholder("Reply...")).toBeVisible();
});
