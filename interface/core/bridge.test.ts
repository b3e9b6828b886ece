import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../testing/fakeBridge";
import { FakeFetch } from "../testing/fakeFetch";
import { httpFetch, invokeShellCommand, isDesktopShell, openExternalUrl } from "./bridge";

const cleanups: (() => void)[] = [];
afterEach(() => {
  while (cleanups.length) cleanups.pop()!();
});

describe("bridge", () => {
  it("detects the shell on every call", () => {
    expect(isDesktopShell()).toBe(false);
    const shell = installFakeBridge();
    expect(isDesktopShell()).toBe(true);
    shell.uninstall();
    expect(isDesktopShell()).toBe(false);
  });

  it("sends requests through the shell's HTTP service inside the shell, else through fetch", async () => {
    const browser = new FakeFetch().install();
    cleanups.push(() => browser.restore());
    browser.route("GET", "/health", { text: "browser" });
    expect(await (await httpFetch("http://127.0.0.1:3847/health")).text()).toBe("browser");

    const native = new FakeFetch().route("GET", "/health", { text: "native" });
    const shell = installFakeBridge({ fetch: native.fetch });
    cleanups.push(() => shell.uninstall());
    expect(await (await httpFetch("http://127.0.0.1:3847/health")).text()).toBe("native");
    expect(browser.requests).toHaveLength(1);
  });

  it("passes command results and failures through", async () => {
    const shell = installFakeBridge({
      commands: {
        watch_daemon_status: () => "watch agent: running",
        install_watch_daemon: () => {
          throw "sidecar missing";
        },
      },
    });
    cleanups.push(() => shell.uninstall());
    expect(await invokeShellCommand("watch_daemon_status")).toBe("watch agent: running");
    await expect(invokeShellCommand("install_watch_daemon", { memoryUrl: "x" })).rejects.toThrow(
      "sidecar missing",
    );
    expect(shell.invocations[1]).toEqual({
      name: "install_watch_daemon",
      args: { memoryUrl: "x" },
    });
  });

  it("opens external URLs with the shell, falling back to a noopener window", async () => {
    const shell = installFakeBridge();
    cleanups.push(() => shell.uninstall());
    const open = vi.fn();
    (window as { open: unknown }).open = open;
    await openExternalUrl("https://linear.app/oauth");
    expect(shell.openedUrls).toEqual(["https://linear.app/oauth"]);
    expect(open).not.toHaveBeenCalled();
    shell.uninstall();

    const refusing = installFakeBridge({ openerFails: true });
    cleanups.push(() => refusing.uninstall());
    (window as { open: unknown }).open = open;
    await openExternalUrl("https://example.com/pr/1");
    expect(open).toHaveBeenCalledWith("https://example.com/pr/1", "_blank", "noopener");
  });
});
