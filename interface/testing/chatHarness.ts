// Shared set-up for chat controller tests: an active session, the scripted
// fetch (with the model list, history and usage operations routed), an
// in-memory persistent store, fake timers, a hand-driven run adapter, and
// controllers whose every published snapshot is recorded in order.
//
//   const h = setUpChat();            // in beforeEach
//   const { controller, states } = h.controller({ initialThreadId: "thread-1" });
//   ...
//   h.tearDown();                     // in afterEach

import {
  ChatController,
  type ChatControllerOptions,
  type ChatControllerState,
} from "../chat/chatController";
import type { AssistantMessage, ChatMessage, UserMessage } from "../chat/conversationState";
import { clearAllRecoveryState } from "../chat/recoveryStore";
import type { RunReference } from "../chat/runAdapter";
import type { ActiveAuth } from "../core/activeAuth";
import { type AuthGeneration, resetApiClientForTests } from "../core/apiClient";
import { resetModelsCacheForTests } from "../core/conversations";
import type { ModelsResponse, SessionUsageResponse } from "../core/serviceInterface";
import { type FakeClock, useFakeClock } from "./fakeClock";
import { FakeFetch, type FakeResponseSpec } from "./fakeFetch";
import { FakeRunAdapter } from "./fakeRunAdapter";
import { installStorage, type MemoryStorage } from "./fakeStorage";
import { activateTestSession } from "./testSession";

export const NAMESPACE = "0123456789abcdef0123456789abcdef";
export const THREAD = "thread-1";
export const RUN = "run-1";

export const MODELS: ModelsResponse = {
  models: [
    { id: "sonnet", displayName: "Sonnet", provider: "Anthropic", available: true },
    { id: "local", displayName: "Local", provider: "Lumenary", available: true },
  ],
  defaultModelId: "local",
};

export const SERVICE_USAGE: SessionUsageResponse = {
  calls: 7,
  inputTokens: 700,
  outputTokens: 70,
  cacheReadTokens: 7,
  cacheWriteTokens: 1,
  costUsd: 0.07,
};

export function durableReference(
  idempotencyKey: string,
  cursor = 0,
  threadId = THREAD,
  runId = RUN,
): RunReference {
  return {
    runId,
    threadId,
    cursor,
    idempotencyKey,
    durability: "durable",
    transport: "durable-run-events",
  };
}

export function transientReference(idempotencyKey: string, threadId = THREAD): RunReference {
  return { threadId, idempotencyKey, durability: "transient", transport: "legacy-sse" };
}

/** Makes a session active and returns its record and snapshot. */
export function activateSession(bearer: string): { record: ActiveAuth; auth: AuthGeneration } {
  return activateTestSession({ principalId: "user-1", bearer });
}

export interface ChatUnderTest {
  controller: ChatController;
  /** Every published snapshot, in delivery order. */
  states: ChatControllerState[];
}

export interface ChatHarness {
  net: FakeFetch;
  storage: MemoryStorage & { restore(): void };
  clock: FakeClock;
  adapter: FakeRunAdapter;
  auth: AuthGeneration;
  /** What GET /usage/sessions/{threadId} answers (the service's usage by default). */
  usageAnswer: FakeResponseSpec;
  /** What GET /models answers (MODELS by default). */
  modelsAnswer: FakeResponseSpec;
  controller(options?: Partial<ChatControllerOptions>, conversationId?: string): ChatUnderTest;
  /** Lets pending promises and due timers (of `ms`) run. */
  settle(ms?: number): Promise<void>;
  tearDown(): void;
}

export function setUpChat(): ChatHarness {
  resetApiClientForTests();
  resetModelsCacheForTests();
  const storage = installStorage("localStorage");
  clearAllRecoveryState();
  // biome-ignore lint/correctness/useHookAtTopLevel: a fake-timer helper, not a React hook
  const clock = useFakeClock();
  const net = new FakeFetch().install();
  const harness = {
    usageAnswer: { json: SERVICE_USAGE } as FakeResponseSpec,
    modelsAnswer: { json: MODELS } as FakeResponseSpec,
  };
  net.route("GET", "/models", () => harness.modelsAnswer);
  net.route("GET", /\/usage\/sessions\//, () => harness.usageAnswer);
  const { auth } = activateSession("token-1");
  const adapter = new FakeRunAdapter();
  const made: ChatController[] = [];

  return Object.assign(harness, {
    net,
    storage,
    clock,
    adapter,
    auth,
    controller(options = {}, conversationId = "conversation-1") {
      const controller = new ChatController(conversationId, {
        authenticated: true,
        runAdapter: adapter,
        recoveryNamespace: NAMESPACE,
        authGeneration: auth.generation,
        ...options,
      });
      const states: ChatControllerState[] = [];
      controller.subscribe((state) => states.push(state));
      made.push(controller);
      return { controller, states };
    },
    settle: (ms = 0) => clock.advance(ms),
    tearDown() {
      for (const controller of made) controller.dispose();
      net.restore();
      clock.restore();
      clearAllRecoveryState();
      storage.restore();
      resetApiClientForTests();
      resetModelsCacheForTests();
    },
  });
}

export function userMessages(state: ChatControllerState): UserMessage[] {
  return state.messages.filter((m): m is UserMessage => m.role === "user");
}

export function lastUser(state: ChatControllerState): UserMessage {
  const users = userMessages(state);
  const user = users[users.length - 1];
  if (!user) throw new Error("no user message");
  return user;
}

export function lastAssistant(state: ChatControllerState): AssistantMessage {
  const assistants = state.messages.filter((m): m is AssistantMessage => m.role === "assistant");
  const assistant = assistants[assistants.length - 1];
  if (!assistant) throw new Error("no assistant message");
  return assistant;
}

/** The delivery states the last user message went through, without repeats. */
export function deliveryTrail(states: readonly ChatControllerState[], userId: string): string[] {
  const trail: string[] = [];
  for (const state of states) {
    const user = state.messages.find((m: ChatMessage) => m.role === "user" && m.id === userId);
    const delivery = user?.role === "user" ? user.delivery?.state : undefined;
    if (delivery !== undefined && trail[trail.length - 1] !== delivery) trail.push(delivery);
  }
  return trail;
}
