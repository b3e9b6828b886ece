// Desktop: a connector's browser authorisation goes to the system browser.
// The URL opener is replaced by a script that signs in like the sign-in test
// and records every other address; the consent is then answered as the
// browser would, and the dialog in the real window turns "Connected".
import { chmodSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { PAGE_HELPERS } from "./desktop";
import { expect, test } from "./fixture";

const here = new URL(".", import.meta.url).pathname;

const pageScript = `
(async () => {
${PAGE_HELPERS}
  const button = (text, root = document) =>
    [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
  const attioRow = () =>
    [...document.querySelectorAll(".connector-row")].find((row) =>
      row.querySelector(".connector-row-name")?.textContent === "Attio");
  try {
    await signIn();
    (await waitFor(() => document.querySelector('button[aria-label="Connectors"]'), "Connectors")).click();
    const connect = await waitFor(() => attioRow() && button("Connect", attioRow()), "Attio's Connect");
    connect.click();
    await waitFor(() => attioRow()?.querySelector(".connector-waiting"), "the waiting line");
    report("waiting", attioRow().querySelector(".connector-waiting").textContent);
    await waitFor(() => attioRow()?.querySelector(".connector-status.connected"), "Connected");
    report("connected", attioRow().querySelector(".connector-status").textContent.trim());
  } catch (error) {
    report("failure", String(error));
  }
})();`;

test("the Attio authorisation URL reaches the URL opener and Allow connects it", async ({
  lumenary,
}) => {
  const api = await lumenary.api();
  const scratch = lumenary.scratch("lumenary-connect-");
  const log = join(scratch, "opened.log");
  const opener = join(scratch, "opener.sh");
  writeFileSync(
    opener,
    `#!/bin/sh
case "$1" in
  */auth/login*) exec '${join(here, "login-with-curl.sh")}' "$@" ;;
  *) printf '%s\\n' "$1" >> '${log}' ;;
esac
`,
  );
  chmodSync(opener, 0o700);
  const desktop = await lumenary.desktop({
    script: pageScript,
    env: { LUMENARY_URL_OPENER: opener, LUMENARY_TEST_EMAIL: "desk@example.com" },
  });
  expect(await desktop.waitForLine(/E2E (waiting|failure) /, 60_000)).toContain(
    "Finish connecting Attio in your browser — this updates automatically when you’re done.",
  );
  await expect.poll(() => existsSync(log) && readFileSync(log, "utf8")).toMatch(/\n$/);
  const opened = readFileSync(log, "utf8").trim().split("\n");
  expect(opened).toHaveLength(1);
  const consentUrl = opened[0]!;
  const prefix = `${api.origin}/connections/oauth/consent?state=`;
  expect(consentUrl.startsWith(prefix)).toBe(true);
  expect(consentUrl.slice(prefix.length)).toMatch(/^[0-9a-f]{64}$/);

  // The system browser's part: show the page, press Allow.
  const consent = await fetch(consentUrl);
  expect(await consent.text()).toContain("<h1>Allow Lumenary to use Attio?</h1>");
  const state = new URL(consentUrl).searchParams.get("state")!;
  const allowed = await fetch(`${api.origin}/connections/oauth/consent`, {
    method: "POST",
    body: new URLSearchParams({ state, decision: "allow" }),
  });
  expect(await allowed.text()).toContain("<p>You can close this tab</p>");

  expect(await desktop.waitForLine(/E2E (connected|failure) /, 30_000)).toContain(
    'E2E connected "Connected"',
  );
  // Give the window a moment to paint the change before looking at it.
  await new Promise((done) => setTimeout(done, 500));
  await desktop.screenshot(test.info().outputPath("desktop-connectors.png"));
});
