// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import type { UpdateOffer } from "../../core/updater";
import { UpdateBanner } from "./UpdateBanner";
import { UpdateDialog, type UpdateDialogState } from "./UpdateDialog";

afterEach(cleanup);

const offer: UpdateOffer = {
  version: "0.4.0",
  currentVersion: "0.3.9",
  downloadAndInstall: async () => {},
};

function show(state: UpdateDialogState | undefined) {
  const handlers = { onClose: vi.fn(), onRetry: vi.fn(), onInstall: vi.fn() };
  render(<UpdateDialog state={state} {...handlers} />);
  return handlers;
}

const buttons = () =>
  Array.from(document.querySelectorAll(".update-dialog-actions button")).map(
    (button) => `${button.className}:${button.textContent}`,
  );

describe("UpdateDialog", () => {
  test.each<[string, UpdateDialogState, string, string, string[]]>([
    [
      "checking before the version is known",
      { status: "checking", currentVersion: "…" },
      "Checking for updates…",
      "You’re currently on Lumenary version …. One moment while we check.",
      [],
    ],
    [
      "current",
      { status: "current", currentVersion: "0.3.9" },
      "You’re all good",
      "You’re currently on Lumenary version 0.3.9, the latest available version.",
      ["update-dialog-primary:OK"],
    ],
    [
      "available",
      { status: "available", currentVersion: "0.3.9", update: offer },
      "A new version of Lumenary is ready",
      "You’re currently on Lumenary version 0.3.9. Version 0.4.0 is available.",
      ["update-dialog-secondary:Later", "update-dialog-primary:Install and Relaunch"],
    ],
    [
      "installing without progress yet",
      { status: "installing", currentVersion: "0.3.9", version: "0.4.0" },
      "Installing Lumenary update…",
      "You’re currently on Lumenary version 0.3.9. Downloading version 0.4.0….",
      [],
    ],
    [
      "installing with progress",
      { status: "installing", currentVersion: "0.3.9", version: "0.4.0", progress: 42 },
      "Installing Lumenary update…",
      "You’re currently on Lumenary version 0.3.9. Downloading version 0.4.0 — 42%.",
      [],
    ],
    [
      "error",
      { status: "error", currentVersion: "web", message: "Signature mismatch." },
      "Couldn’t check for updates",
      "You’re currently on Lumenary version web. We couldn’t reach the update service. Signature mismatch.",
      ["update-dialog-secondary:Cancel", "update-dialog-primary:Try Again"],
    ],
  ])("%s", (_name, state, title, body, expectedButtons) => {
    show(state);
    const dialog = screen.getByRole("dialog", { name: title });
    expect(dialog.className).toBe("update-dialog-content");
    expect(document.querySelector(".update-dialog-title")?.textContent).toBe(title);
    expect(document.querySelector(".update-dialog-body")?.textContent).toBe(body);
    // The body is the dialog's accessible description.
    const describedBy = dialog.getAttribute("aria-describedby");
    expect(describedBy && document.getElementById(describedBy)?.textContent).toBe(body);
    expect(document.querySelector(".update-dialog-overlay")).not.toBeNull();
    expect(buttons()).toEqual(expectedButtons);
  });

  test("is not drawn without a state", () => {
    show(undefined);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  test.each<[string, UpdateDialogState, boolean]>([
    [
      "installing ignores Escape",
      { status: "installing", currentVersion: "0.3.9", version: "0.4.0" },
      false,
    ],
    ["checking closes on Escape", { status: "checking", currentVersion: "0.3.9" }, true],
    ["error closes on Escape", { status: "error", currentVersion: "0.3.9", message: "x" }, true],
  ])("%s", (_name, state, closes) => {
    const { onClose } = show(state);
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(closes ? 1 : 0);
  });

  test("buttons call their handlers", () => {
    const available = show({ status: "available", currentVersion: "0.3.9", update: offer });
    fireEvent.click(screen.getByRole("button", { name: "Install and Relaunch" }));
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(available.onInstall).toHaveBeenCalledTimes(1);
    expect(available.onClose).toHaveBeenCalledTimes(1);
    cleanup();
    const failed = show({ status: "error", currentVersion: "0.3.9", message: "x" });
    fireEvent.click(screen.getByRole("button", { name: "Try Again" }));
    expect(failed.onRetry).toHaveBeenCalledTimes(1);
  });
});

describe("UpdateBanner", () => {
  test.each([
    [false, "Lumenary 0.4.0 is available.", ["Update now", "Later"], false],
    [true, "Lumenary 0.4.0 is available. Installing…", ["Updating…"], true],
  ])("installing %s", (installing, text, names, disabled) => {
    render(
      <UpdateBanner offer={offer} installing={installing} onInstall={vi.fn()} onLater={vi.fn()} />,
    );
    expect(document.querySelector(".update-banner-text")?.textContent).toBe(text);
    const all = screen.getAllByRole("button") as HTMLButtonElement[];
    expect(all.map((b) => b.textContent)).toEqual(names);
    expect(all[0]!.disabled).toBe(disabled);
  });
});
