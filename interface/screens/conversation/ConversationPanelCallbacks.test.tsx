// @vitest-environment jsdom
// The pane hands the message list and the composer the same handlers on every
// render, so memoized rows of unchanged messages are not drawn again while a
// reply streams.
import { render } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import type { ChatController } from "../../chat/chatController";
import { PreferencesStore } from "../../core/account";
import { FakeController } from "../../testing/fakePaneController";
import { ConversationPanel } from "./ConversationPanel";

const seen = vi.hoisted(() => ({ retry: [] as unknown[], send: [] as unknown[] }));
vi.mock("../../chat/view/MessageList", () => ({
  MessageList: (props: { onRetry?: unknown }) => {
    seen.retry.push(props.onRetry);
    return null;
  },
}));
vi.mock("../../chat/view/Composer", () => ({
  Composer: (props: { onSend?: unknown }) => {
    seen.send.push(props.onSend);
    return null;
  },
}));

describe("handlers of the conversation pane", () => {
  test("stay the same while messages change", () => {
    const controller = new FakeController();
    const preferences = new PreferencesStore({ load: async () => ({}), update: async () => ({}) });
    render(
      <ConversationPanel
        conversationId="conv-1"
        authenticated={true}
        onTurnAccepted={vi.fn()}
        onTurnComplete={vi.fn()}
        onStartFresh={vi.fn()}
        onRunState={vi.fn()}
        createController={() => controller as unknown as ChatController}
        createPreferences={() => preferences}
      />,
    );
    controller.set({ isStreaming: true });
    controller.set({ messages: [{ id: "u1", role: "user", content: "hi" }] });
    expect(seen.retry.length).toBeGreaterThan(2);
    expect(new Set(seen.retry).size).toBe(1);
    expect(new Set(seen.send).size).toBe(1);
  });
});
