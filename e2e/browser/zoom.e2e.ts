// Interface zoom keeps the layout: at 0.6, 1 and 1.6 the composer and every
// sidebar button stay inside the window, and a tooltip sits beside its
// element (vertically centred, just right of it).
import { expect, type Page, test } from "@playwright/test";
import { type LocalApi, startLocalApi } from "./localApi";
import { signIn } from "./session";

let api: LocalApi | undefined;
test.afterEach(async () => {
  await api?.stop();
  api = undefined;
});

const VIEWPORT = { width: 1000, height: 560 };

/** Boxes (in window pixels) of what must stay visible. */
async function layoutBoxes(page: Page) {
  return page.evaluate(() => {
    const box = (element: Element, name: string) => {
      const r = element.getBoundingClientRect();
      return { name, left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    };
    const sidebar = document.querySelector('aside[aria-label="Sidebar"]');
    const buttons = [...(sidebar?.querySelectorAll("button") ?? [])].map((b) =>
      box(b, b.getAttribute("aria-label") ?? b.textContent ?? "button"),
    );
    const composer = document.querySelector('textarea[placeholder="Reply..."]');
    return composer ? [box(composer, "composer"), ...buttons] : buttons;
  });
}

async function expectInsideWindow(page: Page, zoom: number) {
  await expect
    .poll(() => page.evaluate(() => document.documentElement.style.zoom))
    .toBe(zoom === 1 ? "1" : String(zoom));
  const boxes = await layoutBoxes(page);
  expect(boxes.map((b) => b.name)).toContain("composer");
  expect(boxes.map((b) => b.name)).toContain("New chat");
  const outside = boxes.filter(
    (b) =>
      b.left < -0.5 ||
      b.top < -0.5 ||
      b.right > VIEWPORT.width + 0.5 ||
      b.bottom > VIEWPORT.height + 0.5,
  );
  expect(outside, `outside the window at zoom ${zoom}`).toEqual([]);
}

async function expectTooltipBeside(page: Page, zoom: number) {
  const button = page.getByRole("button", { name: "New chat", exact: true });
  await button.hover();
  const popup = page.locator(".tooltip-popup");
  await expect(popup).toHaveText("New chat");
  const [anchor, label] = await Promise.all([
    button.evaluate((b) => b.parentElement!.getBoundingClientRect().toJSON()),
    popup.evaluate((p) => p.getBoundingClientRect().toJSON()),
  ]);
  const centre = (r: { top: number; height: number }) => r.top + r.height / 2;
  expect(Math.abs(centre(label) - centre(anchor))).toBeLessThan(2);
  const gap = label.left - anchor.right;
  expect(gap).toBeGreaterThan(10 * zoom - 2);
  expect(gap).toBeLessThan(10 * zoom + 2);
  await page.mouse.move(VIEWPORT.width - 5, VIEWPORT.height / 2);
  await expect(popup).toHaveCount(0);
}

test("zoom 0.6, 1 and 1.6 keep the composer and the sidebar buttons in the window", async ({
  browser,
}) => {
  api = await startLocalApi();
  const page = await browser.newPage({ viewport: VIEWPORT });
  await signIn(page, api.origin, "zoom@example.com");

  await expectInsideWindow(page, 1);
  await expectTooltipBeside(page, 1);

  for (let step = 0; step < 6; step++) await page.keyboard.press("Control+Equal");
  await expectInsideWindow(page, 1.6);
  await expectTooltipBeside(page, 1.6);

  await page.keyboard.press("Control+Digit0");
  for (let step = 0; step < 4; step++) await page.keyboard.press("Control+Minus");
  await expectInsideWindow(page, 0.6);
  await expectTooltipBeside(page, 0.6);
  await page.screenshot({ path: test.info().outputPath("zoom-0.6.png") });

  // The zoom is remembered and applied again at the next start.
  await page.reload();
  await expect(page.getByPlaceholder("Reply...")).toBeVisible();
  await expectInsideWindow(page, 0.6);
  await page.close();
});
