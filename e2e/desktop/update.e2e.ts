// Self-update in the real window, end to end: the app is installed per user
// (`make install`'s layout) into a temporary HOME, a local update server offers
// the next version — the same shell built with a newer version, packaged and
// signed with a key made for this test — and "Check for Updates…" leads through
// the dialog to an install that relaunches the app as the new version; a
// package changed after signing is refused and the installed version stays.
import { execFile } from "node:child_process";
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  readlinkSync,
} from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { dirname, join, resolve } from "node:path";
import { promisify } from "node:util";
import { binDir, type Desktop, PAGE_HELPERS } from "./desktop";
import { type DesktopRun, expect, test } from "./fixture";

const run = promisify(execFile);
const here = new URL(".", import.meta.url).pathname;
const root = resolve(here, "../..");
const buildDir = dirname(binDir);
const nextBuild = join(buildDir, "test-fixtures/next-version");
// The version this build installs, written out rather than read from the build.
const installed = "0.3.9";
const next = readFileSync(join(nextBuild, "version"), "utf8").trim();

/** The page's report without whatever the console adds before it. */
const reported = (line: string) =>
  JSON.parse(line.slice(line.indexOf("E2E ") + 4).replace(/^\S+ /, ""));

interface DialogState {
  title: string;
  body: string;
  buttons: string[];
}

// Runs in every instance of the app. The installed version signs in (the
// update dialog belongs to the signed-in window) and reports each state of the
// update dialog; on "available" it presses "Install and Relaunch". Whatever
// runs as another version only reports what it is.
const pageScript = `
(async () => {
${PAGE_HELPERS}
  try {
    const bridge = window.__LUMENARY__;
    const version = await bridge.app.getVersion();
    if (version !== ${JSON.stringify(installed)}) {
      report("relaunched", version);
      return;
    }
    report("version", version);
    // Offer instead of installing at start, so the menu's check is what installs.
    localStorage.setItem("lumenary.updatePreference", "manual");
    await signIn();
    const button = (label) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === label);
    let last = "";
    const observe = () => {
      const dialog = document.querySelector(".update-dialog-content");
      if (!dialog) return;
      const state = {
        title: dialog.querySelector(".update-dialog-title")?.textContent ?? "",
        body: dialog.querySelector(".update-dialog-body")?.textContent ?? "",
        buttons: [...dialog.querySelectorAll("button")].map((b) => b.textContent.trim()),
      };
      const text = JSON.stringify(state);
      if (text === last) return;
      last = text;
      report("dialog", state);
      if (state.title === "Couldn’t check for updates") {
        bridge.app.getVersion().then((now) => report("version-after-failure", now));
      }
    };
    new MutationObserver(observe).observe(document.body, { subtree: true, childList: true, characterData: true });
    report("signed-in", true);
    const install = await waitFor(() => button("Install and Relaunch"), "the Install and Relaunch button", 1200);
    // A moment for the test's screenshot of the offer.
    await new Promise((r) => setTimeout(r, 1000));
    install.click();
  } catch (error) {
    report("failure", String(error));
  }
})();`;

/** Waits for an output line even after the first process ended (a relaunch outlives it). */
async function waitForOutput(
  desktop: Desktop,
  pattern: RegExp,
  timeoutMs: number,
): Promise<string> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const line = desktop.output.find((entry) => pattern.test(entry));
    if (line) return line;
    if (Date.now() > deadline)
      throw new Error(`timed out waiting for ${pattern}:\n${desktop.log()}`);
    await new Promise((wake) => setTimeout(wake, 100));
  }
}

/**
 * Running app processes (the shell, not the ingest agent it provisions) whose
 * executable lies under `folder`, with that executable.
 */
function appProcesses(folder: string): { pid: number; exe: string }[] {
  const found: { pid: number; exe: string }[] = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const state = readFileSync(`/proc/${name}/stat`, "utf8").replace(/^.*\) /, "")[0];
      const exe = readlinkSync(`/proc/${name}/exe`);
      if (state !== "Z" && exe.startsWith(`${folder}/`) && exe.endsWith("/lumenary-desktop"))
        found.push({ pid: Number(name), exe });
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

function dialogStates(desktop: Desktop): DialogState[] {
  return desktop.output.filter((line) => line.includes("E2E dialog ")).map(reported);
}

