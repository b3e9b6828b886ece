// The browser version with a model reached through a provider: a small
// OpenAI-compatible server stands in for a local model server (llama.cpp,
// Ollama), `lumenary serve --openai-base-url` lists its models, and a turn with
// one of them streams the server's reply word for word into the conversation,
// with the earlier turn sent as context on the next.
import { once } from "node:events";
import { createServer, type IncomingMessage, type Server } from "node:http";
import { expect, test } from "@playwright/test";
import { type LocalApi, startLocalApi } from "./localApi";
import { signIn } from "./session";

interface FakeCall {
  model: string;
  messages: { role: string; content: string }[];
}

let api: LocalApi | undefined;
let fake: Server | undefined;
test.afterEach(async () => {
  await api?.stop();
  api = undefined;
  fake?.close();
  fake = undefined;
});

async function readBody(request: IncomingMessage): Promise<string> {
  let body = "";
  for await (const chunk of request) body += chunk;
  return body;
}

/** Answers each call with the next reply, streamed in Chat Completions chunks. */
async function startFakeModelServer(replies: string[][], calls: FakeCall[]): Promise<string> {
  fake = createServer(async (request, response) => {
    if (request.method === "GET" && request.url === "/v1/models") {
      response.writeHead(200, { "Content-Type": "application/json" });
      response.end(JSON.stringify({ object: "list", data: [{ id: "tiny-llama" }] }));
      return;
    }
    if (request.method !== "POST" || request.url !== "/v1/chat/completions") {
      response.writeHead(404).end();
      return;
    }
    calls.push(JSON.parse(await readBody(request)) as FakeCall);
    const pieces = replies[calls.length - 1] ?? ["(no reply scripted)"];
    response.writeHead(200, { "Content-Type": "text/event-stream" });
    const chunk = (body: object) => response.write(`data: ${JSON.stringify(body)}\n\n`);
    for (const piece of pieces) {
      chunk({ choices: [{ index: 0, delta: { content: piece }, finish_reason: null }] });
      await new Promise((resolve) => setTimeout(resolve, 40));
    }
    chunk({ choices: [{ index: 0, delta: {}, finish_reason: "stop" }] });
    chunk({ choices: [], usage: { prompt_tokens: 30, completion_tokens: pieces.length } });
    response.end("data: [DONE]\n\n");
  });
  fake.listen(0, "127.0.0.1");
  await once(fake, "listening");
  const address = fake.address();
  return `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`;
}

test("a local model server answers through the user's provider, with context", async ({ page }) => {
  const calls: FakeCall[] = [];
  const origin = await startFakeModelServer(
    [
      ["Hello", " from", " your", " own", " model."],
      ["You", " said", " hi", " first."],
    ],
    calls,
  );
  api = await startLocalApi(["--openai-base-url", `${origin}/v1`]);
  await signIn(page, api.origin, "lin@example.com");

  await page.locator(".model-selector-button").click();
  const option = page.getByRole("option", { name: /tiny-llama/ });
  await expect(option).toContainText("OpenAI-compatible");
  await option.click();
  await expect(page.locator(".model-selector-button")).toHaveText("tiny-llama");

  const composer = page.getByPlaceholder("Reply...");
  await composer.fill("Hi there");
  await composer.press("Enter");
  const replies = page.locator(".message-row.message-assistant");
  // The whole row: the reply, then the provider's own token count once the run has finished.
  await expect(replies.nth(0)).toHaveText("Hello from your own model.Generated 5 tokens");
  await expect(page.locator("[data-delivery-state]")).toHaveCount(0, { timeout: 30_000 });

  await composer.fill("What did I say?");
  await composer.press("Enter");
  await expect(replies.nth(1)).toHaveText("You said hi first.Generated 4 tokens");

  const shots = process.env.LUMENARY_SCREENSHOT_DIR;
  if (shots) await page.screenshot({ path: `${shots}/provider-reply.png` });

  expect(calls).toHaveLength(2);
  expect(calls[1]?.model).toBe("tiny-llama");
  expect(calls[1]?.messages.slice(1)).toEqual([
    { role: "user", content: "Hi there" },
    { role: "assistant", content: "Hello from your own model." },
    { role: "user", content: "What did I say?" },
  ]);
  expect(calls[1]?.messages[0]?.role).toBe("system");
});
