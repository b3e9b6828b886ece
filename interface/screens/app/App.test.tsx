// @vitest-environment jsdom
import { render, screen } from "@testing-library/react";
import { afterEach, expect, test, vi } from "vitest";
import { resetCallbackForTests } from "../signin";
import { App } from "./App";
import type { AppServices } from "./appShell";

afterEach(() => resetCallbackForTests());

const services = {
  selectAuthentication: vi.fn(async () => undefined),
} as unknown as AppServices;

test.each(["/callback", "/callback/", "/callback///"])(
  "%s mounts the sign-in completion screen",
  (pathname) => {
    render(<App pathname={pathname} services={services} />);
    expect(screen.getByText("Finishing sign-in…")).toBeTruthy();
  },
);

test.each(["/", "/callbacks", "/x/callback"])("%s mounts the application screen", (pathname) => {
  render(<App pathname={pathname} services={services} />);
  expect(screen.getByRole("heading", { name: "Opening Lumenary…" })).toBeTruthy();
});
