// @vitest-environment jsdom
import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { StoredSession } from "../core/sessionStore";
import { installFakeBridge } from "../testing/fakeBridge";
import { deferred } from "../testing/fakeFetch";
import { SignInScreen, signInErrorMessage } from "./SignInScreen";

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
  it.each([
    ["Invalid redirect_uri", operatorMessage(browserRedirect)],
    ["redirect URI is not allowlisted", operatorMessage(browserRedirect)],
    ["Bad Redirect-URI", operatorMessage(browserRedirect)],
    ["redirectUri missing", operatorMessage(browserRedirect)],
    ["redirect  uri", "redirect  uri"],
    ["", "Sign-in failed. Please try again."],
    ["Timed out waiting for the sign-in redirect", "Timed out waiting for the sign-in redirect"],
  ])("maps %j", (message, expected) => {
    expect(signInErrorMessage(new Error(message))).toBe(expected);
  });

  it("names the desktop redirect inside the shell", () => {
    uninstall = installFakeBridge().uninstall;
    expect(signInErrorMessage(new Error("redirect_uri mismatch"))).toBe(
      operatorMessage("http://localhost:4747/callback"),
    );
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
