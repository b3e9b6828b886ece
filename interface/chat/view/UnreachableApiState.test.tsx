// @vitest-environment jsdom
import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { offlinePresentation } from "../../core/failures";
import { UnreachableApiState } from "./UnreachableApiState";

describe("UnreachableApiState", () => {
  it("tells the user to start the local API", () => {
    render(<UnreachableApiState onRetry={() => {}} apiOrigin="http://127.0.0.1:3847" />);
    expect(screen.getByRole("heading").textContent).toBe("Lumenary API is not running");
    expect(screen.getByText("Start the API server with:")).toBeTruthy();
    expect(screen.getByText("lumenary serve").tagName).toBe("CODE");
  });

  it("asks a user of the hosted API to check the connection", () => {
    render(<UnreachableApiState onRetry={() => {}} apiOrigin="https://api.lumenary.app" />);
    expect(screen.getByRole("heading").textContent).toBe("Can’t reach Lumenary");
    expect(screen.getByText("Check your internet connection — we’ll keep retrying.")).toBeTruthy();
    expect(screen.queryByText("lumenary serve")).toBeNull();
  });

  it("retries through the Retry connection button", () => {
    const onRetry = vi.fn();
    render(<UnreachableApiState onRetry={onRetry} apiOrigin="https://api.lumenary.app" />);
    fireEvent.click(screen.getByRole("button", { name: "Retry connection" }));
    expect(onRetry).toHaveBeenCalledTimes(1);
  });

  it("shows a given presentation as a card whose action retries", () => {
    const onRetry = vi.fn();
    render(<UnreachableApiState onRetry={onRetry} presentation={offlinePresentation()} />);
    expect(screen.getByRole("alert").textContent).toContain(
      "The response provider is unavailable.",
    );
    expect(screen.queryByRole("button", { name: "Retry connection" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(onRetry).toHaveBeenCalledTimes(1);
  });
});
