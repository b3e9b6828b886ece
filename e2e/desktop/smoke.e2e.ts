// The real window: embedded interface rendered, bridge calls answered in the
// page, window title and size, and closing the window ends the process.

import { expect, test } from "./fixture";

const pageScript = `
(async () => {
  const report = (name, value) => console.log("E2E " + name + " " + JSON.stringify(value));
  // With no stored session the start sequence ends on the sign-in screen.
  for (let i = 0; i < 200 && !document.querySelector(".auth-screen"); i++) {
    await new Promise((r) => setTimeout(r, 50));
  }
  report("root", document.querySelector(".auth-screen")?.textContent ?? "");
  report("version", await window.__LUMENARY__.app.getVersion());
  report("name", await window.__LUMENARY__.app.getName());
  try { await window.__LUMENARY__.invoke("Read_Session", {}); report("case", "resolved"); }
  catch (e) { report("case", typeof e); }
  try { await window.__LUMENARY__.invoke("replace_session", { json: "{}" }); report("missing", "resolved"); }
  catch (e) { report("missing", String(e)); }
  const order = await Promise.allSettled([
    window.__LUMENARY__.invoke("read_auth_token", {}),
    window.__LUMENARY__.invoke("clear_session", {}),
  ]);
  report("settled", order.map((o) => o.status));
})();`;

test("opens the Lumenary window on the embedded interface and answers bridge calls", async ({
  lumenary,
}) => {
  const desktop = await lumenary.desktop({ script: pageScript });
  await desktop.waitForLine(/lumenary-test: load-finished lumenary:\/\/localhost\/index.html/);
  expect(await desktop.waitForLine(/E2E root /)).toMatch(/Sign in/);
  expect(await desktop.waitForLine(/E2E version /)).toContain('"0.3.9"');
  expect(await desktop.waitForLine(/E2E name /)).toContain('"Lumenary"');
  // Failures reach the page as the bare failure string, not an Error.
  expect(await desktop.waitForLine(/E2E case /)).toContain('"string"');
  expect(await desktop.waitForLine(/E2E missing /)).toContain("expectedAccessToken");
  await desktop.waitForLine(/E2E settled /);

  const window = await desktop.mainWindow();
  const geometry = await desktop.x("xdotool", "getwindowgeometry", window);
  expect(geometry).toMatch(/Geometry: 800x9\d\d/);
  await desktop.screenshot(test.info().outputPath("window.png"));

  await desktop.closeWindow(window);
  expect(await desktop.waitForExit()).toBe(0);
});
