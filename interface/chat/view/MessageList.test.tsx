// @vitest-environment jsdom
import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { ErrorPresentation } from "../../core/failures";
import type { AssistantMessage, ChatMessage, UserMessage } from "../conversationState";
import { MessageList } from "./MessageList";
import { MessageRow } from "./MessageRow";

vi.mock("../../core/bridge", () => ({ openExternalUrl: async () => {} }));

function user(id: string, state?: string, content = "Hello"): UserMessage {
  const message: UserMessage = { id, role: "user", content };
  return state ? ({ ...message, delivery: { state } } as UserMessage) : message;
}

function assistant(id: string, fields: Partial<AssistantMessage> = {}): AssistantMessage {
  return { id, role: "assistant", blocks: [], isStreaming: false, ...fields };
}

function presentation(fields: Partial<ErrorPresentation> = {}): ErrorPresentation {
  return {
    kind: "retryable",
    whatHappened: "Lumenary could not complete this reply right now.",
    safety: "This message was not accepted. It is still here and ready to retry.",
    nextAction: "Try again in a moment.",
    retryable: true,
    actionLabel: "Try again",
    diagnostics: {},
    ...fields,
  };
}

describe("delivery status label", () => {
  it.each([
    ["sending", "Sending", "rgb(217, 119, 6)"],
    ["server-accepted", "Queued", "rgb(96, 165, 250)"],
    ["waiting", "Queued", "rgb(217, 119, 6)"],
    ["streaming", "Working", "var(--accent)"],
    ["reconnecting", "Reconnecting", "rgb(245, 158, 11)"],
    ["unavailable", "Reconnecting", "rgb(245, 158, 11)"],
    ["needs-attention", "Needs attention", "rgb(245, 158, 11)"],
    ["retryable", "Needs attention", "rgb(251, 146, 60)"],
    ["failed", "Needs attention", "rgb(239, 68, 68)"],
  ])("%s reads %s", (state, label, colour) => {
    render(<MessageRow message={user("u1", state)} />);
    const status = screen.getByRole("status");
    expect(status.textContent).toBe(label);
    expect(status.getAttribute("aria-live")).toBe("polite");
    expect(status.getAttribute("data-delivery-state")).toBe(state);
    const dot = status.querySelector(".delivery-dot") as HTMLElement;
    expect(dot.style.background).toBe(colour);
  });

  it.each([
    ["completed", "completed"],
    ["loaded from history", undefined],
    ["an unknown state", "teleporting"],
  ])("shows no label when %s", (_case, state) => {
    render(<MessageRow message={user("u1", state)} />);
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("shows the user's text as plain text, never Markdown", () => {
    const { container } = render(
      <MessageRow message={user("u1", undefined, "**not bold** <i>x</i>")} />,
    );
    expect(container.querySelector("strong, i")).toBeNull();
    expect(container.querySelector(".user-bubble")?.textContent).toBe("**not bold** <i>x</i>");
  });
});

describe("assistant error card", () => {
  it.each([
    ["retryable with a reply id and a handler", presentation(), "u7", true, true],
    ["not retryable", presentation({ retryable: false }), "u7", true, false],
    ["without a reply id", presentation(), undefined, true, false],
    ["without a retry handler", presentation(), "u7", false, false],
    ["without an action label", presentation({ actionLabel: undefined }), "u7", true, false],
  ])("%s", (_case, error, replyToId, withHandler, expectButton) => {
    const onRetry = vi.fn();
    const fields: Partial<AssistantMessage> = { error };
    if (replyToId) Object.assign(fields, { replyToId });
    render(
      <MessageRow message={assistant("a1", fields)} onRetry={withHandler ? onRetry : undefined} />,
    );
    expect(screen.getByRole("alert").textContent).toContain(error.whatHappened);
    const button = screen.queryByRole("button", { name: "Try again" });
    expect(button !== null).toBe(expectButton);
    if (button) {
      fireEvent.click(button);
      expect(onRetry).toHaveBeenCalledWith("u7");
    }
  });
});

describe("assistant blocks", () => {
  it("shows text, tool rows, the generating row and the quota note in order", () => {
    const message = assistant("a1", {
      blocks: [
        { kind: "text", id: "text-1", content: "Before **tool**" },
        {
          kind: "tool",
          id: "call-1",
          phase: {
            kind: "tool",
            callId: "call-1",
            label: 'search({"q":"x"})',
            active: false,
            startedAt: 0,
            data: { tool: { name: "search", input: { q: "x" } } },
          },
        },
        { kind: "text", id: "text-2", content: "After" },
      ],
      generatingPhase: {
        kind: "generating",
        callId: "generating",
        label: "Generated 12 tokens",
        active: false,
        startedAt: 0,
        data: { tokenUsage: { model: "m", inputTokens: 1, outputTokens: 12 } },
      },
      quotaNotice: { level: "warning", message: "You are near your limit." },
    });
    const { container } = render(<MessageRow message={message} />);
    const text = container.textContent ?? "";
    const order = ["Before tool", "search(", "After", "Generated 12 tokens", "near your limit"];
    const positions = order.map((part) => text.indexOf(part));
    expect(positions.every((position) => position >= 0)).toBe(true);
    expect([...positions].sort((a, b) => a - b)).toEqual(positions);
    expect(container.querySelector("strong")?.textContent).toBe("tool");
    expect(container.querySelector(".quota-notice.warning")).not.toBeNull();
  });

  it("puts a build card under a tool call that started a build", () => {
    const message = assistant("a1", {
      blocks: [
        {
          kind: "tool",
          id: "call-1",
          phase: {
            kind: "tool",
            callId: "call-1",
            label: "spawn_worker({})",
            active: false,
            startedAt: 0,
            data: {
              tool: { name: "spawn_worker", input: {}, resultPreview: '{"build_id":"b-42"}' },
            },
          },
        },
      ],
    });
    const { container } = render(<MessageRow message={message} />);
    expect(container.querySelector(".build-card[data-build-id='b-42']")).not.toBeNull();
  });
});

describe("MessageList", () => {
  it("shows the empty note without messages", () => {
    render(<MessageList messages={[]} isStreaming={false} />);
    expect(screen.getByText("Start a conversation")).toBeTruthy();
  });

  it("shows the typing indicator until the first block arrives", () => {
    const messages: ChatMessage[] = [user("u1", "sending"), assistant("a1", { isStreaming: true })];
    const { rerender } = render(<MessageList messages={messages} isStreaming />);
    expect(screen.getByRole("status", { name: "Assistant is typing" })).toBeTruthy();
    expect(screen.getByText("Sending")).toBeTruthy();
    const withText: ChatMessage[] = [
      messages[0]!,
      assistant("a1", {
        isStreaming: true,
        blocks: [{ kind: "text", id: "text-1", content: "Hi" }],
      }),
    ];
    rerender(<MessageList messages={withText} isStreaming />);
    expect(screen.queryByRole("status", { name: "Assistant is typing" })).toBeNull();
  });

  it("animates rows except in a conversation opened at its latest message", () => {
    const messages: ChatMessage[] = [user("u1"), assistant("a1")];
    const fresh = render(<MessageList messages={messages} isStreaming={false} />);
    expect(fresh.container.querySelectorAll(".message-row.entering")).toHaveLength(2);
    fresh.unmount();
    const saved = render(<MessageList messages={messages} isStreaming={false} openAtLatest />);
    expect(saved.container.querySelectorAll(".message-row.entering")).toHaveLength(0);
  });

  it("keeps a row's open details while another message changes", () => {
    const tool: AssistantMessage = assistant("a1", {
      blocks: [
        {
          kind: "tool",
          id: "c1",
          phase: {
            kind: "tool",
            callId: "c1",
            label: "read(…)",
            active: false,
            startedAt: 0,
            data: { tool: { name: "read", input: { path: "a" } } },
          },
        },
      ],
    });
    const messages: ChatMessage[] = [user("u1"), tool, user("u2", "sending"), assistant("a2")];
    const { rerender } = render(<MessageList messages={messages} isStreaming />);
    fireEvent.click(screen.getByRole("button", { name: /read/ }));
    expect(screen.getByText("Input:")).toBeTruthy();
    const next = [
      ...messages.slice(0, 3),
      assistant("a2", { blocks: [{ kind: "text", id: "text-1", content: "x" }] }),
    ];
    rerender(<MessageList messages={next} isStreaming />);
    expect(screen.getByText("Input:")).toBeTruthy();
  });

  it("jumps to the bottom once when opened at the latest message, then follows only at the bottom", () => {
    // jsdom has no layout: give every element a fixed scroll height and view.
    const height = vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockReturnValue(5000);
    const view = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(500);
    const scrollTo = vi.fn();
    HTMLElement.prototype.scrollTo = scrollTo as typeof HTMLElement.prototype.scrollTo;
    try {
      const messages: ChatMessage[] = [user("u1"), assistant("a1")];
      const { container, rerender } = render(
        <MessageList messages={messages} isStreaming={false} openAtLatest />,
      );
      const list = container.querySelector(".message-list") as HTMLElement;
      expect(list.scrollTop).toBe(5000);
      expect(scrollTo).not.toHaveBeenCalled();

      list.scrollTop = 1000;
      fireEvent.scroll(list);
      rerender(
        <MessageList messages={[...messages, user("u2")]} isStreaming={false} openAtLatest />,
      );
      expect(scrollTo).not.toHaveBeenCalled();
      expect(list.scrollTop).toBe(1000);

      list.scrollTop = 4420;
      fireEvent.scroll(list);
      rerender(
        <MessageList messages={[...messages, user("u3")]} isStreaming={false} openAtLatest />,
      );
      expect(scrollTo).toHaveBeenCalledWith({ top: 5000, behavior: "smooth" });
    } finally {
      height.mockRestore();
      view.mockRestore();
      delete (HTMLElement.prototype as { scrollTo?: unknown }).scrollTo;
    }
  });
});