// Serves latest.json and the package from memory; the package goes out in
// slices over about three seconds, with its length announced, so the download
// shows its progress the way a real one does.
async function serveRelease(files: Map<string, Buffer>): Promise<Server> {
  const server = createServer((request, response) => {
    const body = files.get(request.url ?? "");
    if (!body) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "Content-Length": body.length });
    if (!request.url?.endsWith(".tar.gz")) {
      response.end(body);
      return;
    }
    const slices = 40;
    const size = Math.ceil(body.length / slices);
    let offset = 0;
    const send = () => {
      if (response.destroyed) return;
      const slice = body.subarray(offset, offset + size);
      offset += slice.length;
      if (offset >= body.length) response.end(slice);
      else response.write(slice, () => setTimeout(send, 75));
    };
    send();
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  return server;
}

let server: Server | undefined;
test.afterEach(async () => {
  server?.closeAllConnections();
  await new Promise((done) => (server ? server.close(done) : done(undefined)));
  server = undefined;
});

/**
 * A temporary HOME with the app installed in ~/.local as `make install` does,
 * and a local update server offering the next version signed with a key made
 * here. With `tampered`, one byte of the package changes after signing.
 */
async function prepare(lumenary: DesktopRun, tampered: boolean) {
  const work = lumenary.scratch("lumenary-update-");
  const home = join(work, "home");
  const prefix = join(home, ".local");
  mkdirSync(home);
  await run(join(root, "tools/install-user.sh"), [buildDir, prefix]);
  const lib = join(prefix, "lib/lumenary");

  const tool = join(binDir, "lumenary-release");
  const keys = join(work, "keys");
  const publicKey = (await run(tool, ["keygen", "--out", keys])).stdout.trim();

  // The next version's package: its shell with the build's other two programs.
  const staging = join(work, "staging");
  mkdirSync(staging);
  copyFileSync(join(nextBuild, "lumenary-desktop"), join(staging, "lumenary-desktop"));
  for (const name of ["lumenary-watch", "lumenary"]) {
    copyFileSync(join(binDir, name), join(staging, name));
  }
  const packageName = `lumenary-${next}-linux-x86_64.tar.gz`;
  const packagePath = join(work, packageName);
  await run("tar", [
    "--create",
    "--gzip",
    "--owner=0",
    "--group=0",
    "--numeric-owner",
    "--file",
    packagePath,
    "-C",
    staging,
    "lumenary-desktop",
    "lumenary-watch",
    "lumenary",
  ]);
  await run(tool, ["sign", "--key", keys, packagePath]);
  const packageBytes = readFileSync(packagePath);
  if (tampered) packageBytes[packageBytes.length >> 1] ^= 0x01;

  const files = new Map<string, Buffer>();
  server = await serveRelease(files);
  const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  await run(tool, [
    "manifest",
    "--version",
    next,
    "--url",
    `${origin}/${packageName}`,
    "--signature",
    `${packagePath}.minisig`,
    "--notes",
    "Faster start",
    "--out",
    join(work, "latest.json"),
  ]);
  files.set("/latest.json", readFileSync(join(work, "latest.json")));
  files.set(`/${packageName}`, packageBytes);
  return { home, prefix, lib, publicKey, origin };
}

async function startInstalled(lumenary: DesktopRun, setup: Awaited<ReturnType<typeof prepare>>) {
  await lumenary.api();
  const desktop = await lumenary.desktop({
    executable: join(setup.prefix, "bin/lumenary-desktop"),
    home: setup.home,
    script: pageScript,
    env: {
      LUMENARY_TEST_UPDATE_ORIGIN: setup.origin,
      LUMENARY_TEST_UPDATE_PUBLIC_KEY: setup.publicKey,
      LUMENARY_URL_OPENER: join(here, "login-with-curl.sh"),
      LUMENARY_TEST_EMAIL: "desk-update@example.com",
    },
  });
  expect(reported(await desktop.waitForLine(/E2E (version|failure) /, 60_000))).toBe(installed);
  await desktop.waitForLine(/E2E (signed-in|failure) /, 60_000);
  expect(desktop.output.find((line) => line.includes("E2E failure "))).toBeUndefined();
  return desktop;
}

async function offerFromMenu(app: Desktop) {
  // The menu's "Check for Updates…", activated the way the desktop does.
  await app.activateAction("check-for-updates");
  await app.waitForLine(/E2E dialog .*A new version of Lumenary is ready/, 30_000);
  await app.screenshot(test.info().outputPath("update-available.png"));
}

const available: DialogState = {
  title: "A new version of Lumenary is ready",
  body: `You’re currently on Lumenary version ${installed}. Version ${next} is available.`,
  buttons: ["Later", "Install and Relaunch"],
};

