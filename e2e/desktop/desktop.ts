// Drives the real desktop shell for tests: each `startDesktop` gets its own
// Xvfb display, session bus and temporary HOME, and the app runs in its own
// process group so everything it started is stopped with it.
//
// The shell's test mode (LUMENARY_TEST_MODE=1) writes page console lines to its
// output and evaluates LUMENARY_TEST_SCRIPT after the page has loaded; tests
// talk to the page through `console.log` markers.
import { type ChildProcess, execFile, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { latestApiOrigin, unusedPort } from "../browser/localApi";

const run = promisify(execFile);
const here = new URL(".", import.meta.url).pathname;
export const binDir = process.env.LUMENARY_BIN_DIR ?? resolve(here, "../../build/bin");

export interface DesktopOptions {
  script?: string;
  /** The shell to start; the build's own by default. */
  executable?: string;
  env?: Record<string, string>;
  home?: string;
  /**
   * The local API the shell talks to: the one the test started last by
   * default, else a port where nothing listens (never a user's API on 3847).
   */
  apiOrigin?: string;
}

export class Desktop {
  readonly output: string[] = [];
  /** When each output line arrived (Date.now()), by index. */
  readonly outputTimes: number[] = [];
  exitTime = 0;
  private waiters: Array<() => void> = [];
  exitCode: number | null = null;
  private exited: Promise<number | null>;

  constructor(
    readonly display: string,
    readonly home: string,
    private readonly xvfb: ChildProcess,
    readonly app: ChildProcess,
    private readonly ownsHome: boolean,
  ) {
    const collect = (chunk: Buffer) => {
      for (const line of chunk.toString("utf8").split("\n")) {
        if (!line) continue;
        this.output.push(line);
        this.outputTimes.push(Date.now());
      }
      for (const wake of this.waiters.splice(0)) wake();
    };
    app.stdout?.on("data", collect);
    app.stderr?.on("data", collect);
    this.exited = new Promise((done) =>
      app.on("exit", (code, signal) => {
        this.exitCode = code ?? (signal ? 128 : null);
        this.exitTime = Date.now();
        for (const wake of this.waiters.splice(0)) wake();
        done(this.exitCode);
      }),
    );
  }

  /** Waits for an output line matching `pattern`; fails early when the app exits. */
  async waitForLine(pattern: RegExp, timeoutMs = 30_000): Promise<string> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const line = this.output.find((entry) => pattern.test(entry));
      if (line) return line;
      if (this.exitCode !== null) {
        throw new Error(`app exited (${this.exitCode}) before ${pattern}:\n${this.log()}`);
      }
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${pattern}:\n${this.log()}`);
      await new Promise<void>((wake) => {
        const timer = setTimeout(wake, Math.min(left, 250));
        this.waiters.push(() => {
          clearTimeout(timer);
          wake();
        });
      });
    }
  }

  /** When the first line matching `pattern` arrived; 0 when none did. */
  lineTime(pattern: RegExp): number {
    const index = this.output.findIndex((entry) => pattern.test(entry));
    return index < 0 ? 0 : (this.outputTimes[index] ?? 0);
  }

  log(): string {
    return this.output.slice(-60).join("\n");
  }

  async x(command: string, ...args: string[]): Promise<string> {
    const { stdout } = await run(command, args, { env: { ...process.env, DISPLAY: this.display } });
    return stdout.trim();
  }

  /** Id of the visible main window (GTK's hidden helper window comes first otherwise). */
  async mainWindow(timeoutMs = 20_000): Promise<string> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      try {
        const ids = await this.x("xdotool", "search", "--onlyvisible", "--name", "^Lumenary$");
        const first = ids.split("\n")[0];
        if (first) return first;
      } catch {
        // not mapped yet
      }
      if (Date.now() > deadline) throw new Error(`main window never appeared:\n${this.log()}`);
      await new Promise((wake) => setTimeout(wake, 200));
    }
  }

  /**
   * Activates an application action over the app's session bus, as the desktop
   * environment would (the test-mode app is non-unique, so its actions are
   * exported under its connection's unique name).
   */
  async activateAction(action: string): Promise<void> {
    const line = await this.waitForLine(/lumenary-test: bus /);
    const address = line.replace(/^.*lumenary-test: bus /, "").trim();
    const bus = ["--address", address];
    const names = await run("gdbus", [
      "call",
      ...bus,
      "--dest",
      "org.freedesktop.DBus",
      "--object-path",
      "/org/freedesktop/DBus",
      "--method",
      "org.freedesktop.DBus.ListNames",
    ]);
    const path = `/${(process.env.LUMENARY_APP_ID ?? "com.lumenary.desktop").replaceAll(".", "/")}`;
    for (const name of names.stdout.match(/:1\.\d+/g) ?? []) {
      try {
        await run("gdbus", [
          "call",
          ...bus,
          "--dest",
          name,
          "--object-path",
          path,
          "--method",
          "org.gtk.Actions.Activate",
          action,
          "[]",
          "{}",
        ]);
        return;
      } catch {
        // another connection on the bus
      }
    }
    throw new Error(`no connection exports the action ${action}:\n${this.log()}`);
  }

  async isWindowVisible(): Promise<boolean> {
    try {
      return (await this.x("xdotool", "search", "--onlyvisible", "--name", "^Lumenary$")) !== "";
    } catch {
      return false;
    }
  }

  async closeWindow(id: string): Promise<void> {
    await this.x("python3", join(here, "x11-close-window.py"), id);
  }

  async screenshot(path: string): Promise<void> {
    await this.x("import", "-window", "root", path);
  }

  waitForExit(timeoutMs = 15_000): Promise<number | null> {
    return Promise.race([
      this.exited,
      new Promise<number | null>((_, fail) =>
        setTimeout(() => fail(new Error(`app did not exit:\n${this.log()}`)), timeoutMs),
      ),
    ]);
  }

  /** Whether any process of the app's group runs (a relaunched app outlives the first one). */
  groupAlive(): boolean {
    if (!this.app.pid) return false;
    try {
      process.kill(-this.app.pid, 0);
      return true;
    } catch {
      return false;
    }
  }

  async stop(): Promise<void> {
    if (this.app.pid && (this.exitCode === null || this.groupAlive())) {
      try {
        process.kill(-this.app.pid, "SIGTERM");
      } catch {
        // already gone
      }
      const deadline = Date.now() + 3000;
      while ((this.exitCode === null || this.groupAlive()) && Date.now() < deadline) {
        await Promise.race([this.exited, new Promise((wake) => setTimeout(wake, 100))]);
      }
      if (this.exitCode === null || this.groupAlive()) {
        try {
          process.kill(-this.app.pid, "SIGKILL");
        } catch {
          // already gone
        }
      }
    }
    // Signing in provisions the ingest daemon, which starts its agent outside the
    // app's process group: uninstall it the way the product would.
    await run(join(binDir, "lumenary-watch"), ["watch", "--uninstall"], {
      env: { ...process.env, ...homeEnvironment(this.home) },
    }).catch(() => undefined);
    this.xvfb.kill("SIGTERM");
    if (this.ownsHome) rmSync(this.home, { recursive: true, force: true });
  }
}

/**
 * Everything the app and the ingest agent it provisions keep lives in the
 * temporary HOME; the agent is never handed to the user's systemd (its
 * sidecar finds no systemctl and falls back to the HOME's autostart entry).
 */
function homeEnvironment(home: string): Record<string, string> {
  return {
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_STATE_HOME: join(home, ".local/state"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_RUNTIME_DIR: "",
    LUMENARY_WATCH_SYSTEMCTL: join(home, "no-systemctl"),
  };
}

async function startXvfb(): Promise<{ xvfb: ChildProcess; display: string }> {
  const xvfb = spawn(
    "Xvfb",
    ["-displayfd", "3", "-screen", "0", "1024x1000x24", "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "ignore", "pipe"] },
  );
  const display = await new Promise<string>((done, fail) => {
    let text = "";
    const pipe = xvfb.stdio[3];
    if (!pipe) return fail(new Error("Xvfb gave no display pipe"));
    pipe.on("data", (chunk: Buffer) => {
      text += chunk.toString();
      if (text.includes("\n")) done(`:${text.trim()}`);
    });
    xvfb.on("exit", (code) => fail(new Error(`Xvfb exited with ${code}`)));
    setTimeout(() => fail(new Error("Xvfb did not start")), 10_000);
  });
  return { xvfb, display };
}

export async function startDesktop(options: DesktopOptions = {}): Promise<Desktop> {
  const apiOrigin =
    options.apiOrigin ?? latestApiOrigin() ?? `http://127.0.0.1:${await unusedPort()}`;
  const { xvfb, display } = await startXvfb();
  const ownsHome = options.home === undefined;
  const home = options.home ?? mkdtempSync(join(tmpdir(), "lumenary-home-"));
  // The session bus address is printed first so tests can reach the app's
  // exported actions (org.gtk.Actions) the way a desktop environment does.
  const app = spawn(
    "dbus-run-session",
    [
      "--",
      "sh",
      "-c",
      'echo "lumenary-test: bus $DBUS_SESSION_BUS_ADDRESS" >&2; exec "$0"',
      options.executable ?? join(binDir, "lumenary-desktop"),
    ],
    {
      detached: true,
      stdio: ["ignore", "pipe", "pipe"],
      env: {
        ...process.env,
        DISPLAY: display,
        ...homeEnvironment(home),
        LUMENARY_TEST_MODE: "1",
        LUMENARY_TEST_API_ORIGIN: apiOrigin,
        LUMENARY_TEST_SCRIPT: options.script ?? "",
        LUMENARY_URL_OPENER: "true",
        WEBKIT_DISABLE_DMABUF_RENDERER: "1",
        GSK_RENDERER: "cairo",
        ...options.env,
      },
    },
  );
  return new Desktop(display, home, xvfb, app, ownsHome);
}

/**
 * Page-side helpers for test scripts: `report(name, value)` logs an "E2E" line
 * the test waits for; `waitFor(find, what, tries)` polls every 50 ms, 600 times
 * (30 s) unless told otherwise; `signIn()` takes the first-run flow as done,
 * presses "Sign in" and answers the composer once the chat layout shows.
 */
export const PAGE_HELPERS = `
  const report = (name, value) => console.log("E2E " + name + " " + JSON.stringify(value));
  const waitFor = async (find, what, tries = 600) => {
    for (let i = 0; i < tries; i++) {
      const found = find();
      if (found) return found;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error("never found " + what);
  };
  const signIn = async () => {
    localStorage.setItem("lumenary.onboarded", "1");
    const signInButton = () =>
      [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Sign in");
    (await waitFor(signInButton, "the Sign in button")).click();
    return waitFor(() => document.querySelector('textarea[placeholder="Reply..."]'), "the composer");
  };
  // Clicks the button with exactly this label, else the first whose label starts with it.
  const clickButton = async (text) => {
    const find = () => {
      const all = [...document.querySelectorAll("button")];
      return (
        all.find((b) => b.textContent.trim() === text) ??
        all.find((b) => b.textContent.trim().startsWith(text))
      );
    };
    (await waitFor(find, text)).click();
  };
`;

/** A page report's line without whatever the console put before it. */
export const reportedLine = (line: string) => line.slice(line.indexOf("E2E "));
