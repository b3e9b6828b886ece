// The application menu: Ctrl+, reaches a page listener as
// "app-menu:open-settings" (an application accelerator, so it fires even while
// a page text field has focus).

import { expect, test } from "./fixture";

const script = `(async () => {
  const report = (name, value) => console.log("E2E " + name + " " + JSON.stringify(value));
  await window.__LUMENARY__.listen("app-menu:open-settings", (event) => report("event", event.event));
  await window.__LUMENARY__.listen("app-menu:check-for-updates", (event) => report("event", event.event));
  const field = document.createElement("input");
  field.style.cssText = "position:fixed;inset:0;z-index:2147483647";
  document.body.append(field);
  field.addEventListener("keydown", (event) => report("keydown", event.key));
  report("listening", true);
})();`;

test("Ctrl+, reaches the page as app-menu:open-settings", async ({ lumenary }) => {
  const desktop = await lumenary.desktop({ script });
  await desktop.waitForLine(/E2E listening /);
  const window = await desktop.mainWindow();
  // No window manager: click into the web view to give it the keyboard.
  await desktop.x("xdotool", "mousemove", "--window", window, "400", "400", "click", "1");
  await desktop.x("xdotool", "key", "ctrl+comma");
  expect(await desktop.waitForLine(/E2E event /)).toContain('"app-menu:open-settings"');
  // The page never sees the comma itself: a key typed after it reaches the
  // field, and keys arrive in order.
  await desktop.x("xdotool", "key", "x");
  await desktop.waitForLine(/E2E keydown "x"/);
  expect(desktop.output.some((line) => line.includes('E2E keydown ","'))).toBe(false);
});

test("a menu command shows a hidden window before the page hears it", async ({ lumenary }) => {
  const desktop = await lumenary.desktop({ script });
  await desktop.waitForLine(/E2E listening /);
  const window = await desktop.mainWindow();
  await desktop.x("xdotool", "windowunmap", window);
  await expect.poll(() => desktop?.isWindowVisible()).toBe(false);

  await desktop.activateAction("check-for-updates");
  expect(await desktop.waitForLine(/E2E event /)).toContain('"app-menu:check-for-updates"');
  await expect.poll(() => desktop?.isWindowVisible()).toBe(true);
});
