import { describe, expect, it } from "vitest";
import { MarkdownBlockSplitter, splitMarkdownBlocks } from "./markdownBlocks";

// Texts whose chunk boundaries depend on what arrives later: a last line that
// turns into a list item or a fence, blank lines inside fences, lists that
// continue after a blank line, and reference definitions that complete late.
const FIXTURES: Record<string, string> = {
  sections:
    "# Title\n\nSome **bold** text.\n\n```python\nx = 1\n\ny = 2\n```\n\n- one\n- two\n\n- three\n\nAfter the list.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n",
  "list items that arrive character by character":
    "Intro\n\n-\n\n- item\n\n1\n\n1. first\n\n2) second\n\nText\n\n  indented\n\nmargin\n",
  "fence opened on the last line": "Start\n\n``\n\n````js\na\n\n```\nstill code\n````\n\nout\n",
  "tilde fences": "a\n\n~~~\nb\n\n~~~~\n\n~~~\n\nc\n",
  "definition completed late":
    "Text [ref] here.\n\nMore\n\n[ref\nmore]: https://example.com\n\nTail\n",
  "closing bracket at the very end, then a colon": "Para\n\n[x]: https://example.com\n\nend\n",
  "brackets that never define": "a [b] c\n\n[d] e\n\n  [f]\n\n[g] h: i\n\nlast [\n\nstill\n",
  footnote: "Claim[^1].\n\nNext\n\n[^1]: The note.\n",
  "whitespace-only lines": "a\n   \nb\n\t\n\n c\n\nd",
};

/** Every way of growing a text: one character at a time, and in uneven pieces. */
function growths(text: string): string[][] {
  const byChar = Array.from({ length: text.length + 1 }, (_, n) => text.slice(0, n));
  const uneven: string[] = [];
  for (let at = 0, step = 1; at < text.length; step = (step % 7) + 2) {
    at = Math.min(text.length, at + step);
    uneven.push(text.slice(0, at));
  }
  return [byChar, uneven];
}

describe("incremental chunk splitting", () => {
  it.each(Object.entries(FIXTURES))("matches the whole split at every length: %s", (_, text) => {
    for (const versions of growths(text)) {
      const splitter = new MarkdownBlockSplitter();
      for (const version of versions) {
        expect(splitter.split(version), JSON.stringify(version)).toEqual(
          splitMarkdownBlocks(version),
        );
      }
    }
  });

  it("starts over when the text is replaced instead of extended", () => {
    const splitter = new MarkdownBlockSplitter();
    splitter.split("[a]: https://example.com\n\nb\n\nc");
    expect(splitter.split("one\n\ntwo")).toEqual(["one\n", "two"]);
    expect(splitter.split("one\n\ntwo\n\n[t]: /x")).toEqual(["one\n\ntwo\n\n[t]: /x"]);
    expect(splitter.split("new\n\ntext")).toEqual(["new\n", "text"]);
  });

  it("hands finished chunks back as the same strings", () => {
    const splitter = new MarkdownBlockSplitter();
    const first = splitter.split("# A\n\nbody\n\nta");
    const second = splitter.split("# A\n\nbody\n\ntail");
    expect(second.slice(0, -1)).toEqual(first.slice(0, -1));
    expect(second).toEqual(["# A\n", "body\n", "tail"]);
  });
});
