// Splits reply text into top-level Markdown chunks that render the same on
// their own as inside the whole text, so a streaming reply re-parses only its
// growing tail: every chunk before the last is finished and keeps its string
// (and therefore its memoized rendering) while tokens arrive.
//
// A chunk ends at a blank line outside a fenced code block when the next line
// starts at the left margin and does not continue a list. Text that uses
// reference definitions or footnotes links across chunks, so it stays whole.
//
// `MarkdownBlockSplitter` gives the same chunks as `splitMarkdownBlocks` for a
// text that grows at its end, but re-splits only from the last chunk boundary
// that no further text can move, so a token costs the length of the tail, not
// of the reply.

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const DEFINITION = /^ {0,3}\[[^\]]+\]:/m;
// Where a reference definition could begin: a line opening with a bracket.
const DEFINITION_START = /^ {0,3}\[/gm;
const LIST_ITEM = /^([-*+]|\d{1,9}[.)])(\s|$)/;
const LEADING_SPACE = /^\s/;

/**
 * Splits `text` from offset `from`, which must be 0 or the start of a chunk.
 * Returns the chunks and the offset each one starts at.
 */
function splitFrom(text: string, from: number): { blocks: string[]; starts: number[] } {
  const lines = (from === 0 ? text : text.slice(from)).split("\n");
  const blocks: string[] = [];
  const starts: number[] = [];
  let start = 0;
  let startOffset = from;
  let offset = from;
  let fence: string | null = null;
  let previousBlank = false;
  let inList = false;
  for (let index = 0; index < lines.length; index += 1) {
    const line = lines[index]!;
    const lineOffset = offset;
    offset += line.length + 1;
    const fenceMatch = FENCE.exec(line);
    if (fence !== null) {
      // A closing fence uses the same character, at least as many times.
      if (
        fenceMatch &&
        fenceMatch[1]![0] === fence[0] &&
        fenceMatch[1]!.length >= fence.length &&
        line.trim() === fenceMatch[1]
      ) {
        fence = null;
      }
      previousBlank = false;
      continue;
    }
    const blank = line.trim() === "";
    const atMargin = !blank && !LEADING_SPACE.test(line);
    const listItem = atMargin && LIST_ITEM.test(line);
    if (previousBlank && atMargin && index > start && !(inList && listItem)) {
      blocks.push(lines.slice(start, index).join("\n"));
      starts.push(startOffset);
      start = index;
      startOffset = lineOffset;
      inList = false;
    }
    if (atMargin) inList = listItem || (inList && !previousBlank);
    if (fenceMatch) fence = fenceMatch[1]!;
    previousBlank = blank;
  }
  blocks.push(lines.slice(start).join("\n"));
  starts.push(startOffset);
  return { blocks, starts };
}

export function splitMarkdownBlocks(text: string): string[] {
  if (DEFINITION.test(text)) return [text];
  return splitFrom(text, 0).blocks;
}

/** The offset the line holding `index` starts at. */
function lineStart(text: string, index: number): number {
  return index <= 0 ? 0 : text.lastIndexOf("\n", index - 1) + 1;
}

/** Splits a text that grows at its end, one call per new version of it. */
export class MarkdownBlockSplitter {
  private text = "";
  // A reference definition was seen: the text stays one chunk from now on.
  private whole = false;
  // Chunks no further text can change, and where the rest begins.
  private finished: string[] = [];
  private resume = 0;
  // The first line a reference definition could still be completed from:
  // every bracket before it already met its first closing bracket.
  private definitionFrom = 0;
  private lastClosing = -1;

  split(text: string): string[] {
    if (!text.startsWith(this.text)) this.reset();
    const previousLength = this.text.length;
    this.text = text;
    if (!this.whole) this.checkDefinition(text, previousLength);
    if (this.whole) return [text];
    const { blocks, starts } = splitFrom(text, this.resume);
    // The last chunk's first line may still be unfinished, and what follows on
    // it decides whether a chunk begins there; every earlier boundary is fixed.
    let keep = blocks.length - 1;
    if (keep > 0 && text.indexOf("\n", starts[keep]) === -1) keep -= 1;
    const result = this.finished.length === 0 ? blocks : this.finished.concat(blocks);
    if (keep > 0) {
      this.finished = this.finished.concat(blocks.slice(0, keep));
      this.resume = starts[keep]!;
    }
    return result;
  }

  private reset(): void {
    this.text = "";
    this.whole = false;
    this.finished = [];
    this.resume = 0;
    this.definitionFrom = 0;
    this.lastClosing = -1;
  }

  /**
   * A definition completed by the new text closes on a bracket at or after
   * the old text's last character, so it opens after the old text's last
   * earlier closing bracket: only that stretch is searched again.
   */
  private checkDefinition(text: string, previousLength: number): void {
    if (DEFINITION.test(this.definitionFrom === 0 ? text : text.slice(this.definitionFrom))) {
      this.whole = true;
      return;
    }
    // The last closing bracket with a character after it: every bracket
    // before it has met its first closing bracket without a colon.
    for (
      let at = text.indexOf("]", Math.max(0, previousLength - 1));
      at !== -1 && at < text.length - 1;
      at = text.indexOf("]", at + 1)
    ) {
      this.lastClosing = at;
    }
    // Skip ahead to the first line after it that could open a definition;
    // the text's last line may still become one.
    DEFINITION_START.lastIndex = Math.max(this.definitionFrom, this.lastClosing + 1);
    const opening = DEFINITION_START.exec(text);
    this.definitionFrom = opening ? lineStart(text, opening.index) : lineStart(text, text.length);
  }
}
