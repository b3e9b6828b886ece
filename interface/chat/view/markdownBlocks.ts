// Splits reply text into top-level Markdown chunks that render the same on
// their own as inside the whole text, so a streaming reply re-parses only its
// growing tail: every chunk before the last is finished and keeps its string
// (and therefore its memoized rendering) while tokens arrive.
//
// A chunk ends at a blank line outside a fenced code block when the next line
// starts at the left margin and does not continue a list. Text that uses
// reference definitions or footnotes links across chunks, so it stays whole.

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const DEFINITION = /^ {0,3}\[[^\]]+\]:/m;
const LIST_ITEM = /^([-*+]|\d{1,9}[.)])(\s|$)/;

export function splitMarkdownBlocks(text: string): string[] {
  if (DEFINITION.test(text)) return [text];
  const lines = text.split("\n");
  const blocks: string[] = [];
  let start = 0;
  let fence: string | null = null;
  let previousBlank = false;
  let inList = false;
  for (let index = 0; index < lines.length; index += 1) {
    const line = lines[index]!;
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
    const atMargin = !blank && !/^\s/.test(line);
    const listItem = atMargin && LIST_ITEM.test(line);
    if (previousBlank && atMargin && index > start && !(inList && listItem)) {
      blocks.push(lines.slice(start, index).join("\n"));
      start = index;
      inList = false;
    }
    if (atMargin) inList = listItem || (inList && !previousBlank);
    if (fenceMatch) fence = fenceMatch[1]!;
    previousBlank = blank;
  }
  blocks.push(lines.slice(start).join("\n"));
  return blocks;
}
