import { describe, expect, it, vi } from "vitest";
import { buildZip } from "../../testing/zipBuilder";
import {
  INVALID_ZIP_MESSAGE,
  NO_CONVERSATIONS_MESSAGE,
  NOT_AN_EXPORT_MESSAGE,
  readConversationsText,
  runImport,
} from "./importPipeline";

const CONVERSATIONS = '[{"title":"Grüße aus Zürich 🌍","id":"c1"}]';

function fileOf(name: string, bytes: Uint8Array | string): File {
  return new File([typeof bytes === "string" ? bytes : new Uint8Array(bytes)], name);
}

const bigConversations = `[${Array.from({ length: 400 }, (_, i) => `{"id":"c${i}","title":"conversation number ${i}"}`).join(",")}]`;

describe("readConversationsText", () => {
  const ok = (name: string, bytes: Uint8Array | string, text = CONVERSATIONS) => ({
    name,
    bytes,
    text,
  });
  const fails = (name: string, bytes: Uint8Array | string, error: string) => ({
    name,
    bytes,
    error,
  });
  const truncated = buildZip([{ name: "conversations.json", text: CONVERSATIONS, method: 8 }]);
  const cases: { name: string; bytes: Uint8Array | string; text?: string; error?: string }[] = [
    ok(
      "export.zip",
      buildZip([
        { name: "chat.html", text: "<html>" },
        { name: "Export-2024/CONVERSATIONS.JSON", text: CONVERSATIONS, method: 8 },
      ]),
    ),
    ok("stored.zip", buildZip([{ name: "conversations.json", text: CONVERSATIONS }])),
    ok(
      "deflate.zip",
      buildZip([{ name: "a/conversations.json", text: bigConversations, method: 8 }]),
      bigConversations,
    ),
    ok(
      "zip64.zip",
      buildZip(
        [
          { name: "user.json", text: "{}" },
          { name: "conversations.json", text: CONVERSATIONS, method: 8 },
        ],
        { zip64: true },
      ),
    ),
    // An unsupported method in an entry that is never read does not matter.
    ok(
      "other-method.ZIP",
      buildZip([
        { name: "images/big.bin", text: "xx", method: 12 },
        { name: "conversations.json", text: CONVERSATIONS },
      ]),
    ),
    ok("Conversations.JSON", CONVERSATIONS),
    ok("notes.json", "not even json — sent whole", "not even json — sent whole"),
    fails(
      "only-backup.zip",
      buildZip([{ name: "conversations.json.bak", text: CONVERSATIONS }]),
      NO_CONVERSATIONS_MESSAGE,
    ),
    fails("truncated.zip", truncated.slice(0, truncated.length - 30), INVALID_ZIP_MESSAGE),
    fails(
      "cut-data.zip",
      new Uint8Array([...truncated.slice(0, 40), ...truncated.slice(60)]),
      INVALID_ZIP_MESSAGE,
    ),
    fails(
      "bzip2.zip",
      buildZip([{ name: "conversations.json", text: CONVERSATIONS, method: 12 }]),
      INVALID_ZIP_MESSAGE,
    ),
    fails("plain.zip", "this is not a zip archive at all", INVALID_ZIP_MESSAGE),
    fails("export.tar.gz", "whatever", NOT_AN_EXPORT_MESSAGE),
    fails("conversations", CONVERSATIONS, NOT_AN_EXPORT_MESSAGE),
  ];

  it.each(cases)("$name", async ({ name, bytes, text, error }) => {
    const result = readConversationsText(fileOf(name, bytes));
    if (error) await expect(result).rejects.toThrow(error);
    else await expect(result).resolves.toBe(text);
  });

  it("reports unpacking progress up to the whole entry", async () => {
    const seen: number[] = [];
    await readConversationsText(
      fileOf(
        "e.zip",
        buildZip([{ name: "conversations.json", text: bigConversations, method: 8 }]),
      ),
      (f) => seen.push(f),
    );
    expect(seen.at(-1)).toBe(1);
    expect(seen.every((f, i) => i === 0 || f >= (seen[i - 1] ?? 0))).toBe(true);
  });
});

describe("runImport", () => {
  it("extracts, then uploads with the chosen source, each time the same file is chosen", async () => {
    const upload = vi.fn(async (source: string) => ({
      source,
      inserted: 1,
      updated: 0,
      unchanged: 0,
    }));
    const statuses: string[] = [];
    const file = fileOf(
      "export.zip",
      buildZip([{ name: "conversations.json", text: CONVERSATIONS }]),
    );
    for (let i = 0; i < 2; i++) {
      await runImport(file, "claude", { upload, onStatus: (s) => statuses.push(s) });
    }
    expect(upload.mock.calls).toEqual([
      ["claude", CONVERSATIONS],
      ["claude", CONVERSATIONS],
    ]);
    expect(statuses).toEqual(["extracting", "uploading", "extracting", "uploading"]);
  });

  it("never uploads when extraction fails", async () => {
    const upload = vi.fn();
    await expect(
      runImport(fileOf("x.pdf", "x"), "chatgpt", { upload, onStatus: () => {} }),
    ).rejects.toThrow(NOT_AN_EXPORT_MESSAGE);
    expect(upload).not.toHaveBeenCalled();
  });
});
