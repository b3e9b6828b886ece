// @vitest-environment jsdom
import { render, screen } from "@testing-library/react";
import { expect, test } from "vitest";
import { App } from "./App";

test("shows the opening state while the app starts", () => {
  render(<App />);
  expect(screen.getByText("Opening Lumenary…")).toBeTruthy();
  expect(screen.getByRole("main").getAttribute("aria-busy")).toBe("true");
});
