// Connectors and feedback in the browser version against the real local API:
// a Linear key turns "Connected" after the reload that follows saving it;
// Attio's consent page opens in a new page and Allow there turns the dialog
// "Connected" by polling; a disconnect needs the confirmation; feedback lands
// in `lumenary feedback list`, and a server started with --no-feedback shows
// the "unavailable" panel.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { expect, type Page, test } from "@playwright/test";
import { seriousAxeViolations } from "./axe";
import { binDir, type LocalApi, startLocalApi } from "./localApi";
import { signIn } from "./session";

let api: LocalApi | undefined;
test.afterEach(async () => {
  await api?.stop();
  api = undefined;
});

const shots = process.env.LUMENARY_SCREENSHOT_DIR;
async function screenshot(page: Page, name: string) {
  if (shots) await page.screenshot({ path: join(shots, `${name}.png`) });
}

function connectorRow(page: Page, name: string) {
  return page.locator(".connector-row").filter({ has: page.getByText(name, { exact: true }) });
}

test("connect Linear by key, Attio in the browser, then disconnect Linear", async ({ page }) => {
  api = await startLocalApi();
  const requests: string[] = [];
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (url.pathname.startsWith("/connections"))
      requests.push(`${request.method()} ${url.pathname}`);
  });
  await signIn(page, api.origin, "ada@example.com");

  await page.getByRole("button", { name: "Connectors" }).click();
  const dialog = page.getByRole("dialog", { name: "Connectors" });
  await expect(
    dialog.getByText("Connect services so Lumenary can act on your behalf."),
  ).toBeVisible();
  const linear = connectorRow(page, "Linear");
  const attio = connectorRow(page, "Attio");
  await expect(linear).toContainText("Not connected");
  await expect(attio).toContainText("Not connected");
  expect(await seriousAxeViolations(page, ".connectors-dialog")).toEqual([]);

  // Linear by key: the row turns Connected once the lists are loaded again.
  await linear.getByRole("button", { name: "Connect" }).click();
  const key = dialog.getByLabel("Linear API key");
  await expect(key).toBeFocused();
  await expect(
    dialog.getByText("Linear → Settings → Security & access → Personal API keys"),
  ).toBeVisible();
  expect(await seriousAxeViolations(page, ".connectors-dialog")).toEqual([]);
  await screenshot(page, "connectors-key-form");
  requests.length = 0;
  await key.fill("lin_api_e2e_key");
  await key.press("Enter");
  await expect(linear).toContainText("Connected");
  await expect(linear.getByRole("button", { name: "Disconnect" })).toBeVisible();
  const posted = requests.indexOf("POST /connections/linear");
  expect(posted).toBeGreaterThanOrEqual(0);
  expect(requests.slice(posted + 1)).toContain("GET /connections/catalog");

  // Attio in the browser: the consent page opens beside the app.
  const consentOpened = page.context().waitForEvent("page");
  await attio.getByRole("button", { name: "Connect" }).click();
  const consent = await consentOpened;
  await consent.waitForLoadState();
  expect(consent.url()).toMatch(/\/connections\/oauth\/consent\?state=[0-9a-f]{64}$/);
  await expect(attio).toContainText(
    "Finish connecting Attio in your browser — this updates automatically when you’re done.",
  );
  await expect(attio.getByRole("button", { name: "Cancel" })).toBeVisible();
  await expect(
    consent.getByRole("heading", { name: "Allow Lumenary to use Attio?" }),
  ).toBeVisible();
  await screenshot(consent, "connectors-consent");
  const appUrl = page.url();
  await consent.getByRole("button", { name: "Allow" }).click();
  await expect(consent.getByText("You can close this tab", { exact: true })).toBeVisible();
  await expect(attio).toContainText("Connected", { timeout: 10_000 });
  await expect(attio.getByRole("button", { name: "Disconnect" })).toBeVisible();
  expect(page.url()).toBe(appUrl);
  await consent.close();
  await screenshot(page, "connectors-connected");

  // Disconnect Linear: nothing happens until the confirmation is answered.
  await linear.getByRole("button", { name: "Disconnect" }).click();
  const question = page.getByRole("alertdialog", { name: "Disconnect Linear?" });
  await expect(
    question.getByText(
      "Lumenary will no longer be able to use this connector until you reconnect it.",
    ),
  ).toBeVisible();
  await question.getByRole("button", { name: "Disconnect" }).click();
  await expect(linear).toContainText("Not connected");
  await expect(attio).toContainText("Connected");

  // Closed and reopened within a minute: the lists come back without a request.
  await dialog.getByRole("button", { name: "Close" }).click();
  requests.length = 0;
  await page.getByRole("button", { name: "Connectors" }).click();
  await expect(connectorRow(page, "Attio")).toContainText("Connected");
  expect(requests).toEqual([]);
});

test("feedback is stored for the person running the server", async ({ page }) => {
  api = await startLocalApi();
  await signIn(page, api.origin, "grace@example.com");
  await page.getByRole("button", { name: "Send feedback" }).click();
  const dialog = page.getByRole("dialog", { name: "Send feedback" });
  await expect(dialog.getByRole("radio", { name: "Feature request" })).toBeChecked();
  expect(await seriousAxeViolations(page, ".feedback-dialog")).toEqual([]);
  await dialog.getByRole("radio", { name: "Bug" }).click();
  const text = dialog.getByRole("textbox", { name: "Your feedback" });
  await expect(text).toHaveAttribute(
    "placeholder",
    "What went wrong? What did you expect to happen?",
  );
  await text.fill("  The export button does nothing on Linux.  ");
  await screenshot(page, "feedback-form");
  await dialog.getByRole("button", { name: "Send feedback" }).click();
  await expect(dialog.getByRole("status")).toHaveText(
    "Thanks — we got it.Your feedback went straight to the team.",
  );
  expect(await seriousAxeViolations(page, ".feedback-dialog")).toEqual([]);

  const listing = execFileSync(
    join(binDir, "lumenary"),
    ["feedback", "list", "--data-dir", api.dataDir],
    {
      encoding: "utf8",
    },
  );
  expect(listing).toMatch(
    /^\d{4}-\d\d-\d\dT[\d:.]+Z {2}bug {2}grace@example\.com\n {4}The export button does nothing on Linux\.\n\n$/,
  );

  // Closing and reopening shows an empty form with the last kind.
  await dialog.getByRole("button", { name: "Close" }).click();
  await page.getByRole("button", { name: "Send feedback" }).click();
  await expect(dialog.getByRole("textbox", { name: "Your feedback" })).toHaveValue("");
  await expect(dialog.getByRole("radio", { name: "Bug" })).toBeChecked();
});

test("a server without feedback shows the unavailable panel", async ({ page }) => {
  api = await startLocalApi(["--no-feedback"]);
  await signIn(page, api.origin, "grace@example.com");
  await page.getByRole("button", { name: "Send feedback" }).click();
  const dialog = page.getByRole("dialog", { name: "Send feedback" });
  await dialog.getByRole("textbox", { name: "Your feedback" }).fill("Hello?");
  await dialog.getByRole("button", { name: "Send feedback" }).click();
  await expect(dialog.getByRole("status")).toHaveText(
    "Feedback isn’t wired up just yet.We’re still hooking up the feedback pipeline — it’ll be live shortly. Thanks for wanting to tell us; please try again soon.",
  );
  expect(await seriousAxeViolations(page, ".feedback-dialog")).toEqual([]);
  await screenshot(page, "feedback-unavailable");
});
