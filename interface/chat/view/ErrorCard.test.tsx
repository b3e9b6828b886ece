// @vitest-environment jsdom
import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { ErrorKind, ErrorPresentation } from "../../core/failures";
import { ErrorCard } from "./ErrorCard";

function presentation(fields: Partial<ErrorPresentation> = {}): ErrorPresentation {
  return {
    kind: "failed",
    whatHappened: "The work request failed.",
    safety: "The last confirmed work status is unchanged.",
    nextAction: "Review the diagnostics, then retry the supported action.",
    retryable: false,
    diagnostics: {},
    ...fields,
  };
}

describe("ErrorCard", () => {
  it.each<[ErrorKind, string]>([
    ["busy", "amber"],
    ["retryable", "amber"],
    ["disconnected", "amber"],
    ["unavailable", "amber"],
    ["failed", "red"],
    ["unauthorized", "red"],
    ["safety-conflict", "red"],
  ])("kind %s is %s and an assertive alert", (kind, tone) => {
    render(<ErrorCard presentation={presentation({ kind })} />);
    const card = screen.getByRole("alert");
    expect(card.classList.contains(tone)).toBe(true);
    expect(card.getAttribute("aria-live")).toBe("assertive");
    expect(card.textContent).toContain("The work request failed.");
    // The card states what happened; the other two sentences are not part of it.
    expect(card.textContent).not.toContain("unchanged");
    expect(card.textContent).not.toContain("Review the diagnostics");
  });

  it.each([
    ["a handler and a label", true, "Retry", true],
    ["a label but no handler", false, "Retry", false],
    ["a handler but no label", true, undefined, false],
  ])("with %s shows a button: %s", (_case, withHandler, actionLabel, expected) => {
    const onAction = vi.fn();
    render(
      <ErrorCard
        presentation={presentation({ actionLabel })}
        onAction={withHandler ? onAction : undefined}
      />,
    );
    const button = screen.queryByRole("button", { name: "Retry" });
    expect(button !== null).toBe(expected);
    if (button) {
      fireEvent.click(button);
      expect(onAction).toHaveBeenCalledTimes(1);
    }
  });

  it("lists the present diagnostics in a collapsed Details disclosure", () => {
    const { container } = render(
      <ErrorCard
        presentation={presentation({
          diagnostics: { requestId: "req-1", rawCode: "HTTP_503", status: 503, rawMessage: "x" },
        })}
      />,
    );
    const details = container.querySelector("details")!;
    expect(details.open).toBe(false);
    expect(details.querySelector("summary")!.textContent).toBe("Details");
    const terms = [...details.querySelectorAll("dt")].map((term) => term.textContent);
    const values = [...details.querySelectorAll("dd")].map((value) => value.textContent);
    expect(terms).toEqual(["Request ID", "Code", "HTTP status"]);
    expect(values).toEqual(["req-1", "HTTP_503", "503"]);
  });

  it("lists only the diagnostics that exist, and none without them", () => {
    const { container, rerender } = render(
      <ErrorCard presentation={presentation({ diagnostics: { rawCode: "TIMEOUT" } })} />,
    );
    expect([...container.querySelectorAll("dt")].map((term) => term.textContent)).toEqual(["Code"]);
    rerender(<ErrorCard presentation={presentation({ diagnostics: { rawMessage: "only" } })} />);
    expect(container.querySelector("details")).toBeNull();
  });
});
