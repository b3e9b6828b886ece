// @vitest-environment node
// The event reader against eventsource-parser on the same bytes: a 50 MB body
// of ordinary replay frames in 16 KiB chunks, and one 1 MiB event in 1 KiB
// chunks. Both sides decode, split and JSON-parse every event. Prints each
// ratio (reader ÷ anchor, min and median of 3 alternated runs after one
// unmeasured pass of each); never asserts on speed.
import { createParser } from "eventsource-parser";
import { expect, it } from "vitest";
import { readEventStream } from "../interface/chat/eventStream";

const RUNS = 3;

function chunked(body: Uint8Array, size: number): Uint8Array[] {
  const chunks: Uint8Array[] = [];
  for (let at = 0; at < body.length; at += size) chunks.push(body.subarray(at, at + size));
  return chunks;
}

/** Replay frames as the local API writes them, until `bytes` is reached. */
function replayBody(bytes: number): Uint8Array {
  const parts: string[] = [];
  let length = 0;
  for (let seq = 1; length < bytes; seq += 1) {
    const frame = {
      seq,
      type: "chat.token",
      runId: "run_0123456789abcdef",
      threadId: "thr_0123456789abcdef",
      idempotencyKey: "b3f1c2d4-5e6f-4a7b-8c9d-0e1f2a3b4c5d",
      createdAt: "2026-12-15T23:00:00.000Z",
      data: { type: "token", content: `word ${seq % 97} ` },
    };
    const text = `data: ${JSON.stringify(frame)}\n\n`;
    parts.push(text);
    length += text.length;
  }
  return new TextEncoder().encode(parts.join(""));
}

/** One event of about `bytes`, its text in a single data line. */
function largeEvent(bytes: number): Uint8Array {
  const content = "x".repeat(bytes);
  return new TextEncoder().encode(`data: ${JSON.stringify({ type: "token", content })}\n\n`);
}

async function viaReader(chunks: Uint8Array[]): Promise<number> {
  let index = 0;
  const body = new ReadableStream<Uint8Array>({
    pull(controller) {
      if (index < chunks.length) controller.enqueue(chunks[index++]!);
      else controller.close();
    },
  });
  let events = 0;
  for await (const _ of readEventStream(new Response(body))) events += 1;
  return events;
}

async function viaParser(chunks: Uint8Array[]): Promise<number> {
  let index = 0;
  const body = new ReadableStream<Uint8Array>({
    pull(controller) {
      if (index < chunks.length) controller.enqueue(chunks[index++]!);
      else controller.close();
    },
  });
  let events = 0;
  const parser = createParser({
    onEvent(event) {
      JSON.parse(event.data);
      events += 1;
    },
  });
  const reader = body.getReader();
  const decoder = new TextDecoder("utf-8");
  for (;;) {
    const chunk = await reader.read();
    if (chunk.done) break;
    parser.feed(decoder.decode(chunk.value, { stream: true }));
  }
  parser.feed(decoder.decode());
  return events;
}

async function timed(run: () => Promise<number>): Promise<{ ms: number; events: number }> {
  const began = performance.now();
  const events = await run();
  return { ms: performance.now() - began, events };
}

const sorted = (values: number[]) => [...values].sort((a, b) => a - b);
const median = (values: number[]) => sorted(values)[Math.floor(values.length / 2)]!;

async function compare(name: string, chunks: Uint8Array[]): Promise<string> {
  const ours: number[] = [];
  const anchor: number[] = [];
  // One unmeasured pass of each first: whichever ran first would otherwise
  // also pay for warming up what both share (streams, decoder, JSON shapes).
  await viaReader(chunks);
  await viaParser(chunks);
  for (let run = 0; run < RUNS; run += 1) {
    // Alternated, so load on the machine falls on both sides alike.
    const a = await timed(() => viaReader(chunks));
    const b = await timed(() => viaParser(chunks));
    expect(a.events).toBe(b.events);
    ours.push(a.ms);
    anchor.push(b.ms);
  }
  const ratios = ours.map((ms, run) => ms / anchor[run]!);
  return `  ${name.padEnd(44)} reader ${median(ours).toFixed(0).padStart(6)} ms  anchor ${median(anchor).toFixed(0).padStart(6)} ms  ratio min ${sorted(ratios)[0]!.toFixed(2)}x median ${median(ratios).toFixed(2)}x (goal <= 1.0x)`;
}

it("event reader vs eventsource-parser", async () => {
  const lines = ["", "Event reader ÷ eventsource-parser (min and median of 3 alternated runs)"];
  lines.push(
    await compare("50 MB of replay frames, 16 KiB chunks", chunked(replayBody(50e6), 16_384)),
  );
  lines.push(await compare("one 1 MiB event, 1 KiB chunks", chunked(largeEvent(1 << 20), 1024)));
  console.log(`${lines.join("\n")}\n`);
});
