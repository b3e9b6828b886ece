// The shell's lifecycle in the real window: closing the window and Quit let
// the page delete an incognito conversation before the process ends; closing
// during the sign-in wait ends the process promptly and frees port 4747; a
// browser's silent preconnect socket does not spoil the sign-in; children
// of the shell hold descriptors 0, 1 and 2 only.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { PAGE_HELPERS } from "./desktop";
import { type DesktopRun, expect, test } from "./fixture";

const here = new URL(".", import.meta.url).pathname;

const helpers = `${PAGE_HELPERS}
  const button = (label) =>
    [...document.querySelectorAll("button")].find(
      (b) => b.textContent.trim() === label || b.getAttribute("aria-label") === label,
    );
  const send = (composer, text) => {
    const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
    setValue.call(composer, text);
    composer.dispatchEvent(new Event("input", { bubbles: true }));
    composer.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  };
`;

// Signs in, turns incognito on, chats once and reports the anonymous thread
// id (read from the turn's own response, which the page sees anyway).
const incognitoScript = `(async () => { ${helpers}
  try {
    const http = window.__LUMENARY__.http;
    const plainFetch = http.fetch;
    let threadId;
    http.fetch = async (input, init) => {
      const response = await plainFetch(input, init);
      if (String(input).endsWith("/chat") && init?.method === "POST") {
        response.clone().text().then((text) => {
          threadId = /thr_[A-Za-z0-9_-]+/.exec(text)?.[0];
        });
      }
      return response;
    };
    const composer = await signIn();
    (await waitFor(() => button("Turn on anonymous mode"), "the incognito toggle")).click();
    await waitFor(() => document.querySelector(".anonymous"), "the incognito pane");
    send(composer, "Hello in private");
    await waitFor(() => document.body.textContent.includes("Offline reply"), "the reply");
    await waitFor(() => !document.querySelector("[data-delivery-state]") && threadId, "the end of the reply");
    report("thread", threadId);
  } catch (error) {
    report("failure", String(error));
  }
})();`;

function accessToken(home: string): string {
  const session = JSON.parse(readFileSync(join(home, ".lumenary", "session.json"), "utf8"));
  return session.accessToken;
}

async function conversationStatus(origin: string, token: string, threadId: string) {
  const response = await fetch(`${origin}/sessions/${threadId}`, {
    headers: { Authorization: `Bearer ${token}` },
  });
  return response.status;
}

async function startSignedInIncognito(lumenary: DesktopRun) {
  const api = await lumenary.api();
  const desktop = await lumenary.desktop({
    script: incognitoScript,
    env: { LUMENARY_URL_OPENER: join(here, "login-with-curl.sh") },
  });
  const line = await desktop.waitForLine(/E2E (thread|failure) /, 90_000);
  expect(line).toContain("E2E thread");
  const threadId = JSON.parse(line.replace(/^.*E2E thread /, ""));
  const token = accessToken(desktop.home);
  expect(await conversationStatus(api.origin, token, threadId)).toBe(200);
  return { api, desktop, threadId, token };
}

for (const how of ["closing the window", "Quit"] as const) {
  test(`${how} deletes the open incognito conversation before the process ends`, async ({
    lumenary,
  }) => {
    const { api, desktop, threadId, token } = await startSignedInIncognito(lumenary);
    const started = Date.now();
    if (how === "Quit") {
      await desktop.activateAction("quit");
    } else {
      await desktop.closeWindow(await desktop.mainWindow());
    }
    // The window disappears at once; the process follows once the page is done
    // (bounds sized for a loaded two-core machine; the order is checked below).
    await expect.poll(() => desktop.isWindowVisible(), { timeout: 15_000 }).toBe(false);
    expect(await desktop.waitForExit(30_000)).toBe(0);
    const elapsed = Date.now() - started;
    expect(await conversationStatus(api.origin, token, threadId)).toBe(404);
    // It ended because the page had finished, not because the time ran out.
    expect(desktop.output).toContain("lumenary-test: close settled by the page");
    console.log(`close to exit: ${elapsed} ms`);
  });
}

