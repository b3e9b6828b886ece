// In the desktop window: a reply reloaded mid-stream reads exactly like the
// stored reply. The page script runs after every load, so it works in phases
// kept in the window's session store: sign in and start a reply, reload while
// it streams; let the resumed reply finish and reload again; open the
// finished conversation from Recents (shown from the history alone) and
// compare the two texts.
import { join } from "node:path";
import { expect, test } from "./fixture";

const here = new URL(".", import.meta.url).pathname;

const pageScript = `
(async () => {
  const report = (name, value) => console.log("E2E " + name + " " + JSON.stringify(value));
  const LAST_LINE = "add your own provider key in Settings.";
  const waitFor = async (find, what, tries = 1200) => {
    for (let i = 0; i < tries; i++) {
      const found = find();
      if (found) return found;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error("never found " + what);
  };
  const lastReply = () => [...document.querySelectorAll('.message-row[data-role="assistant"]')].at(-1);
  const finished = () => {
    const reply = lastReply();
    return reply && reply.innerText.includes(LAST_LINE) && /Generated \\d+ tokens/.test(reply.innerText) &&
      !document.querySelector("[data-delivery-state]") ? reply : undefined;
  };
  const phase = sessionStorage.getItem("e2e-phase") ?? "start";
  try {
    if (phase === "start") {
      // The first-run flow is taken as done: this test is about resuming.
      localStorage.setItem("lumenary.onboarded", "1");
      const button = await waitFor(
        () => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Sign in"),
        "the Sign in button",
      );
      button.click();
      const composer = await waitFor(() => document.querySelector('textarea[placeholder="Reply..."]'), "the composer");
      const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
      setValue.call(composer, "Explain idempotency keys briefly");
      composer.dispatchEvent(new Event("input", { bubbles: true }));
      composer.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      const partial = await waitFor(
        () => lastReply()?.innerText.includes("Offline reply") && lastReply().innerText,
        "the first words",
      );
      report("partial", !partial.includes(LAST_LINE));
      sessionStorage.setItem("e2e-phase", "resumed");
      location.reload();
    } else if (phase === "resumed") {
      const reply = await waitFor(finished, "the resumed reply");
      sessionStorage.setItem("e2e-resumed", reply.innerText);
      report("resumed", reply.innerText);
      sessionStorage.setItem("e2e-phase", "stored");
      location.reload();
    } else if (phase === "stored") {
      const item = await waitFor(() => document.querySelector(".recent-item"), "the conversation");
      item.click();
      // The finished run is only shown, never followed again.
      const seen = new Set();
      const watch = setInterval(() => {
        for (const label of document.querySelectorAll("[data-delivery-state]")) seen.add(label.dataset.deliveryState);
      }, 20);
      const reply = await waitFor(finished, "the stored reply");
      await new Promise((r) => setTimeout(r, 500));
      clearInterval(watch);
      report("stored-states", [...seen]);
      const resumed = sessionStorage.getItem("e2e-resumed");
      report("equal", resumed === reply.innerText);
      report("copies", resumed.split("Offline reply").length - 1);
    }
  } catch (error) {
    report("failure", String(error));
  }
})();`;

test("a reply reloaded mid-stream in the window reads exactly like the stored reply", async ({
  lumenary,
}) => {
  await lumenary.api(["--token-delay-ms", "60"]);
  const desktop = await lumenary.desktop({
    script: pageScript,
    env: {
      LUMENARY_URL_OPENER: join(here, "login-with-curl.sh"),
      LUMENARY_TEST_EMAIL: "resume@example.com",
    },
  });
  expect(await desktop.waitForLine(/E2E (partial|failure) /, 60_000)).toContain("partial true");
  expect(await desktop.waitForLine(/E2E (resumed|failure) /, 60_000)).toContain("E2E resumed");
  expect(await desktop.waitForLine(/E2E (equal|failure) /, 60_000)).toContain("equal true");
  expect(await desktop.waitForLine(/E2E stored-states /)).toContain("stored-states []");
  await desktop.screenshot(test.info().outputPath("desktop-stored.png"));
  expect(await desktop.waitForLine(/E2E copies /)).toContain("copies 1");
});
