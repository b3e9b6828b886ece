import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { type CommandHandler, type FakeBridge, installFakeBridge } from "../testing/fakeBridge";
import { FakeFetch } from "../testing/fakeFetch";
import { activateTestSession } from "../testing/testSession";
import { resetApiClientForTests } from "./apiClient";
import {
  createApiToken,
  DAEMON_TOKEN_NAME,
  installIngestDaemon,
  provisionIngestDaemon,
  readIngestDaemonStatus,
  storeDaemonCredential,
  uninstallIngestDaemon,
} from "./daemon";

const ORIGIN = "http://127.0.0.1:3847";
let net: FakeFetch;
let shell: FakeBridge | undefined;

function signedIn() {
  activateTestSession({ apiOrigin: ORIGIN, sessionIdentity: "credential:x" });
}

function desktop(commands: Record<string, CommandHandler>) {
  shell = installFakeBridge({ fetch: net.fetch, commands });
  return shell;
}

beforeEach(() => {
  resetApiClientForTests();
  net = new FakeFetch();
});

afterEach(() => {
  shell?.uninstall();
  shell = undefined;
  vi.restoreAllMocks();
});

describe("readIngestDaemonStatus", () => {
  it.each([
    ["lumenary-watch 1.0\nwatch agent: running\n", "running"],
    ["watch agent:installed", "installed"],
    ["watch agent:   not-installed", "not-installed"],
    ["watch agent: installed\nwatch agent: running", "installed"],
    ["nothing to report", "not-installed"],
  ])("reads %j as %s", async (report, status) => {
    desktop({ watch_daemon_status: () => report });
    expect(await readIngestDaemonStatus()).toBe(status);
  });

  it("reads a failing command as unavailable", async () => {
    desktop({
      watch_daemon_status: () => {
        throw "sidecar not found";
      },
    });
    expect(await readIngestDaemonStatus()).toBe("unavailable");
  });
});

describe("in a browser", () => {
  it("is unavailable and desktop-only, without any request", async () => {
    net.install();
    try {
      expect(await readIngestDaemonStatus()).toBe("unavailable");
      expect(await provisionIngestDaemon()).toBe("unavailable");
      await expect(installIngestDaemon(ORIGIN)).rejects.toThrow(
        "The ingest daemon is desktop-only.",
      );
      await expect(storeDaemonCredential("t")).resolves.toBeUndefined();
      await expect(uninstallIngestDaemon()).resolves.toBeUndefined();
      expect(net.requests).toHaveLength(0);
    } finally {
      net.restore();
    }
  });
});

describe("createApiToken failures", () => {
  it.each([
    [{ status: 400, json: { error: "Name taken" } }, "Name taken"],
    [{ status: 500, text: "<html>oops</html>" }, "Failed to create token: 500"],
  ])("answered %j fails with %j", async (answer, message) => {
    desktop({});
    signedIn();
    net.route("POST", "/tokens", answer);
    await expect(createApiToken("x")).rejects.toThrow(message);
  });
});

describe("provisionIngestDaemon", () => {
  it("re-installs a running daemon with the current origin and creates no token", async () => {
    signedIn();
    const bridge = desktop({
      watch_daemon_status: () => "watch agent: running",
      install_watch_daemon: () => null,
    });
    expect(await provisionIngestDaemon()).toBe("running");
    expect(net.requests).toHaveLength(0);
    expect(bridge.invocations.map((i) => i.name)).toEqual([
      "watch_daemon_status",
      "install_watch_daemon",
      "watch_daemon_status",
    ]);
    expect(bridge.invocations[1]?.args).toEqual({ memoryUrl: ORIGIN });
  });

  it("revokes earlier daemon tokens, creates and stores a new one, installs", async () => {
    signedIn();
    let installed = false;
    const bridge = desktop({
      watch_daemon_status: () => `watch agent: ${installed ? "running" : "not-installed"}`,
      store_daemon_credential: () => null,
      install_watch_daemon: () => {
        installed = true;
        return null;
      },
    });
    net.route("GET", "/tokens", {
      json: {
        tokens: [
          { id: "t1", name: DAEMON_TOKEN_NAME, revoked_at: null },
          { id: "t/2", name: DAEMON_TOKEN_NAME, revoked_at: null },
          { id: "t3", name: DAEMON_TOKEN_NAME, revoked_at: "2025-01-01T00:00:00Z" },
          { id: "t4", name: "CI token", revoked_at: null },
        ],
      },
    });
    net.route("DELETE", /\/tokens\//, { status: 204 });
    net.route("POST", "/tokens", { json: { token: "lmn_fresh", id: "t5" } });
    expect(await provisionIngestDaemon()).toBe("running");
    expect(net.requests.map((r) => `${r.method} ${r.url.slice(ORIGIN.length)}`)).toEqual([
      "GET /tokens",
      "DELETE /tokens/t1",
      "DELETE /tokens/t%2F2",
      "POST /tokens",
    ]);
    expect(net.requests[3]?.body).toBe(JSON.stringify({ name: DAEMON_TOKEN_NAME }));
    expect(bridge.invocations.find((i) => i.name === "store_daemon_credential")?.args).toEqual({
      token: "lmn_fresh",
    });
  });

  it("warns and returns the last known status when a step fails", async () => {
    signedIn();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    desktop({ watch_daemon_status: () => "watch agent: not-installed" });
    net.route("GET", "/tokens", { status: 500 });
    net.route("POST", "/tokens", { status: 403, json: { error: "Token limit reached" } });
    expect(await provisionIngestDaemon()).toBe("not-installed");
    expect(warn).toHaveBeenCalledWith("[daemon] auto-install skipped: Token limit reached");
  });

  it("keeps the last known status when the status cannot be read again", async () => {
    signedIn();
    let reads = 0;
    desktop({
      watch_daemon_status: () => {
        reads += 1;
        if (reads > 1) throw "sidecar busy";
        return "watch agent: running";
      },
      install_watch_daemon: () => null,
    });
    expect(await provisionIngestDaemon()).toBe("running");
    expect(reads).toBe(2);
  });

  it("stops at an unavailable status", async () => {
    const bridge = desktop({
      watch_daemon_status: () => {
        throw "no sidecar";
      },
    });
    expect(await provisionIngestDaemon()).toBe("unavailable");
    expect(bridge.invocations).toHaveLength(1);
  });
});
