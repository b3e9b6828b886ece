// A hand-driven stand-in for the chat controller, for screens that host a
// conversation pane. Its published state is set by the test with `set` (inside
// React's act); every operation is a spy and does nothing else.
import { act } from "@testing-library/react";
import { vi } from "vitest";
import type { ChatController, ChatControllerState } from "../chat/chatController";

export class FakeController {
  state: ChatControllerState = {
    messages: [],
    isStreaming: false,
    connectionStatus: "connected",
    connectionError: undefined,
    historyStatus: "idle",
    historyError: undefined,
    models: [],
    selectedModelId: "sonnet",
    sessionUsage: undefined,
    sessionTitle: "New chat",
  };
  anonymousThread: string | undefined;
  private readonly listeners = new Set<(state: ChatControllerState) => void>();
  connect = vi.fn(async () => {});
  sendMessage = vi.fn(async (_text: string, _options?: { anonymous?: boolean }) => {});
  retryTurn = vi.fn(async () => {});
  setSelectedModelId = vi.fn();
  endAnonymousSession = vi.fn(() => {
    this.anonymousThread = undefined;
  });
  setInputs = vi.fn();
  dispose = vi.fn();
  activeAnonymousThreadId = () => this.anonymousThread;
  subscribe = (listener: (state: ChatControllerState) => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };
  getSnapshot = () => this.state;
  set(patch: Partial<ChatControllerState>) {
    act(() => {
      this.state = { ...this.state, ...patch };
      for (const listener of this.listeners) listener(this.state);
    });
  }

  /** The controller as the pane's factory must return it. */
  asController(): ChatController {
    return this as unknown as ChatController;
  }
}
