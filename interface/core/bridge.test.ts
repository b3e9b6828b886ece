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

  it.each<[string, "shell" | "refusing shell" | "browser", string, string[], boolean]>([
    [
      "the shell opens an https link",
      "shell",
      "https://linear.app/oauth",
      ["https://linear.app/oauth"],
      false,
    ],
    [
      "a refusing shell opens no second copy of the app",
      "refusing shell",
      "https://example.com/pr/1",
      [],
      false,
    ],
    ["a browser opens a noopener window", "browser", "mailto:a@example.com", [], true],
    ["a relative path is never opened in the shell", "shell", "/settings", [], false],
    ["a relative path is never opened in a browser", "browser", "/settings", [], false],
  ])("%s", async (_name, host, url, shellOpened, windowOpened) => {
    const shell =
      host === "browser"
        ? undefined
        : installFakeBridge({ openerFails: host === "refusing shell" });
    if (shell) cleanups.push(() => shell.uninstall());
    const open = vi.fn();
    const global = globalThis as { window?: { open?: unknown } };
    if (global.window === undefined) {
      global.window = {};
      cleanups.push(() => {
        delete global.window;
      });
    }
    global.window.open = open;
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await openExternalUrl(url);
    warn.mockRestore();
    if (shell) expect(shell.openedUrls).toEqual(shellOpened);
    if (windowOpened) expect(open).toHaveBeenCalledWith(url, "_blank", "noopener");
    else expect(open).not.toHaveBeenCalled();
  });
});
