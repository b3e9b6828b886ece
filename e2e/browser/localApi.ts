// Starts `lumenary serve` for a test on an ephemeral port with a temporary data
// directory; it serves the built interface, so `origin` is the browser app.
import { type ChildProcess, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const here = new URL(".", import.meta.url).pathname;
const binDir = process.env.LUMENARY_BIN_DIR ?? resolve(here, "../../build/bin");
const staticDir = resolve(here, "../../interface/dist");

export interface LocalApi {
  origin: string;
  dataDir: string;
  output: string[];
  stop(): Promise<void>;
}

/** The interface talks to the local API on its fixed port, so the tests use it too. */
export const LOCAL_API_PORT = 3847;

async function portIsFree(port: number): Promise<boolean> {
  const { createServer } = await import("node:net");
  return new Promise((done) => {
    const probe = createServer();
    probe.once("error", () => done(false));
    probe.listen(port, "127.0.0.1", () => probe.close(() => done(true)));
  });
}

export async function startLocalApi(extraArgs: string[] = []): Promise<LocalApi> {
  if (!(await portIsFree(LOCAL_API_PORT))) {
    throw new Error(
      `127.0.0.1:${LOCAL_API_PORT} is busy: stop the running "lumenary serve" before the end-to-end tests`,
    );
  }
  const dataDir = mkdtempSync(join(tmpdir(), "lumenary-api-"));
  const child: ChildProcess = spawn(
    join(binDir, "lumenary"),
    [
      "serve",
      "--port",
      String(LOCAL_API_PORT),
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
  return {
    origin,
    dataDir,
    output,
    async stop() {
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

/**
 * Whether this build of the local API answers the provider operations (model
 * keys, usage): an unknown path is answered with the interface's page, an
 * operation with JSON (here a 401, since no one signs in).
 */
export async function hasProviderOperations(origin: string): Promise<boolean> {
  const answer = await fetch(`${origin}/model-keys`);
  return (answer.headers.get("content-type") ?? "").includes("application/json");
}