function portIsFree(port: number): Promise<boolean> {
  return new Promise((done) => {
    const probe = createServer();
    probe.once("error", () => done(false));
    probe.listen(port, "127.0.0.1", () => probe.close(() => done(true)));
  });
}

test("closing the window during the sign-in wait ends the process at once and frees 4747", async ({
  lumenary,
}) => {
  await lumenary.api();
  // The opener does nothing: the sign-in waits for a browser that never comes.
  const desktop = await lumenary.desktop({
    script: `(async () => { ${helpers}
      (await waitFor(() => button("Sign in"), "the Sign in button")).click();
      report("waiting", true);
    })();`,
  });
  await desktop.waitForLine(/E2E waiting /);
  await expect.poll(() => portIsFree(4747), { timeout: 20_000 }).toBe(false);
  const window = await desktop.mainWindow();
  await desktop.closeWindow(window);
  // Timed from the moment the shell heard the close request. The sign-in wait
  // lasts 300 s: an exit within 30 s (room for a loaded machine) did not sit
  // it out.
  await desktop.waitForLine(/lumenary-test: closing/);
  const started = desktop.lineTime(/lumenary-test: closing/);
  expect(await desktop.waitForExit(30_000)).toBe(0);
  console.log(`close to exit: ${desktop.exitTime - started} ms`);
  expect(await portIsFree(4747)).toBe(true);
});

test("a silent preconnect socket before the real redirect does not spoil the sign-in", async ({
  lumenary,
}) => {
  await lumenary.api();
  const desktop = await lumenary.desktop({
    script: `(async () => { ${helpers}
      try { await signIn(); report("signed-in", true); } catch (error) { report("failure", String(error)); }
    })();`,
    env: {
      LUMENARY_URL_OPENER: join(here, "login-with-curl.sh"),
      LUMENARY_TEST_PRECONNECT: "1",
    },
  });
  expect(await desktop.waitForLine(/E2E (signed-in|failure) /, 90_000)).toContain("signed-in");
});

test("children of the shell hold only descriptors 0, 1 and 2", async ({ lumenary }) => {
  const api = await lumenary.api();
  const record = test.info().outputPath("opener-fds.txt");
  const desktop = await lumenary.desktop({
    // The page keeps an API connection open (a request in flight) while the
    // opener starts, so libcurl's socket is there to leak.
    script: `(async () => { ${helpers}
      await waitFor(() => button("Sign in"), "the Sign in button");
      const http = window.__LUMENARY__.http;
      for (let i = 0; i < 3; i++) await (await http.fetch("${api.origin}/health")).text();
      await window.__LUMENARY__.opener.openUrl("https://example.com/fds");
      report("opened", true);
    })();`,
    env: {
      LUMENARY_URL_OPENER: join(here, "record-descriptors.py"),
      LUMENARY_TEST_FD_RECORD: record,
    },
  });
  await desktop.waitForLine(/E2E opened /);
  await expect.poll(() => readRecord(record), { timeout: 20_000 }).not.toBe("");
  expect(readRecord(record)).toBe("0 1 2");
});

function readRecord(path: string): string {
  try {
    return readFileSync(path, "utf8").trim();
  } catch {
    return "";
  }
}

