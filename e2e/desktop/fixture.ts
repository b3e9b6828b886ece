// The desktop specs' start and stop: `lumenary` starts local APIs, desktop
// shells (each with its own Xvfb, session bus and temporary HOME) and scratch
// folders for one test, and stops and removes all of them when the test ends,
// passed or failed — shells first, then the APIs they talk to.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test as base } from "@playwright/test";
import { type LocalApi, type LocalApiOptions, startLocalApi } from "../browser/localApi";
import { type Desktop, type DesktopOptions, startDesktop } from "./desktop";

export class DesktopRun {
  private readonly desktops: Desktop[] = [];
  private readonly apis: LocalApi[] = [];
  private readonly folders: string[] = [];

  /** `lumenary serve` on a port of its own with a temporary data dir. */
  async api(extraArgs: string[] = [], options: LocalApiOptions = {}): Promise<LocalApi> {
    const api = await startLocalApi(extraArgs, options);
    this.apis.push(api);
    return api;
  }

  /** The shell, pointed at the API started last unless told otherwise. */
  async desktop(options: DesktopOptions = {}): Promise<Desktop> {
    const desktop = await startDesktop(options);
    this.desktops.push(desktop);
    return desktop;
  }

  /** A temporary folder removed when the test ends. */
  scratch(prefix: string): string {
    const folder = mkdtempSync(join(tmpdir(), prefix));
    this.folders.push(folder);
    return folder;
  }

  async stop(): Promise<void> {
    for (const desktop of this.desktops.splice(0).reverse()) await desktop.stop();
    for (const api of this.apis.splice(0).reverse()) await api.stop();
    for (const folder of this.folders.splice(0)) rmSync(folder, { recursive: true, force: true });
  }
}

export const test = base.extend<{ lumenary: DesktopRun }>({
  // biome-ignore lint/correctness/noEmptyPattern: Playwright reads which fixtures a fixture uses from this pattern
  lumenary: async ({}, use) => {
    const run = new DesktopRun();
    try {
      await use(run);
    } finally {
      await run.stop();
    }
  },
});

export { expect } from "@playwright/test";
