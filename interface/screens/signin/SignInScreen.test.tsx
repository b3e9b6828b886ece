// @vitest-environment jsdom
import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { serviceMessageError } from "../../core/apiClient";
import { ShellCommandError } from "../../core/bridge";
import type { StoredSession } from "../../core/sessionStore";
import { installFakeBridge } from "../../testing/fakeBridge";
import { deferred } from "../../testing/fakeFetch";
import {
  SIGN_IN_TIMED_OUT,
  SignInScreen,
  signInErrorMessage,
  signInUnreachableMessage,
} from "./SignInScreen";

const session: StoredSession = { accessToken: "a", refreshToken: null, obtainedAt: "x" };

function operatorMessage(redirect: string) {
  return `Sign-in isn’t fully set up for this build yet — that’s on our side, not yours. (Operator fix: allowlist ${redirect} under Redirects in the WorkOS dashboard.)`;
}

let uninstall: (() => void) | undefined;
afterEach(() => {
  uninstall?.();
  uninstall = undefined;
});

describe("signInErrorMessage", () => {
  const browserRedirect = `${window.location.origin}/callback`;
  const service = (text: string) => serviceMessageError(text);
  it.each<[string, unknown, string]>([
    [
      "a service text naming redirect_uri",
      service("Invalid redirect_uri"),
      operatorMessage(browserRedirect),
    ],
    [
      "a service text naming a redirect URI",
      service("redirect URI is not allowlisted"),
      operatorMessage(browserRedirect),
    ],
    [
      "a service text naming Redirect-URI",
      service("Bad Redirect-URI"),
      operatorMessage(browserRedirect),
    ],
    [
      "a service text naming redirectUri",
      service("redirectUri missing"),
      operatorMessage(browserRedirect),
    ],
    [
      "the login redirect's error",
      new ShellCommandError("oauth_capture_code", "Login failed: invalid_redirect_uri"),
      operatorMessage(browserRedirect),
    ],
    ["two spaces are not one separator", service("redirect  uri"), "redirect  uri"],
    [
      "a client text that mentions redirect_uri",
      new Error("No redirect_uri was configured here"),
      "No redirect_uri was configured here",
    ],
    ["an empty message", new Error(""), "Sign-in failed. Please try again."],
    [
      "a shell failure",
      new ShellCommandError("oauth_capture_code", "Timed out waiting for the login callback."),
      "Timed out waiting for the login callback.",
    ],
    [
      "a network failure carrying the request URL",
      new TypeError(
        "Load failed: http://127.0.0.1:3847/auth/authorize-url?redirect_uri=http%3A%2F%2Flocalhost%3A4747%2Fcallback&state=s",
      ),
      signInUnreachableMessage(),
    ],
    ["the browser's network failure", new TypeError("Failed to fetch"), signInUnreachableMessage()],
    [
      "the request's time limit",
      new DOMException("The operation timed out.", "TimeoutError"),
      SIGN_IN_TIMED_OUT,
    ],
  ])("maps %s", (_case, failure, expected) => {
    expect(signInErrorMessage(failure)).toBe(expected);
  });

  it("names the desktop redirect inside the shell", () => {
    uninstall = installFakeBridge().uninstall;
    expect(signInErrorMessage(serviceMessageError("redirect_uri mismatch"))).toBe(
      operatorMessage("http://localhost:4747/callback"),
    );
  });

  it("tells the local API from the hosted service when nothing answers", () => {
    expect(signInUnreachableMessage("http://127.0.0.1:3847")).toBe(
      "Lumenary couldn’t reach its local API at http://127.0.0.1:3847. Start it with “lumenary serve”, then try again.",
    );
    expect(signInUnreachableMessage("https://api.example.com")).toBe(
      "Lumenary couldn’t reach its sign-in service. Check your connection, then try again.",
    );
  });
});

