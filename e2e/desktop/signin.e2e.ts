// Desktop sign-in end to end: the page's "Sign in" goes through the shell's
// listener on 127.0.0.1:4747 (the URL opener replaced by a curl script that
// plays the browser on the local API's login page), the session lands in
// ~/.lumenary/session.json with mode 0600, and the chat layout opens.
import { existsSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { PAGE_HELPERS } from "./desktop";
import { expect, test } from "./fixture";

const here = new URL(".", import.meta.url).pathname;

const pageScript = `
(async () => {
${PAGE_HELPERS}
  try {
    const composer = await signIn();
    report("signed-in", true);
    const stored = JSON.parse(await window.__LUMENARY__.invoke("read_session", {}));
    report("session-user", stored.user.email);

    // First turn in the real window: the reply streams through the shell's HTTP client.
    const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
    setValue.call(composer, "Hello from the desktop");
    composer.dispatchEvent(new Event("input", { bubbles: true }));
    composer.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await waitFor(() => document.body.textContent.includes("Offline reply"), "the streamed reply");
    report("streaming", true);
    await waitFor(() => !document.querySelector("[data-delivery-state]"), "the finished reply");
    report("recents", document.querySelector(".recent-item")?.textContent ?? "");
  } catch (error) {
    report("failure", String(error));
  }
})();`;

test("signs in through the listener, stores a private session file and chats", async ({
  lumenary,
}) => {
  await lumenary.api();
  const landed = test.info().outputPath("login-landed.txt");
  const desktop = await lumenary.desktop({
    script: pageScript,
    env: {
      LUMENARY_URL_OPENER: join(here, "login-with-curl.sh"),
      LUMENARY_TEST_EMAIL: "desk@example.com",
      LUMENARY_TEST_LOGIN_RECORD: landed,
    },
  });
  const outcome = await desktop.waitForLine(/E2E (signed-in|failure) /, 60_000);
  expect(outcome).toContain("signed-in");
  // The browser's last redirect carried the code to the shell's listener,
  // which answered it.
  await expect
    .poll(() => (existsSync(landed) ? readFileSync(landed, "utf8") : ""))
    .toMatch(/^http:\/\/localhost:4747\/callback\?code=[0-9a-f]+&state=[0-9a-f-]+ 200\n$/);
  expect(await desktop.waitForLine(/E2E session-user /)).toContain('"desk@example.com"');
  const mode = statSync(join(desktop.home, ".lumenary", "session.json")).mode & 0o777;
  expect(mode.toString(8)).toBe("600");
  await desktop.waitForLine(/E2E streaming true/, 30_000);
  expect(await desktop.waitForLine(/E2E (recents|failure) /, 60_000)).toContain("Hello");
  await desktop.screenshot(test.info().outputPath("desktop-chat.png"));
});
