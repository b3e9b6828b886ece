// @vitest-environment jsdom
import { render, screen, waitFor } from "@testing-library/react";
import { StrictMode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { StoredSession } from "../../core/sessionStore";
import { deferred } from "../../testing/fakeFetch";
import { CallbackScreen, isCallbackPath, resetCallbackForTests } from "./CallbackScreen";

const session: StoredSession = { accessToken: "a", refreshToken: null, obtainedAt: "x" };

beforeEach(() => resetCallbackForTests());

describe("CallbackScreen", () => {
  it.each([
    ["/callback", true],
    ["/callback/", true],
    ["/callback//", true],
    ["/", false],
    ["/callbacks", false],
  ])("treats %s as the callback path: %s", (path, expected) => {
    expect(isCallbackPath(path)).toBe(expected);
  });

  it("finishes once per page load and then leaves for the application", async () => {
    const pending = deferred<StoredSession>();
    const complete = vi.fn(() => pending.promise);
    const onComplete = vi.fn();
    render(
      <StrictMode>
        <CallbackScreen complete={complete} onComplete={onComplete} />
      </StrictMode>,
    );
    expect(screen.getByText("Finishing sign-in…")).toBeTruthy();
    pending.resolve(session);
    await waitFor(() => expect(onComplete).toHaveBeenCalledTimes(1));
    expect(complete).toHaveBeenCalledTimes(1);
  });

  it.each([
    [
      new Error("Login state mismatch — please try signing in again."),
      "Login state mismatch — please try signing in again.",
    ],
    [new Error(""), "Sign-in could not be completed."],
    ["not an error", "Sign-in could not be completed."],
  ])("shows the failure %o with a way back", async (failure, message) => {
    render(<CallbackScreen complete={() => Promise.reject(failure)} onComplete={vi.fn()} />);
    expect((await screen.findByRole("alert")).textContent).toBe(message);
    expect(screen.getByRole("link", { name: "Back to sign in" }).getAttribute("href")).toBe("/");
  });
});
