// @vitest-environment jsdom
import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { Phase, TokenUsage } from "../conversationState";
import { displayModelId, formatUsageCost, formatUsageCounts } from "./formats";
import { PhaseRow } from "./PhaseRow";

const usage = (fields: Partial<TokenUsage>): TokenUsage => ({
  model: "claude-sonnet-4-20250514",
  inputTokens: 1234,
  outputTokens: 56,
  ...fields,
});

describe("usage line formats", () => {
  it.each([
    ["claude-sonnet-4-20250514", "claude-sonnet-4"],
    ["gpt-4o-2024-08-06", "gpt-4o-2024-08-06"],
    ["model-2025-preview", "model-2025-preview"],
    ["model-202", "model-202"],
    ["plain", "plain"],
  ])("model id %s shows as %s", (model, shown) => {
    expect(displayModelId(model)).toBe(shown);
  });

  it.each([
    [0.004, "$0.0040"],
    [0.0099, "$0.0099"],
    [0.01, "$0.010"],
    [0.25, "$0.250"],
    [1, "$1.00"],
    [3.5, "$3.50"],
  ])("cost %s shows as %s", (cost, shown) => {
    expect(formatUsageCost(cost)).toBe(shown);
  });

  it.each([
    [{}, "claude-sonnet-4: 1,234 in / 56 out"],
    [{ cacheReadTokens: 0, cacheWriteTokens: 0 }, "claude-sonnet-4: 1,234 in / 56 out"],
    [{ cacheReadTokens: 2000 }, "claude-sonnet-4: 1,234 in / 56 out · 2,000 cached"],
    [
      { cacheReadTokens: 2000, cacheWriteTokens: 300 },
      "claude-sonnet-4: 1,234 in / 56 out · 2,000 cached (+300 written)",
    ],
    [{ cacheWriteTokens: 300 }, "claude-sonnet-4: 1,234 in / 56 out · 0 cached (+300 written)"],
  ])("counts %o", (fields, line) => {
    expect(formatUsageCounts(usage(fields), "en-US")).toBe(line);
  });
});

function phase(fields: Partial<Phase>): Phase {
  return { kind: "tool", callId: "c1", label: "read(…)", active: false, startedAt: 0, ...fields };
}

describe("PhaseRow", () => {
  it("is a plain row with a spinner when active without details", () => {
    const { container } = render(<PhaseRow phase={phase({ active: true })} />);
    expect(screen.queryByRole("button")).toBeNull();
    expect(container.querySelector("[data-testid=phase-spinner]")).not.toBeNull();
    expect(screen.getByText("read(…)")).toBeTruthy();
  });

  it("opens tool details with name, duration, bytes, indented input and preview", () => {
    render(
      <PhaseRow
        phase={phase({
          data: {
            tool: {
              name: "read_file",
              input: { path: "a.txt", lines: [1, 2] },
              resultPreview: "first line",
              resultBytes: 12345,
              durationMs: 1234,
            },
          },
        })}
      />,
    );
    const toggle = screen.getByRole("button");
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(toggle);
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    const heading = screen.getByText("read_file").parentElement!;
    expect(heading.textContent).toBe("read_file — 1.23s — 12,345 bytes returned");
    const input = screen.getByText("Input:").nextElementSibling!;
    expect(input.tagName).toBe("PRE");
    expect(input.textContent).toBe('{\n  "path": "a.txt",\n  "lines": [\n    1,\n    2\n  ]\n}');
    expect(screen.getByText("Result preview:").nextElementSibling!.textContent).toBe("first line");
    fireEvent.click(toggle);
    expect(screen.queryByText("Input:")).toBeNull();
  });

  it("leaves out unknown duration, size and preview", () => {
    render(
      <PhaseRow phase={phase({ active: true, data: { tool: { name: "run", input: {} } } })} />,
    );
    fireEvent.click(screen.getByRole("button"));
    expect(screen.getByText("run").parentElement!.textContent).toBe("run");
    expect(screen.queryByText("Result preview:")).toBeNull();
  });

  it("shows the usage line with the cost in bold", () => {
    render(
      <PhaseRow
        phase={phase({
          kind: "generating",
          label: "Generated 56 tokens",
          data: { tokenUsage: usage({ costUsd: 0.25, cacheReadTokens: 10 }) },
        })}
      />,
    );
    fireEvent.click(screen.getByRole("button"));
    const cost = screen.getByText("$0.250");
    expect(cost.tagName).toBe("STRONG");
    expect(cost.parentElement!.textContent).toBe(
      "claude-sonnet-4: 1,234 in / 56 out · 10 cached · $0.250",
    );
  });

  it("omits the cost when it is zero", () => {
    render(<PhaseRow phase={phase({ data: { tokenUsage: usage({ costUsd: 0 }) } })} />);
    fireEvent.click(screen.getByRole("button"));
    expect(screen.getByText(/1,234 in/).textContent).toBe("claude-sonnet-4: 1,234 in / 56 out");
  });
});
