// Reply text as Markdown: CommonMark with the GitHub extensions, code
// highlighted only for an explicitly named registered language, raw HTML shown
// as literal text, and links that never navigate the interface.
//
// `Markdown` renders the text chunk by chunk (see markdownBlocks.ts) with each
// chunk memoized on its string, so a streaming reply re-parses only its tail.
// `MarkdownDocument` renders the whole text in one pass.
import { type MouseEvent, memo, type ReactNode, useMemo } from "react";
import ReactMarkdown, { type Components, defaultUrlTransform } from "react-markdown";
import rehypeHighlight, { type Options as HighlightOptions } from "rehype-highlight";
import remarkGfm from "remark-gfm";
import { openExternalUrl } from "../../core/bridge";
import { splitMarkdownBlocks } from "./markdownBlocks";

// The highlighter's default language set is the 37 common languages with
// their aliases; nothing is guessed for blocks that do not name one.
const highlightOptions: HighlightOptions = {
  detect: false,
  plainText: ["no-highlight", "nohighlight"],
};

// The highlighter registers its languages when the plugin is attached, and the
// renderer attaches plugins on every render; building the transform once
// keeps that cost off each streamed token.
const highlightTransform = rehypeHighlight(highlightOptions);
function sharedHighlight() {
  return highlightTransform;
}

const remarkPlugins = [remarkGfm];
const rehypePlugins = [sharedHighlight];

interface LinkProps {
  href?: string;
  title?: string;
  children?: ReactNode;
}

/**
 * A link inside reply text. Targets outside the allowed schemes arrive here
 * empty (the URL transform dropped them) and open nothing; the others open in
 * the system browser, never in the interface's own page.
 */
function ReplyLink({ href, title, children }: LinkProps) {
  if (!href) {
    return (
      <span className="link-dropped" title={title}>
        {children}
      </span>
    );
  }
  const open = (event: MouseEvent<HTMLAnchorElement>) => {
    event.preventDefault();
    void openExternalUrl(href);
  };
  return (
    <a href={href} title={title} onClick={open} rel="noopener noreferrer">
      {children}
    </a>
  );
}

const components: Components = {
  a: ({ href, title, children }) => (
    <ReplyLink href={href} title={title}>
      {children}
    </ReplyLink>
  ),
};

function renderMarkdown(text: string) {
  return (
    <ReactMarkdown
      remarkPlugins={remarkPlugins}
      rehypePlugins={rehypePlugins}
      components={components}
      urlTransform={defaultUrlTransform}
      skipHtml={false}
    >
      {text}
    </ReactMarkdown>
  );
}

const MarkdownBlock = memo(function MarkdownBlock({ text }: { text: string }) {
  return <div className="markdown-block">{renderMarkdown(text)}</div>;
});

/** Reply text, re-rendering only the chunks whose text changed. */
export const Markdown = memo(function Markdown({ text }: { text: string }) {
  const blocks = useMemo(() => splitMarkdownBlocks(text), [text]);
  return (
    <div className="markdown">
      {blocks.map((block, index) => (
        // Chunks only grow at the end, so a position names the same chunk.
        // biome-ignore lint/suspicious/noArrayIndexKey: see above
        <MarkdownBlock key={index} text={block} />
      ))}
    </div>
  );
});

/** The whole text in one pass; the reference for the chunked rendering. */
export function MarkdownDocument({ text }: { text: string }) {
  return <div className="markdown">{renderMarkdown(text)}</div>;
}