test("the Terms link of the sign-in screen opens the terms inside the app", async ({
  lumenary,
}) => {
  const desktop = await lumenary.desktop({
    script: `(async () => { ${helpers}
      const link = await waitFor(() => [...document.querySelectorAll("a")].find((a) => a.textContent.trim() === "Terms"), "the Terms link");
      link.click();
      report("clicked", location.href);
    })();`,
  });
  // The main view stays on the interface; the document gets its own window.
  expect(await desktop.waitForLine(/E2E clicked /)).toContain("lumenary://localhost/index.html");
  await expect
    .poll(
      async () => {
        try {
          return await desktop?.x(
            "xdotool",
            "search",
            "--onlyvisible",
            "--name",
            "^Lumenary — Terms$",
          );
        } catch {
          return "";
        }
      },
      { timeout: 20_000 },
    )
    .not.toBe("");
  await desktop.screenshot(test.info().outputPath("terms-window.png"));
  // Closing the main window ends the app with the document window open.
  await desktop.closeWindow(await desktop.mainWindow());
  expect(await desktop.waitForExit(30_000)).toBe(0);
});

test("bridge members reject instead of throwing, and malformed messages never end the app", async ({
  lumenary,
}) => {
  const script = `(async () => { ${helpers}
    const bridge = window.__LUMENARY__;
    const cycle = {}; cycle.self = cycle;
    const outcome = async (label, call) => {
      let promise;
      try { promise = call(); } catch (error) { return report(label, "threw " + String(error)); }
      if (!(promise instanceof Promise)) return report(label, "not a promise");
      try { await promise; report(label, "resolved"); }
      catch (failure) { report(label, (typeof failure) + ": " + (failure?.message ?? failure)); }
    };
    await outcome("cycle", () => bridge.invoke("store_session", cycle));
    await outcome("bigint", () => bridge.invoke("store_session", { json: 1n }));
    await outcome("symbol", () => bridge.opener.openUrl(Symbol("x")));
    await outcome("handler", () => bridge.listen("app-menu:open-settings", 42));
    await outcome("fetch", () => bridge.http.fetch("https://outside.example/"));
    // Raw messages of the wrong shape, straight to the native handler.
    const raw = (message) => window.webkit.messageHandlers.lumenary.postMessage(message).then(
      (reply) => JSON.parse(reply).error, (error) => "rejected " + error);
    report("raw-name", await raw(JSON.stringify({ method: "invoke", params: { name: 1 } })));
    report("raw-url", await raw(JSON.stringify({ method: "http.open", params: { id: "x", url: {} } })));
    report("raw-text", await raw("{not json"));
    report("alive", await bridge.app.getName());
  })();`;
  const desktop = await lumenary.desktop({ script });
  const value = async (label: string) =>
    JSON.parse(
      (await desktop?.waitForLine(new RegExp(`E2E ${label} `)))?.replace(/^.*?E2E \S+ /, "") ??
        "null",
    );
  expect(await value("cycle")).toMatch(/^string: Bridge arguments could not be sent: /);
  expect(await value("bigint")).toMatch(/^string: Bridge arguments could not be sent: /);
  expect(await value("symbol")).toMatch(/^string: /);
  expect(await value("handler")).toBe("string: The event handler must be a function");
  expect(await value("fetch")).toBe("object: Failed to fetch");
  expect(await value("raw-name")).toBe("Malformed bridge message: `name` must be a string");
  expect(await value("raw-url")).toBe("Malformed bridge message: `url` must be a string");
  expect(await value("raw-text")).toBe("Malformed bridge message: not a JSON object");
  expect(await value("alive")).toBe("Lumenary");
});

test("credential temporaries left by a killed writer are removed at start", async ({
  lumenary,
}) => {
  const home = lumenary.scratch("lumenary-home-");
  const folder = join(home, ".lumenary");
  mkdirSync(folder);
  // pid_max is at most 4194304: this writer cannot be running.
  const stale = join(folder, ".session.json.tmp-99999999-0");
  const live = join(folder, `.session.json.tmp-${process.pid}-0`);
  writeFileSync(stale, '{"accessToken":"old"}', { mode: 0o600 });
  writeFileSync(live, '{"accessToken":"in-flight"}', { mode: 0o600 });
  const desktop = await lumenary.desktop({ home });
  await desktop.waitForLine(/lumenary-test: load-finished/);
  expect(existsSync(stale)).toBe(false);
  expect(existsSync(live)).toBe(true);
});
