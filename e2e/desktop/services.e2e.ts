// Shell services from the page: the session file commands, the streaming HTTP
// client against a loopback fixture standing in for the local API, its URL scope and
// abort, and the URL opener (replaced by a recording script).
import { chmodSync, existsSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { join } from "node:path";
import { expect, test } from "./fixture";

let server: Server | undefined;
test.afterEach(async () => {
  server?.closeAllConnections();
  await new Promise((done) => (server ? server.close(done) : done(undefined)));
  server = undefined;
});

type Handler = (request: IncomingMessage, body: string, response: ServerResponse) => void;

/** Starts the fixture on a free port and answers its origin. */
async function startFixture(handler: Handler): Promise<string> {
  server = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk: Buffer) => {
      body += chunk.toString("utf8");
    });
    request.on("end", () => handler(request, body, response));
  });
  return new Promise<string>((done, fail) => {
    server?.once("error", fail);
    server?.listen(0, "127.0.0.1", () => {
      const address = server?.address();
      done(`http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`);
    });
  });
}

const report = `const report = (name, value) => console.log("E2E " + name + " " + JSON.stringify(value));`;

test("session commands round-trip through the file and keep it private", async ({ lumenary }) => {
  const script = `(async () => { ${report}
    const session = JSON.stringify({ accessToken: "a1", refreshToken: "r1", user: { id: "u", email: "e@x" }, obtainedAt: 1 });
    await window.__LUMENARY__.invoke("store_session", { json: session });
    report("read", await window.__LUMENARY__.invoke("read_session", {}));
    report("stale", await window.__LUMENARY__.invoke("replace_session", { expectedAccessToken: "other", json: "{}" }));
    report("done", true);
  })();`;
  const desktop = await lumenary.desktop({ script });
  const read = JSON.parse((await desktop.waitForLine(/E2E read /)).replace(/^.*E2E read /, ""));
  expect(JSON.parse(read).accessToken).toBe("a1");
  expect(await desktop.waitForLine(/E2E stale /)).toContain("false");
  await desktop.waitForLine(/E2E done /);
  const file = join(desktop.home, ".lumenary", "session.json");
  expect(statSync(file).mode & 0o777).toBe(0o600);
  expect(readFileSync(file, "utf8")).toBe(read);
});

