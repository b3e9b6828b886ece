// History import at export scale, measured side by side:
//  1. taking conversations.json out of a ~100 MB export archive: the
//     interface's ZIP reader in Chromium vs `unzip -p` on the same file;
//  2. the local API ingesting that conversations file (POST /ingest/upload):
//     throughput in MB/s and the server's peak resident memory.
// Prints figures; never asserts on speed.
import { spawn, spawnSync } from "node:child_process";
import { createWriteStream, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "@playwright/test";
import { build } from "vite";

const root = resolve(new URL(".", import.meta.url).pathname, "..");
const binDir = process.env.LUMENARY_BIN_DIR ?? join(root, "build/bin");
const targetBytes = Number(process.env.EXPORT_MB ?? 100) * 1024 * 1024;
const work = mkdtempSync(join(tmpdir(), "lumenary-bench-"));
const mb = (bytes) => bytes / (1024 * 1024);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// A ChatGPT-shaped export: conversations with a mapping tree of messages.
async function writeExport(file) {
  const out = createWriteStream(file);
  const write = (text) =>
    new Promise((done) => (out.write(text) ? done() : out.once("drain", done)));
  // Pseudo-random prose from a few thousand made-up words, so the archive
  // compresses about as well as real conversations do.
  let seed = 42;
  const random = () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const letters = "etaoinshrdlcumwfgypbvkjxqz";
  const words = Array.from({ length: 4000 }, () =>
    Array.from(
      { length: 2 + Math.floor(random() * 8) },
      () => letters[Math.floor(random() ** 2 * 26)],
    ).join(""),
  );
  let written = 0;
  let n = 0;
  await write("[");
  while (written < targetBytes) {
    const mapping = { root: { id: "root", message: null, parent: null, children: ["m0"] } };
    for (let i = 0; i < 12; i++) {
      const text = Array.from(
        { length: 60 + Math.floor(random() * 90) },
        () => words[Math.floor(random() * words.length)],
      ).join(" ");
      mapping[`m${i}`] = {
        id: `m${i}`,
        message: {
          id: `m${i}`,
          author: { role: i % 2 ? "assistant" : "user", metadata: {} },
          create_time: 1714550400 + n * 60 + i,
          content: { content_type: "text", parts: [text] },
          metadata: {},
          recipient: "all",
        },
        parent: i ? `m${i - 1}` : "root",
        children: i < 11 ? [`m${i + 1}`] : [],
      };
    }
    const conversation = JSON.stringify({
      title: `Conversation ${n}`,
      create_time: 1714550400 + n * 60,
      update_time: 1714550400 + n * 60 + 11,
      mapping,
      current_node: "m11",
      id: `bench-${n}`,
    });
    await write((n ? "," : "") + conversation);
    written += conversation.length + 1;
    n += 1;
  }
  await write("]");
  await new Promise((done) => out.end(done));
  return n;
}

function timed(fn) {
  const start = process.hrtime.bigint();
  const value = fn();
  return { ms: Number(process.hrtime.bigint() - start) / 1e6, value };
}

async function extractInChromium(zipPath) {
  const bundle = await build({
    configFile: false,
    logLevel: "silent",
    build: {
      write: false,
      minify: false,
      lib: {
        entry: join(root, "interface/screens/onboarding/zipReader.ts"),
        name: "zipReader",
        formats: ["iife"],
      },
    },
  });
  const code = (Array.isArray(bundle) ? bundle[0] : bundle).output[0].code;
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  try {
    const page = await browser.newPage();
    await page.setContent('<input type="file" id="f">');
    await page.addScriptTag({ content: code });
    await page.setInputFiles("#f", zipPath);
    const runs = [];
    for (let i = 0; i < 3; i++) {
      runs.push(
        await page.evaluate(async () => {
          const { listZipEntries, readZipEntry, baseName } = window.zipReader;
          const file = document.getElementById("f").files[0];
          const start = performance.now();
          const entries = await listZipEntries(file);
          const entry = entries.find(
            (e) => baseName(e.name).toLowerCase() === "conversations.json",
          );
          const text = new TextDecoder("utf-8").decode(await readZipEntry(file, entry));
          return { ms: performance.now() - start, length: text.length };
        }),
      );
    }
    return runs;
  } finally {
    await browser.close();
  }
}

async function startServer() {
  const dataDir = join(work, "data");
  const child = spawn(join(binDir, "lumenary"), ["serve", "--port", "0", "--data-dir", dataDir], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  const origin = await new Promise((done, fail) => {
    const timer = setTimeout(() => fail(new Error("lumenary serve did not start")), 15000);
    child.stdout.on("data", (chunk) => {
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(chunk.toString());
      if (match) {
        clearTimeout(timer);
        done(match[1]);
      }
    });
  });
  return { child, origin };
}

async function signIn(origin) {
  const redirect = "http://localhost:4747/callback";
  const authorize = await (
    await fetch(
      `${origin}/auth/authorize-url?redirect_uri=${encodeURIComponent(redirect)}&state=bench`,
    )
  ).json();
  const page = await (await fetch(authorize.url)).text();
  const request = /name="request" value="([0-9a-f]+)"/.exec(page)[1];
  const login = await fetch(`${origin}/auth/login`, {
    method: "POST",
    redirect: "manual",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams({ request, email: "bench@example.com" }),
  });
  const code = new URL(login.headers.get("location")).searchParams.get("code");
  const token = await (
    await fetch(`${origin}/auth/token`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ code }),
    })
  ).json();
  return token.accessToken;
}

