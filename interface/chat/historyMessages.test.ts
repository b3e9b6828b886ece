import { describe, expect, test } from "vitest";
import { showableHistory, UNREADABLE_MESSAGE_PRESENTATION } from "./historyMessages";

const user = { id: "u1", role: "user", content: "Hi" };
const reply = {
  id: "a1",
  role: "assistant",
  blocks: [
    { kind: "text", id: "text-1", content: "Hello" },
    {
      kind: "tool",
      id: "c1",
      phase: { kind: "tool", callId: "c1", label: "search()", active: false, startedAt: 1 },
    },
  ],
  isStreaming: false,
  replyToId: "u1",
};

describe("history messages", () => {
  test.each<[string, unknown]>([
    ["not an object", "hello"],
    ["no id", { role: "user", content: "x" }],
    ["an unknown role", { id: "x", role: "system", content: "x" }],
    ["a user without text", { id: "x", role: "user", content: 3 }],
    ["blocks that are not a list", { ...reply, id: "x", blocks: "Hello" }],
    ["a block of an unknown kind", { ...reply, id: "x", blocks: [{ kind: "image", id: "i" }] }],
    ["a tool block without a phase", { ...reply, id: "x", blocks: [{ kind: "tool", id: "c" }] }],
    ["an error that is not a presentation", { ...reply, id: "x", error: 42 }],
    ["a repeated id", { ...user }],
  ])("%s becomes one error row; the other messages stay", (_name, broken) => {
    const shown = showableHistory([user, broken, reply]);
    expect(shown).toHaveLength(3);
    expect(shown[0]).toBe(user);
    expect(shown[2]).toBe(reply);
    expect(shown[1]).toMatchObject({
      role: "assistant",
      blocks: [],
      isStreaming: false,
      error: UNREADABLE_MESSAGE_PRESENTATION,
    });
    expect(new Set(shown.map((message) => message.id)).size).toBe(3);
  });

  test("an assistant without a streaming flag counts as finished; no list gives no messages", () => {
    const { isStreaming: _flag, ...withoutFlag } = reply;
    expect(showableHistory([user, withoutFlag])[1]).toMatchObject({ isStreaming: false });
    expect(showableHistory({ messages: [] })).toEqual([]);
  });
});
