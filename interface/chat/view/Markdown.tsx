// Reply text as Markdown: CommonMark with the GitHub extensions, code
// highlighted only for an explicitly named registered language, raw HTML shown
// as literal text, and links that never navigate the interface.
//
// `Markdown` renders the text chunk by chunk (see markdownBlocks.ts) with each
// chunk memoized on its string, so a streaming reply re-parses only its tail.
// `MarkdownDocument` renders the whole text in one pass.
//
// The pipeline itself (markdownPipeline.tsx) is loaded on the first reply, not
// with the first screen; until it arrives the text shows as it was written.
import {
  memo,
  type ReactNode,
  useEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
} from "react";
import { MarkdownBlockSplitter } from "./markdownBlocks";

export { type LinkDestination, linkDestination } from "./replyLinks";

type Renderer = (text: string) => ReactNode;

let renderer: Renderer | undefined;
let loading: Promise<void> | undefined;
const waiting = new Set<() => void>();

/** Loads the Markdown pipeline once; a failed load is tried again on the next call. */
export function loadMarkdownPipeline(): Promise<void> {
  loading ??= import("./markdownPipeline").then(
    (pipeline) => {
      renderer = pipeline.renderMarkdown;
      for (const listener of [...waiting]) listener();
    },
    (failure: unknown) => {
      loading = undefined;
      throw failure;
    },
  );
  return loading;
}

function subscribeRenderer(listener: () => void): () => void {
  waiting.add(listener);
  return () => {
    waiting.delete(listener);
  };
}

/** The pipeline's renderer once loaded; starts loading it on first use. */
function useRenderer(): Renderer | undefined {
  const current = useSyncExternalStore(subscribeRenderer, () => renderer);
  useEffect(() => {
    if (current === undefined) loadMarkdownPipeline().catch(() => {});
  }, [current]);
  return current;
}

function renderWith(render: Renderer | undefined, text: string): ReactNode {
  return render ? render(text) : <p className="markdown-pending">{text}</p>;
}

const MarkdownBlock = memo(function MarkdownBlock({
  text,
  render,
}: {
  text: string;
  render: Renderer | undefined;
}) {
  return <div className="markdown-block">{renderWith(render, text)}</div>;
});

// Chunks are drawn in groups of this many, each group memoized on its list:
// a token then reconciles the groups and the last group's chunks, not every
// chunk of a long reply.
const GROUP_SIZE = 32;

/** A run of chunks without a wrapper element, so the page reads as before. */
const MarkdownGroup = memo(function MarkdownGroup({
  blocks,
  render,
}: {
  blocks: readonly string[];
  render: Renderer | undefined;
}) {
  return (
    <>
      {blocks.map((block, index) => (
        // Chunks only grow at the end, so a position names the same chunk.
        // biome-ignore lint/suspicious/noArrayIndexKey: see above
        <MarkdownBlock key={index} text={block} render={render} />
      ))}
    </>
  );
});

/** Cuts chunks into groups, handing back the previous group list where a group is unchanged. */
function groupBlocks(blocks: readonly string[], previous: readonly string[][]): string[][] {
  const groups: string[][] = [];
  for (let start = 0; start < blocks.length; start += GROUP_SIZE) {
    const end = Math.min(blocks.length, start + GROUP_SIZE);
    const before = previous[groups.length];
    let same = before !== undefined && before.length === end - start;
    for (let index = start; same && index < end; index += 1) {
      same = before![index - start] === blocks[index];
    }
    groups.push(same ? before! : blocks.slice(start, end));
  }
  return groups;
}

/** Reply text, re-rendering only the chunks whose text changed. */
export const Markdown = memo(function Markdown({ text }: { text: string }) {
  const render = useRenderer();
  // One splitter per message: it re-splits only the tail the last token touched.
  const [splitter] = useState(() => new MarkdownBlockSplitter());
  const previousGroups = useRef<string[][]>([]);
  const groups = useMemo(() => {
    const next = groupBlocks(splitter.split(text), previousGroups.current);
    previousGroups.current = next;
    return next;
  }, [splitter, text]);
  return (
    <div className="markdown">
      {groups.map((group, index) => (
        // Groups only grow at the end, so a position names the same group.
        // biome-ignore lint/suspicious/noArrayIndexKey: see above
        <MarkdownGroup key={index} blocks={group} render={render} />
      ))}
    </div>
  );
});

/** The whole text in one pass; the reference for the chunked rendering. */
export function MarkdownDocument({ text }: { text: string }) {
  const render = useRenderer();
  return <div className="markdown">{renderWith(render, text)}</div>;
}
