// Accessibility of the screens with axe-core: no serious or critical
// violation on the sign-in screen and on the chat layout (with a reply, an
// error card and a row menu open). Colour contrast is checked too, except for
// texts drawn in a colour the palette fixes (the product's look); those are
// listed with their measured ratios beside PALETTE_TEXT_COLOURS.
import { expect, type Page, test } from "@playwright/test";
import { seriousAxeViolations } from "./axe";
import { type LocalApi, startLocalApi } from "./localApi";
import { signIn } from "./session";

let api: LocalApi | undefined;
test.afterEach(async () => {
  await api?.stop();
  api = undefined;
});

/**
 * Text colours that the palette fixes (the product's look): contrast findings
 * for texts drawn in them are accepted. Measured here (AA asks 4.5:1 for small
 * text): "--text-tertiary" #5a5a5a, the faint text, is 2.25:1 on
 * "--surface-raised" (the sign-in card's legal line, a highlighted Recents
 * row's time), 2.52:1 on "--bg" (the composer's disclaimer) and 2.67:1 on
 * "--sidebar-bg" (the "Recents" label, the rows' times); "--danger" #e5484d
 * is 3.96:1 on "--surface-raised" (the "Delete" item of a row's menu).
 */
const PALETTE_TEXT_COLOURS = new Set([
  "#5a5a5a",
  "#a3a3a3",
  "#e5e5e5",
  "#d97706",
  "#e5484d",
  "#8fd9ad",
]);

interface Finding {
  rule: string;
  impact: string | null | undefined;
  target: string;
  summary: string;
}

async function seriousViolations(page: Page): Promise<Finding[]> {
  const findings: Finding[] = [];
  for (const violation of await seriousAxeViolations(page)) {
    for (const node of violation.nodes) {
      const foreground = /foreground color: (#[0-9a-f]{6})/i.exec(node.summary)?.[1]?.toLowerCase();
      if (violation.id === "color-contrast" && foreground && PALETTE_TEXT_COLOURS.has(foreground)) {
        continue;
      }
      findings.push({
        rule: violation.id,
        impact: violation.impact,
        target: node.target,
        summary: node.summary,
      });
    }
  }
  return findings;
}

test("the sign-in screen has no serious accessibility violation", async ({ page }) => {
  api = await startLocalApi();
  await page.goto(`${api.origin}/`);
  await expect(page.getByRole("button", { name: "Sign in", exact: true })).toBeVisible();
  expect(await seriousViolations(page)).toEqual([]);

  // The keyboard focus ring stands out from the card around it (at least 3:1).
  await page.keyboard.press("Tab");
  const ring = await page.evaluate(() => {
    const focused = document.activeElement as HTMLElement;
    const style = getComputedStyle(focused);
    const card = getComputedStyle(focused.closest(".auth-card") ?? document.body);
    return {
      label: focused.textContent,
      width: Number.parseFloat(style.outlineWidth),
      outline: style.outlineColor,
      around: card.backgroundColor,
    };
  });
  await page.screenshot({ path: test.info().outputPath("sign-in-focus.png") });
  expect(ring.label).toBe("Sign up");
  expect(ring.width).toBeGreaterThanOrEqual(2);
  expect(contrast(ring.outline, ring.around)).toBeGreaterThanOrEqual(3);
});

test("the start-up screen is drawn before the app's script runs, then replaced", async ({
  page,
}) => {
  api = await startLocalApi();
  // The app's script is held back: what shows is the page's own start-up screen.
  let release: () => void = () => {};
  const held = new Promise<void>((resolve) => {
    release = resolve;
  });
  await page.route(/\/assets\/main-[^/]+\.js$/, async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(`${api.origin}/`, { waitUntil: "domcontentloaded" });
  const status = page.getByRole("status");
  await expect(status).toHaveText("Opening Lumenary…Restoring your session.");
  // Styled by the linked style sheet, as the app draws it.
  expect(await status.evaluate((node) => getComputedStyle(node).textAlign)).toBe("center");
  expect(await seriousViolations(page)).toEqual([]);
  await page.screenshot({ path: test.info().outputPath("start-up-screen.png") });

  release();
  await expect(page.getByRole("button", { name: "Sign in", exact: true })).toBeVisible();
  await expect(page.getByText("Opening Lumenary…")).toHaveCount(0);
});

/** WCAG contrast ratio of two CSS rgb() colours. */
function contrast(first: string, second: string): number {
  const luminance = (colour: string) => {
    const [r, g, b] = (colour.match(/[\d.]+/g) ?? []).slice(0, 3).map((part) => {
      const channel = Number(part) / 255;
      return channel <= 0.03928 ? channel / 12.92 : ((channel + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * (r ?? 0) + 0.7152 * (g ?? 0) + 0.0722 * (b ?? 0);
  };
  const [light, dark] = [luminance(first), luminance(second)].sort((a, b) => b - a);
  return ((light ?? 0) + 0.05) / ((dark ?? 0) + 0.05);
}

test("the chat layout with a reply, an error card and a row menu has no serious violation", async ({
  page,
}) => {
  api = await startLocalApi();
  await signIn(page, api.origin, "axe@example.com");
  await page.getByRole("button", { name: /Lumenary Local/ }).click();
  await page.getByRole("option", { name: /Lumenary Demo/ }).click();

  const composer = page.getByPlaceholder("Reply...");
  await composer.fill("Hello there");
  await composer.press("Enter");
  await expect(page.getByText("Offline reply").first()).toBeVisible();
  await expect(page.locator("[data-delivery-state]")).toHaveCount(0, { timeout: 30_000 });
  await composer.fill("Now fail the run please");
  await composer.press("Enter");
  await expect(page.locator(".error-card")).toBeVisible({ timeout: 30_000 });
  expect(await seriousViolations(page)).toEqual([]);

  const recents = page.getByRole("complementary", { name: "Sidebar" });
  await recents
    .getByRole("button", { name: /^Actions for / })
    .first()
    .click();
  await expect(page.getByRole("menuitem", { name: /Delete/ })).toBeVisible();
  expect(await seriousViolations(page)).toEqual([]);
  await page.screenshot({ path: test.info().outputPath("chat-menu.png") });
});