test("Check for Updates… installs the signed newer version and relaunches as it", async ({
  lumenary,
}) => {
  test.setTimeout(240_000);
  const setup = await prepare(lumenary, false);
  const app = await startInstalled(lumenary, setup);
  // Signing in provisioned the ingest agent; its autostart entry must outlive
  // the version folder it was installed from.
  const autostart = join(setup.home, ".config/autostart/lumenary-watch.desktop");
  await expect
    .poll(() => existsSync(autostart), {
      message: "signing in provisions the ingest agent's autostart entry",
      timeout: 30_000,
    })
    .toBe(true);
  await offerFromMenu(app);
  const firstPid = appProcesses(setup.lib).map((entry) => entry.pid);
  expect(firstPid).toHaveLength(1);

  await app.waitForLine(/E2E dialog .*Installing Lumenary update…/, 30_000);
  await app.waitForLine(/E2E dialog .* — [3-9]\d%\./, 30_000);
  await app.screenshot(test.info().outputPath("update-installing.png"));
  expect(reported(await waitForOutput(app, /E2E relaunched /, 90_000))).toBe(next);

  // What the dialog showed: the offer, then the download's progress in whole
  // percentages that only grow, ending at 100.
  const states = dialogStates(app);
  const offered = states.findIndex((state) => state.title === available.title);
  expect(states[offered]).toEqual(available);
  const installing = states.slice(offered + 1);
  const downloading = `You’re currently on Lumenary version ${installed}. Downloading version ${next}`;
  const percents: number[] = [];
  for (const state of installing) {
    expect(state.title).toBe("Installing Lumenary update…");
    expect(state.buttons).toEqual([]);
    const percent = state.body.slice(downloading.length).match(/^ — (\d+)%\.$/);
    if (percent) percents.push(Number(percent[1]));
    else expect(state.body).toBe(`${downloading}….`);
  }
  expect(percents.length).toBeGreaterThan(2);
  expect(percents).toEqual([...percents].sort((a, b) => a - b));
  expect(percents.at(-1)).toBe(100);

  // The relaunched process is the newly installed executable, and the first
  // one is gone.
  const newVersionFolder = join(setup.lib, next);
  await expect
    .poll(() => appProcesses(setup.lib).map((entry) => entry.exe))
    .toEqual([join(newVersionFolder, "lumenary-desktop")]);
  expect(appProcesses(setup.lib).map((entry) => entry.pid)).not.toEqual(firstPid);
  expect(readlinkSync(join(setup.lib, "current"))).toBe(next);
  // Once the new version has started, the previous one is removed; nothing of
  // the download is left in the cache.
  await expect.poll(() => existsSync(join(setup.lib, installed)), { timeout: 20_000 }).toBe(false);
  expect(readdirSync(setup.lib).sort()).toEqual(
    ["current", "install-manifest.txt", "install-manifest.txt.dirs", next].sort(),
  );
  expect(readdirSync(join(setup.home, ".cache/lumenary/updates"))).toEqual([]);
  const agent = join(setup.lib, "current/lumenary-watch");
  expect(readFileSync(autostart, "utf8").split("\n")).toContain(`Exec="${agent}" agent`);
  expect(existsSync(agent)).toBe(true);

  // Stopping the relaunched app leaves nothing of it running.
  await app.stop();
  expect(app.groupAlive()).toBe(false);
  expect(appProcesses(setup.lib)).toEqual([]);
});

test("a package changed after signing is refused and the installed version stays", async ({
  lumenary,
}) => {
  test.setTimeout(240_000);
  const setup = await prepare(lumenary, true);
  const app = await startInstalled(lumenary, setup);
  await offerFromMenu(app);
  const running = appProcesses(setup.lib);

  const failure = reported(
    await app.waitForLine(/E2E dialog .*Couldn’t check for updates/, 60_000),
  ) as DialogState;
  await app.screenshot(test.info().outputPath("update-refused.png"));
  expect(failure).toEqual({
    title: "Couldn’t check for updates",
    body:
      `You’re currently on Lumenary version ${installed}. We couldn’t reach the update service. ` +
      "The update package failed signature verification (the package does not match its " +
      "signature); it was deleted.",
    buttons: ["Cancel", "Try Again"],
  });
  expect(reported(await app.waitForLine(/E2E version-after-failure /))).toBe(installed);

  // Still the installed version, in the same process; nothing of the refused
  // package was unpacked or kept.
  expect(readlinkSync(join(setup.lib, "current"))).toBe(installed);
  expect(readdirSync(setup.lib).sort()).toEqual(
    ["current", "install-manifest.txt", "install-manifest.txt.dirs", installed].sort(),
  );
  expect(appProcesses(setup.lib)).toEqual(running);
  expect(running.map((entry) => entry.exe)).toEqual([
    join(setup.lib, installed, "lumenary-desktop"),
  ]);
  expect(readdirSync(join(setup.home, ".cache/lumenary/updates"))).toEqual([]);
  expect(app.output.filter((line) => line.includes("E2E relaunched "))).toEqual([]);
});
