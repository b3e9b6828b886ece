// Honest failures inside the real window: the shell's network failures reach
// the page in the browser's shape, so a sign-in with the local API down says
// the API is unreachable (never the operator text or the request URL), and a
// reply whose API stops mid-stream ends as "disconnected" with "Try again".
import { join } from "node:path";
import { unusedPort } from "../browser/localApi";
import { PAGE_HELPERS } from "./desktop";
import { expect, test } from "./fixture";

const here = new URL(".", import.meta.url).pathname;

// Page helpers shared by the scripts below: report a value, wait for an element.
const prelude = `${PAGE_HELPERS}
  const button = (text) =>
    [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
`;

test("sign-in with the local API not running says so, without the request URL", async ({
  lumenary,
}) => {
  const apiOrigin = `http://127.0.0.1:${await unusedPort()}`;
  const desktop = await lumenary.desktop({
    apiOrigin,
    script: `(async () => {${prelude}
      try {
        localStorage.setItem("lumenary.onboarded", "1");  // the first-run flow is taken as done
        (await waitFor(() => button("Sign in"), "the Sign in button")).click();
        const alert = await waitFor(() => document.querySelector(".auth-error"), "the error line");
        report("error-line", alert.textContent);
      } catch (error) {
        report("failure", String(error));
      }
    })();`,
  });
  const line = await desktop.waitForLine(/E2E (error-line|failure) /, 60_000);
  expect(line).toContain("E2E error-line ");
  expect(JSON.parse(line.replace(/^.*E2E error-line /, ""))).toBe(
    `Lumenary couldn’t reach its local API at ${apiOrigin}. Start it with “lumenary serve”, then try again.`,
  );
});

test("a reply whose API stops mid-stream ends as disconnected with Try again", async ({
  lumenary,
}) => {
  const api = await lumenary.api(["--token-delay-ms", "150"]);
  const desktop = await lumenary.desktop({
    script: `(async () => {${prelude}
      try {
        const composer = await signIn();
        const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
        setValue.call(composer, "Tell me a long story about retries");
        composer.dispatchEvent(new Event("input", { bubbles: true }));
        composer.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
        await waitFor(() => document.body.textContent.includes("Offline reply"), "the streamed reply");
        report("streaming", true);
        const card = await waitFor(() => document.querySelector(".error-card"), "the error card", 1200);
        report("card", {
          kind: card.dataset.kind,
          what: card.querySelector(".error-card-what")?.textContent,
          action: card.querySelector(".error-card-action")?.textContent ?? null,
        });
      } catch (error) {
        report("failure", String(error));
      }
    })();`,
    env: {
      LUMENARY_URL_OPENER: join(here, "login-with-curl.sh"),
      LUMENARY_TEST_EMAIL: "blip@example.com",
    },
  });
  expect(await desktop.waitForLine(/E2E (streaming|failure) /, 60_000)).toContain("streaming");
  await api.stop();
  const line = await desktop.waitForLine(/E2E (card|failure) /, 60_000);
  expect(line).toContain("E2E card ");
  expect(JSON.parse(line.replace(/^.*E2E card /, ""))).toEqual({
    kind: "disconnected",
    what: "The response connection ended before completion was confirmed.",
    action: "Try again",
  });
  await desktop.screenshot(test.info().outputPath("desktop-disconnected.png"));
});