const memoryOf = (pid, field) =>
  Number(
    new RegExp(`${field}:\\s+(\\d+) kB`).exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1],
  ) / 1024;

try {
  const jsonPath = join(work, "conversations.json");
  const conversations = await writeExport(jsonPath);
  const jsonBytes = statSync(jsonPath).size;
  const zipPath = join(work, "export.zip");
  spawnSync("sh", [
    "-c",
    `cd '${work}' && echo '<html></html>' > chat.html && zip -q -6 export.zip chat.html conversations.json`,
  ]);
  console.log(
    `export: ${conversations} conversations, conversations.json ${mb(jsonBytes).toFixed(1)} MB, archive ${mb(statSync(zipPath).size).toFixed(1)} MB`,
  );

  const unzipRuns = [0, 1, 2].map(
    () =>
      timed(() =>
        spawnSync("unzip", ["-p", zipPath, "conversations.json"], {
          stdio: ["ignore", "ignore", "inherit"],
        }),
      ).ms,
  );
  const chromiumRuns = await extractInChromium(zipPath);
  if (chromiumRuns.some((r) => r.length !== jsonBytes))
    throw new Error("extracted text differs in size");
  const ours = median(chromiumRuns.map((r) => r.ms));
  const theirs = median(unzipRuns);
  console.log(
    `extract conversations.json: Chromium ZIP reader ${ours.toFixed(0)} ms, unzip -p ${theirs.toFixed(0)} ms → ${(ours / theirs).toFixed(2)}× (goal ≤ 2×)`,
  );

  const { child, origin } = await startServer();
  try {
    const token = await signIn(origin);
    const idle = memoryOf(child.pid, "VmRSS");
    const start = process.hrtime.bigint();
    const response = await fetch(`${origin}/ingest/upload?source=chatgpt`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: readFileSync(jsonPath),
    });
    if (!response.ok)
      throw new Error(`upload answered ${response.status}: ${await response.text()}`);
    const result = await response.json();
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    const peak = memoryOf(child.pid, "VmHWM");
    console.log(
      `server ingest: ${result.inserted} conversations in ${seconds.toFixed(1)} s → ${(mb(jsonBytes) / seconds).toFixed(1)} MB/s; peak RSS ${peak.toFixed(0)} MB (idle ${idle.toFixed(0)} MB) for a ${mb(jsonBytes).toFixed(0)} MB file → ${(peak / mb(jsonBytes)).toFixed(2)}× the file`,
    );
  } finally {
    child.kill("SIGTERM");
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
