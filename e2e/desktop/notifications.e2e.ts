// A build's outcome in the real window: signed in through the shell, a demo
// reply starts a build, and its toast appears in the top-right corner of the
// desktop window once the build ships.
import { join } from "node:path";
import { PAGE_HELPERS } from "./desktop";
import { expect, test } from "./fixture";

const here = new URL(".", import.meta.url).pathname;

const pageScript = `
(async () => {
${PAGE_HELPERS}
  try {
    const composer = await signIn();
    (await waitFor(() => document.querySelector(".model-selector-button"), "the model selector")).click();
    (await waitFor(
      () => [...document.querySelectorAll('[role="option"]')].find((o) => o.textContent.includes("Lumenary Demo")),
      "the demo model",
    )).click();
    const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
    setValue.call(composer, "start a build");
    composer.dispatchEvent(new Event("input", { bubbles: true }));
    composer.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    const toast = await waitFor(() => document.querySelector(".toast-stack .toast"), "the toast");
    // Measured where the entry slide ends.
    await Promise.all(toast.getAnimations().map((animation) => animation.finished));
    const box = toast.getBoundingClientRect();
    report("toast", {
      text: toast.textContent,
      edge: getComputedStyle(toast).borderLeftColor,
      right: Math.round(window.innerWidth - box.right),
      top: Math.round(box.top),
    });
    await waitFor(() => document.querySelector(".build-pr-links a"), "the pull request link");
    report("card", document.querySelector(".build-card .build-pill")?.textContent ?? "");
  } catch (error) {
    report("failure", String(error));
  }
})();`;

test("a shipped build's toast shows in the desktop window", async ({ lumenary }) => {
  await lumenary.api(["--build-step-ms", "150"]);
  const desktop = await lumenary.desktop({
    script: pageScript,
    env: {
      LUMENARY_URL_OPENER: join(here, "login-with-curl.sh"),
      LUMENARY_TEST_EMAIL: "toast@example.com",
    },
  });
  const toast = await desktop.waitForLine(/E2E (toast|failure) /, 90_000);
  expect(JSON.parse(toast.slice(toast.indexOf("{")))).toEqual({
    text: "DEMO-101 · Add a dark mode toggleShipped example/demo-app#101; the reviewer approved it.",
    edge: "rgb(74, 222, 128)",
    right: 16,
    top: 16,
  });
  expect(await desktop.waitForLine(/E2E (card|failure) /, 30_000)).toContain('"shipped"');
  await desktop.screenshot(test.info().outputPath("desktop-toast.png"));
});
