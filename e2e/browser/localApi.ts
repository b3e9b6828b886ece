// Starts `lumenary serve` for a test on a port of its own (never 3847, where a
// user's own API may run) with a temporary data directory; it serves the built
// interface, so `origin` is the browser app, and that page talks to its server.
import { type ChildProcess, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const here = new URL(".", import.meta.url).pathname;
export const binDir = process.env.LUMENARY_BIN_DIR ?? resolve(here, "../../build/bin");
const staticDir = resolve(here, "../../interface/dist");

export interface LocalApi {
  origin: string;
  dataDir: string;
  output: string[];
  stop(): Promise<void>;
}

let latestOrigin: string | undefined;

/** The origin of the API a test started last (the desktop shell is pointed at it). */
export function latestApiOrigin(): string | undefined {
  return latestOrigin;
}

/** A loopback port nothing listens on right now. */
export async function unusedPort(): Promise<number> {
  const { createServer } = await import("node:net");
  return new Promise((done, fail) => {
    const probe = createServer();
    probe.once("error", fail);
    probe.listen(0, "127.0.0.1", () => {
      const address = probe.address();
      const port = typeof address === "object" && address ? address.port : 0;
      probe.close(() => done(port));
    });
  });
}

export interface LocalApiOptions {
  /** A fixed port (for a test that needs the address before the server runs); a free one by default. */
  port?: number;
}

export async function startLocalApi(
  extraArgs: string[] = [],
  options: LocalApiOptions = {},
): Promise<LocalApi> {
  const dataDir = mkdtempSync(join(tmpdir(), "lumenary-api-"));
  const child: ChildProcess = spawn(
    join(binDir, "lumenary"),
    [
      "serve",
      "--port",
      String(options.port ?? 0),
      "--data-dir",
      dataDir,
      "--static-dir",
      staticDir,
      ...extraArgs,
    ],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  const output: string[] = [];
  const origin = await new Promise<string>((done, fail) => {
    const timer = setTimeout(
      () => fail(new Error(`lumenary serve did not start:\n${output.join("\n")}`)),
      15_000,
    );
    const collect = (chunk: Buffer) => {
      for (const line of chunk.toString().split("\n")) {
        if (!line) continue;
        output.push(line);
        const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(line);
        if (match?.[1]) {
          clearTimeout(timer);
          done(match[1]);
        }
      }
    };
    child.stdout?.on("data", collect);
    child.stderr?.on("data", collect);
    child.on("exit", (code) => {
      clearTimeout(timer);
      fail(new Error(`lumenary serve exited with ${code}:\n${output.join("\n")}`));
    });
  });
  latestOrigin = origin;
  return {
    origin,
    dataDir,
    output,
    async stop() {
      if (latestOrigin === origin) latestOrigin = undefined;
      if (child.exitCode === null) {
        const exited = new Promise((wake) => child.on("exit", wake));
        child.kill("SIGTERM");
        await Promise.race([exited, new Promise((wake) => setTimeout(wake, 5000))]);
        if (child.exitCode === null) child.kill("SIGKILL");
      }
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}