test("http.fetch streams from the local API, passes the request through and aborts", async ({
  lumenary,
}) => {
  let releaseLast: () => void = () => {};
  const lastReleased = new Promise<void>((done) => {
    releaseLast = done;
  });
  let abortedClosed: () => void = () => {};
  const abortedConnectionClosed = new Promise<void>((done) => {
    abortedClosed = done;
  });
  const seen: string[] = [];
  const origin = await startFixture((request, body, response) => {
    seen.push(`${request.method} ${request.url}`);
    if (request.url === "/echo") {
      response.writeHead(201, "Made It", {
        "Content-Type": "application/json",
        "X-Request-Id": "req-7",
        "Access-Control-Allow-Origin": origin,
      });
      response.end(
        JSON.stringify({ method: request.method, auth: request.headers.authorization, body }),
      );
    } else if (request.url === "/stream") {
      response.writeHead(200, { "Content-Type": "text/event-stream" });
      response.write("data: first\n\n");
      lastReleased.then(() => response.end("data: last\n\n"));
    } else if (request.url === "/stall") {
      response.writeHead(200, { "Content-Type": "text/event-stream" });
      response.write("data: only\n\n");
      request.socket.on("close", () => abortedClosed());
    } else if (request.url === "/hang") {
      // Never answers; the page aborts before the head.
    } else {
      response.writeHead(404);
      response.end();
    }
  });

  const script = `(async () => { ${report}
    const http = window.__LUMENARY__.http;
    const echo = await http.fetch("${origin}/echo", {
      method: "PUT", headers: { Authorization: "Bearer t1", "Content-Type": "application/json" },
      body: JSON.stringify({ text: "héllo" }) });
    report("echo", { status: echo.status, statusText: echo.statusText, id: echo.headers.get("x-request-id"),
      type: echo.headers.get("content-type"), acao: echo.headers.get("access-control-allow-origin"),
      body: await echo.json() });

    const stream = await http.fetch("${origin}/stream");
    const reader = stream.body.getReader();
    const decoder = new TextDecoder();
    let text = decoder.decode((await reader.read()).value);
    report("first", text);
    for (;;) { const { done, value } = await reader.read(); if (done) break; text += decoder.decode(value); }
    report("whole", text);

    // 3847 is out of scope too: the shell talks only to the API it was given.
    for (const url of ["http://127.0.0.1:3847/x", "${origin.replace("127.0.0.1", "localhost")}/x",
                       "${origin}@evil.example/", "https://example.com/"]) {
      try { await http.fetch(url); report("refused", "resolved " + url); }
      catch (e) { report("refused", e.constructor.name + " " + url); }
    }

    const controller = new AbortController();
    const stalled = await http.fetch("${origin}/stall", { signal: controller.signal });
    const stalledReader = stalled.body.getReader();
    await stalledReader.read();
    controller.abort();
    try { await stalledReader.read(); report("aborted", "no error"); }
    catch (e) { report("aborted", e.name); }
    const early = new AbortController();
    setTimeout(() => early.abort(), 300);
    try { await http.fetch("${origin}/hang", { signal: early.signal }); report("early", "resolved"); }
    catch (e) { report("early", e.name); }
    const after = await http.fetch("${origin}/echo", { method: "POST", body: "x" });
    report("after", after.status);
  })();`;
  const desktop = await lumenary.desktop({ script, apiOrigin: origin });
  const echo = await desktop.waitForLine(/E2E echo /);
  expect(JSON.parse(echo.replace(/^.*E2E echo /, ""))).toEqual({
    status: 201,
    statusText: "Made It",
    id: "req-7",
    type: "application/json",
    acao: null,
    body: { method: "PUT", auth: "Bearer t1", body: '{"text":"héllo"}' },
  });

  // The first event is in the page while the server still holds the last one.
  expect(await desktop.waitForLine(/E2E first /)).toContain("data: first");
  releaseLast();
  expect(await desktop.waitForLine(/E2E whole /)).toContain("data: first\\n\\ndata: last\\n\\n");

  // The refusals are reported one after another: wait for the last of them.
  await desktop.waitForLine(/E2E refused .*https:\/\/example\.com\//);
  const refused = desktop.output.filter((line) => line.includes("E2E refused"));
  expect(refused).toHaveLength(4);
  for (const line of refused) expect(line).toContain("TypeError");
  expect(await desktop.waitForLine(/E2E aborted /)).toContain("AbortError");
  await abortedConnectionClosed;
  expect(await desktop.waitForLine(/E2E early /)).toContain("AbortError");
  expect(await desktop.waitForLine(/E2E after /)).toContain("201");
  expect(seen).toEqual(["PUT /echo", "GET /stream", "GET /stall", "GET /hang", "POST /echo"]);
});

test("the URL opener starts the opener command for allowed URLs only", async ({ lumenary }) => {
  const scratch = lumenary.scratch("lumenary-opener-");
  const opener = join(scratch, "opener.sh");
  const log = join(scratch, "opened.log");
  writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${log}'\n`);
  chmodSync(opener, 0o700);
  const script = `(async () => { ${report}
    try { await window.__LUMENARY__.opener.openUrl("file:///etc/passwd"); report("file", "opened"); }
    catch (e) { report("file", String(e)); }
    await window.__LUMENARY__.opener.openUrl("https://example.com/a?b=c d");
    report("https", "opened");
    const link = document.createElement("a");
    link.href = "https://example.com/blank";
    link.target = "_blank";
    link.textContent = "outside";
    link.style.cssText = "position:fixed;inset:0;z-index:2147483647;background:#fff;display:block";
    document.body.append(link);
    report("link", "ready");
  })();`;
  const desktop = await lumenary.desktop({ script, env: { LUMENARY_URL_OPENER: opener } });
  expect(await desktop.waitForLine(/E2E file /)).toContain("Not allowed");
  await desktop.waitForLine(/E2E https /);
  await desktop.waitForLine(/E2E link /);
  // A real primary click on a target="_blank" link.
  const window = await desktop.mainWindow();
  await desktop.x("xdotool", "mousemove", "--window", window, "400", "400", "click", "1");
  await expect
    .poll(() => existsSync(log) && readFileSync(log, "utf8"))
    .toBe("https://example.com/a?b=c d\nhttps://example.com/blank\n");
});
