import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../testing/fakeBridge";
import { controlledBody, FakeFetch } from "../testing/fakeFetch";
import { httpFetch, invokeShellCommand, isDesktopShell, openExternalUrl } from "./bridge";
import { classifyFailure } from "./failures";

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

  describe("the shell's failures take the browser's shape", () => {
    function shellFailing(failure: unknown) {
      const shell = installFakeBridge({
        fetch: () => Promise.reject(failure),
      });
      cleanups.push(() => shell.uninstall());
    }
    const url = "http://127.0.0.1:3847/auth/authorize-url?redirect_uri=x&state=s";

    it.each<[string, unknown]>([
      ["WebKit's text with the URL", new TypeError(`Load failed: ${url}`)],
      ["a failure string", `Load failed: ${url}`],
      ["an Error", new Error("Couldn't connect to server")],
    ])(
      "a request that could not be made (%s) rejects with TypeError Failed to fetch",
      async (_case, failure) => {
        shellFailing(failure);
        const rejection = await httpFetch(url).catch((e: unknown) => e);
        expect(rejection).toBeInstanceOf(TypeError);
        expect((rejection as Error).message).toBe("Failed to fetch");
        expect(classifyFailure(rejection, { scope: "chat", operation: "stream-turn" }).kind).toBe(
          "disconnected",
        );
        expect(classifyFailure(rejection, { scope: "work", operation: "read-work" })).toMatchObject(
          {
            kind: "disconnected",
            actionLabel: "Reconnect",
          },
        );
      },
    );

    it("keeps an abort the abort, with the signal's reason", async () => {
      const controller = new AbortController();
      const reason = new DOMException("The operation timed out.", "TimeoutError");
      const shell = installFakeBridge({
        fetch: (_input, init) =>
          new Promise((_, fail) =>
            init?.signal?.addEventListener("abort", () => fail(new TypeError("Load failed"))),
          ),
      });
      cleanups.push(() => shell.uninstall());
      const pending = httpFetch("http://127.0.0.1:3847/health", { signal: controller.signal });
      controller.abort(reason);
      await expect(pending).rejects.toBe(reason);
    });

    it("a body whose connection broke errors with TypeError network error", async () => {
      const body = controlledBody();
      const native = new FakeFetch().route("GET", "/chat", { body: body.stream });
      const shell = installFakeBridge({ fetch: native.fetch });
      cleanups.push(() => shell.uninstall());
      const response = await httpFetch("http://127.0.0.1:3847/chat");
      expect(response.status).toBe(200);
      const reader = response.body!.getReader();
      body.push("first");
      expect(new TextDecoder().decode((await reader.read()).value)).toBe("first");
      body.fail(new TypeError("Load failed: http://127.0.0.1:3847/chat"));
      const failure = await reader.read().catch((e: unknown) => e);
      expect(failure).toBeInstanceOf(TypeError);
      expect((failure as Error).message).toBe("network error");
    });

    it("a body aborted by its signal errors with the abort", async () => {
      const controller = new AbortController();
      const body = controlledBody();
      const native = new FakeFetch().route("GET", "/chat", { body: body.stream });
      const shell = installFakeBridge({ fetch: native.fetch });
      cleanups.push(() => shell.uninstall());
      const response = await httpFetch("http://127.0.0.1:3847/chat", { signal: controller.signal });
      controller.abort();
      await expect(response.text()).rejects.toMatchObject({ name: "AbortError" });
    });

    it("keeps the status, the headers and the whole body of a good response", async () => {
      const native = new FakeFetch().route("GET", "/me", {
        status: 201,
        headers: { "x-request-id": "r1" },
        chunks: ["ab", "cd"],
      });
      const shell = installFakeBridge({ fetch: native.fetch });
      cleanups.push(() => shell.uninstall());
      const response = await httpFetch("http://127.0.0.1:3847/me");
      expect(response.status).toBe(201);
      expect(response.headers.get("x-request-id")).toBe("r1");
      expect(await response.text()).toBe("abcd");
    });
  });
});
