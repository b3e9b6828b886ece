// A 4,000-token reply delivered at once, in Chromium against `lumenary serve`:
// a small OpenAI-compatible server answers every turn with the whole reply in
// one write, and the page's time from the first reply text on screen to the
// paint of the reply's last token is set against curl fetching the same run's
// events (the same bytes: every token of the reply) from the same server. The
// time from the first byte of those events in the page to the final paint is
// printed too: the first text may itself wait for much of the catch-up.
// Three alternated runs, each in a fresh browser context; prints min and
// median of the ratio (page ÷ curl). Never asserts on speed.
import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";

const root = resolve(new URL(".", import.meta.url).pathname, "..");
const binDir = resolve(process.argv[2] ?? process.env.LUMENARY_BIN_DIR ?? join(root, "build/bin"));
const RUNS = 3;
const TOKENS = 4000;
const LAST_WORDS = "That is the end of the long reply.";
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

/** The reply as tokens of 1–6 characters: Markdown paragraphs, lists and code. */
function replyTokens() {
  const sections = [
    (n) =>
      `## Step ${n}\n\nThe **service** keeps a durable log of run events, so a dropped connection can be resumed after the last applied sequence. See [the notes](https://example.com/notes/${n}).\n\n`,
    (n) =>
      `\`\`\`python\ndef apply_event(state, event):\n    # step ${n}\n    if event.seq <= state.cursor:\n        return state\n    return state.with_cursor(event.seq)\n\`\`\`\n\n`,
    (n) => `- keep the cursor after every event (${n})\n- skip duplicates\n- stop on a gap\n\n`,
  ];
  let text = "";
  for (let n = 0; text.length < TOKENS * 3.5; n += 1) text += sections[n % sections.length](n);
  let seed = 42;
  const tokens = [];
  let at = 0;
  while (tokens.length < TOKENS - 1) {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    const size = 1 + (seed % 6);
    tokens.push(text.slice(at, at + size));
    at += size;
  }
  tokens.push(`\n\n${LAST_WORDS}`);
  return tokens;
}

/**
 * Chat Completions server: each token is its own write (a pause between, so the
 * local API stores each as its own event); the stream is then held open until
 * `finish()`, so the run is still live when the page reloads.
 */
async function startModelServer(tokens) {
  const chunk = (body) => `data: ${JSON.stringify(body)}\n\n`;
  const sleep = (ms) => new Promise((wake) => setTimeout(wake, ms));
  let current;
  const server = createServer((request, response) => {
    if (request.method === "GET" && request.url === "/v1/models") {
      response.writeHead(200, { "Content-Type": "application/json" });
      response.end(JSON.stringify({ object: "list", data: [{ id: "bench-model" }] }));
      return;
    }
    request.resume();
    request.on("end", async () => {
      let finish;
      const finished = new Promise((wake) => {
        finish = wake;
      });
      let sent;
      const allSent = new Promise((wake) => {
        sent = wake;
      });
      current = { finish, allSent };
      response.writeHead(200, { "Content-Type": "text/event-stream" });
      for (const piece of tokens) {
        response.write(
          chunk({ choices: [{ index: 0, delta: { content: piece }, finish_reason: null }] }),
        );
        await sleep(1);
      }
      sent();
      await finished;
      response.write(chunk({ choices: [{ index: 0, delta: {}, finish_reason: "stop" }] }));
      response.write(
        chunk({ choices: [], usage: { prompt_tokens: 30, completion_tokens: tokens.length } }),
      );
      response.end("data: [DONE]\n\n");
    });
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    server,
    origin: `http://127.0.0.1:${server.address().port}`,
    call: () => current,
    reset: () => {
      current = undefined;
    },
  };
}

async function startLocalApi(work, modelOrigin) {
  const child = spawn(
    join(binDir, "lumenary"),
    [
      "serve",
      "--port",
      "0",
      "--data-dir",
      join(work, "data"),
      "--static-dir",
      join(root, "interface", "dist"),
      "--openai-base-url",
      `${modelOrigin}/v1`,
      "--log-level",
      "error",
    ],
    { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, HOME: work } },
  );
  const origin = await new Promise((done, fail) => {
    let output = "";
    const timer = setTimeout(
      () => fail(new Error(`lumenary serve did not start\n${output}`)),
      15e3,
    );
    const collect = (data) => {
      output += data;
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(output);
      if (match) {
        clearTimeout(timer);
        done(match[1]);
      }
    };
    child.stdout.on("data", collect);
    child.stderr.on("data", collect);
    child.on("exit", (code) => fail(new Error(`lumenary serve exited with ${code}\n${output}`)));
  });
  return { child, origin };
}

/** Signs a fresh context in and picks the benchmark model; gives the page and its bearer token. */
async function signedInPage(browser, origin) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.addInitScript(() => localStorage.setItem("lumenary.onboarded", "1"));
  let bearer;
  page.on("request", (request) => {
    const auth = request.headers().authorization;
    if (auth?.startsWith("Bearer ")) bearer = auth.slice(7);
  });
  await page.goto(`${origin}/`);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.locator("#email").fill("bench@example.com");
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByPlaceholder("Reply...").waitFor();
  await page.locator(".model-selector-button").click();
  await page.getByRole("option", { name: /bench-model/ }).click();
  return { context, page, bearer: () => bearer };
}

/**
 * Submits a turn, lets all its tokens be stored while the run stays live, then
 * reloads: the page catches up on the whole reply at once from the run's
 * events. Gives milliseconds from the first reply text in the reloaded page to
 * the paint of the frame that first holds the reply's last words (a message
 * posted from that frame's animation callback runs once it is painted).
 */