describe("desktop sign-in with the API not running", () => {
  it("says the API is unreachable, never the operator text or the request URL", async () => {
    const user = userEvent.setup();
    const shell = installFakeBridge({
      fetch: async (input) => {
        throw new TypeError(`Load failed: ${String(input)}`);
      },
    });
    uninstall = shell.uninstall;
    render(<SignInScreen onSignedIn={vi.fn()} />);
    await user.click(screen.getByRole("button", { name: "Sign in" }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe(signInUnreachableMessage());
    expect(shell.invocations.map((i) => i.name)).not.toContain("oauth_capture_code");
  });

  it("shows a refusal without a service text as the bare path and status", async () => {
    const user = userEvent.setup();
    uninstall = installFakeBridge({
      fetch: async () => new Response("<html>oops</html>", { status: 502 }),
    }).uninstall;
    render(<SignInScreen onSignedIn={vi.fn()} />);
    await user.click(screen.getByRole("button", { name: "Sign up" }));
    expect((await screen.findByRole("alert")).textContent).toBe("/auth/authorize-url failed (502)");
  });
});

describe("SignInScreen", () => {
  it("shows the product texts, the browser footer and the legal links", () => {
    render(<SignInScreen onSignedIn={vi.fn()} startSignIn={vi.fn()} />);
    expect(screen.getByText("Lumenary")).toBeTruthy();
    expect(
      screen.getByText("Your agents, held to the rules you've already taught them."),
    ).toBeTruthy();
    expect(screen.getByText(/Full power — live local sync/)).toBeTruthy();
    for (const [name, href] of [
      ["Terms", "/terms.html"],
      ["Privacy Policy", "/privacy.html"],
    ]) {
      const link = screen.getByRole("link", { name });
      expect(link.getAttribute("href")).toBe(href);
      expect(link.getAttribute("target")).toBe("_blank");
    }
    expect(document.querySelector(".auth-screen .auth-card")).toBeTruthy();
  });

  it("hides the footer inside the desktop shell", () => {
    uninstall = installFakeBridge().uninstall;
    render(<SignInScreen onSignedIn={vi.fn()} startSignIn={vi.fn()} />);
    expect(screen.queryByText(/Full power/)).toBeNull();
  });

  it("reads Opening… on the pressed button and disables both while it runs", async () => {
    const user = userEvent.setup();
    const pending = deferred<StoredSession>();
    const startSignIn = vi.fn(() => pending.promise);
    const onSignedIn = vi.fn(async () => {});
    render(<SignInScreen onSignedIn={onSignedIn} startSignIn={startSignIn} />);
    await user.click(screen.getByRole("button", { name: "Sign in" }));
    expect(startSignIn).toHaveBeenCalledWith("sign-in");
    const opening = screen.getByRole("button", { name: "Opening…" });
    const signUp = screen.getByRole("button", { name: "Sign up" });
    expect((opening as HTMLButtonElement).disabled).toBe(true);
    expect((signUp as HTMLButtonElement).disabled).toBe(true);
    pending.resolve(session);
    await waitFor(() => expect(onSignedIn).toHaveBeenCalledTimes(1));
    await waitFor(() =>
      expect((screen.getByRole("button", { name: "Sign in" }) as HTMLButtonElement).disabled).toBe(
        false,
      ),
    );
  });

  it("shows a failure, re-enables the buttons and clears the line on the next press", async () => {
    const user = userEvent.setup();
    const second = deferred<StoredSession>();
    const startSignIn = vi
      .fn<(hint: string) => Promise<StoredSession>>()
      .mockRejectedValueOnce(new Error(""))
      .mockReturnValueOnce(second.promise);
    render(<SignInScreen onSignedIn={vi.fn()} startSignIn={startSignIn} />);
    await user.click(screen.getByRole("button", { name: "Sign up" }));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Sign-in failed. Please try again.",
    );
    const signUp = screen.getByRole("button", { name: "Sign up" }) as HTMLButtonElement;
    expect(signUp.disabled).toBe(false);
    await user.click(signUp);
    expect(screen.queryByRole("alert")).toBeNull();
    second.reject(new Error("Login state mismatch — aborting."));
    expect((await screen.findByRole("alert")).textContent).toBe("Login state mismatch — aborting.");
  });

  it("shows the failure of the selection after sign-in", async () => {
    const user = userEvent.setup();
    const onSignedIn = vi.fn(async () => {
      throw new Error(
        "Sign-in completed, but Lumenary did not receive a session. Please try again.",
      );
    });
    render(<SignInScreen onSignedIn={onSignedIn} startSignIn={async () => session} />);
    await user.click(screen.getByRole("button", { name: "Sign in" }));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Sign-in completed, but Lumenary did not receive a session. Please try again.",
    );
  });
});