async function caughtUpReply(page, model) {
  let runId;
  page.on("response", (response) => {
    if (response.request().method() === "POST" && new URL(response.url()).pathname === "/chat") {
      runId = response.headers()["x-run-id"];
    }
  });
  model.reset();
  const composer = page.getByPlaceholder("Reply...");
  await composer.fill("Write the long reply.");
  await composer.press("Enter");
  for (let waited = 0; !model.call(); waited += 1) {
    if (waited > 600) throw new Error("the model server was never called");
    await new Promise((wake) => setTimeout(wake, 50));
  }
  await model.call().allSent;
  await page.getByText(LAST_WORDS).waitFor({ timeout: 60e3 });

  await page.addInitScript((lastWords) => {
    const probe = { first: 0, final: 0, frames: 0, bytes: 0 };
    window.__replyProbe = probe;
    const reply = () => document.querySelector(".message-row.message-assistant");
    const observer = new MutationObserver(() => {
      if (!probe.first && (reply()?.textContent ?? "").trim() !== "") {
        probe.first = performance.now();
        observer.disconnect();
      }
    });
    observer.observe(document, { childList: true, subtree: true, characterData: true });
    const painted = new MessageChannel();
    painted.port1.onmessage = () => {
      probe.final = performance.now();
    };
    // When the page's request for the run's events is answered: where the
    // catch-up begins (the request stays open while the run lives, so it has
    // no resource timing entry yet).
    const fetchFirst = window.fetch;
    window.fetch = function (...args) {
      const answer = fetchFirst.apply(this, args);
      const url = String(args[0]?.url ?? args[0]);
      if (!probe.bytes && /\/runs\/[^/]+\/events\?/.test(url)) {
        answer.then(
          () => {
            probe.bytes ||= performance.now();
          },
          () => {},
        );
      }
      return answer;
    };
    const frame = () => {
      if (probe.first) probe.frames += 1;
      if ((reply()?.textContent ?? "").includes(lastWords)) painted.port2.postMessage(0);
      else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }, LAST_WORDS);
  await page.reload();
  await page.waitForFunction(() => window.__replyProbe?.final > 0, null, { timeout: 120e3 });
  const probe = await page.evaluate(() => window.__replyProbe);
  model.call().finish();
  await page.locator("[data-delivery-state]").waitFor({ state: "detached", timeout: 60e3 });
  return {
    ms: probe.final - probe.first,
    fromBytes: probe.final - probe.bytes,
    frames: probe.frames,
    runId,
  };
}

/** curl fetching the finished run's events: the time for the whole body, its size and tokens. */
function curlReplay(origin, runId, bearer) {
  const file = join(work, "replay");
  const result = spawnSync(
    "curl",
    [
      "-sS",
      "-N",
      "-o",
      file,
      "-w",
      "%{time_total} %{size_download}",
      "-H",
      `Authorization: Bearer ${bearer}`,
      `${origin}/runs/${runId}/events?after_seq=0`,
    ],
    { encoding: "utf8" },
  );
  if (result.status !== 0) throw new Error(`curl failed: ${result.stderr}`);
  const [seconds, bytes] = result.stdout.trim().split(" ").map(Number);
  const tokenFrames = readFileSync(file, "utf8").split('"type":"chat.token"').length - 1;
  return { ms: seconds * 1000, bytes, tokenFrames };
}

const work = mkdtempSync(join(tmpdir(), "lumenary-bench-"));
const tokens = replyTokens();
const model = await startModelServer(tokens);
const api = await startLocalApi(work, model.origin);
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
});
try {
  const ours = [];
  const fromBytes = [];
  const anchor = [];
  const frames = [];
  let bytes = 0;
  let tokenFrames = 0;
  for (let run = 0; run < RUNS; run += 1) {
    const { context, page, bearer } = await signedInPage(browser, api.origin);
    const reply = await caughtUpReply(page, model);
    if (!reply.runId) throw new Error("POST /chat gave no run id");
    const curl = curlReplay(api.origin, reply.runId, bearer());
    await context.close();
    ours.push(reply.ms);
    fromBytes.push(reply.fromBytes);
    anchor.push(curl.ms);
    frames.push(reply.frames);
    bytes = curl.bytes;
    tokenFrames = curl.tokenFrames;
  }
  console.log(
    `\nChromium: ${TOKENS.toLocaleString("en")}-token reply caught up at once after a reload, ÷ curl fetching the same run's events (${tokenFrames.toLocaleString("en")} token frames, ${bytes.toLocaleString("en")} bytes; min and median of ${RUNS} alternated runs)`,
  );
  const line = (name, values, note) => {
    const ratios = values.map((ms, run) => ms / anchor[run]);
    console.log(
      `  ${name.padEnd(46)} ours ${median(values).toFixed(1).padStart(8)} ms  anchor ${median(anchor).toFixed(1).padStart(8)} ms  ratio min ${Math.min(...ratios).toFixed(2)}x median ${median(ratios).toFixed(2)}x (${note})`,
    );
  };
  line("first reply text → final paint", ours, `aim <= 5x; ${median(frames)} frames drawn`);
  // The catch-up's whole cost, whether or not the first text waited for it.
  line("run's events answered → final paint", fromBytes, "reported");
} finally {
  await browser.close();
  api.child.kill("SIGTERM");
  model.server.close();
  await once(api.child, "exit").catch(() => {});
  rmSync(work, { recursive: true, force: true });
}
