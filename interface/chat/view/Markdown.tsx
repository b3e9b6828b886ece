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
  /** Footnote references and back references carry their own ids and labels. */
  extra?: Record<string, unknown>;
}

/** Where activating a link in reply text leads. */
export type LinkDestination = "system-browser" | "in-page" | "nothing";

// The schemes a reply may link to outside the interface; the URL transform
// has already emptied every other scheme.
const EXTERNAL_TARGET = /^(https?|mailto|irc|ircs|xmpp):/i;

/**
 * Absolute links of the allowed schemes open in the system browser; a
 * fragment ("#…", footnote references among them) scrolls inside the
 * message; anything else (a path relative to the interface, "//host") would
 * open the interface itself and so leads nowhere.
 */
export function linkDestination(href: string | undefined): LinkDestination {
  if (!href) return "nothing";
  if (href.startsWith("#")) return href.length > 1 ? "in-page" : "nothing";
  return EXTERNAL_TARGET.test(href) ? "system-browser" : "nothing";
}

/** Scrolls to the element a fragment names, looking inside the link's own message only. */
function scrollToFragment(link: HTMLElement, fragment: string): void {
  let id = fragment;
  try {
    id = decodeURIComponent(fragment);
  } catch {
    // An undecodable fragment is looked up as written.
  }
  const scope = link.closest(".message-row") ?? link.closest(".markdown") ?? link.ownerDocument;
  const target = [...scope.querySelectorAll("[id]")].find((element) => element.id === id);
  if (!(target instanceof HTMLElement)) return;
  if (typeof target.scrollIntoView === "function") {
    target.scrollIntoView({ block: "nearest", behavior: "smooth" });
  }
  if (!target.hasAttribute("tabindex")) target.setAttribute("tabindex", "-1");
  target.focus({ preventScroll: true });
}

/**
 * A link inside reply text. It never navigates the interface's own page: an
 * external target opens in the system browser, a fragment scrolls within the
 * message, and any other target is shown as plain text.
 */
function ReplyLink({ href, title, children, extra = {} }: LinkProps) {
  const destination = linkDestination(href);
  if (destination === "nothing" || !href) {
    return (
      <span className="link-dropped" title={title ?? href}>
        {children}
      </span>
    );
  }
  const open = (event: MouseEvent<HTMLAnchorElement>) => {
    event.preventDefault();
    if (destination === "in-page") scrollToFragment(event.currentTarget, href.slice(1));
    else void openExternalUrl(href);
  };
  return (
    <a
      {...extra}
      href={href}
      title={title}
      onClick={open}
      {...(destination === "system-browser" ? { rel: "noopener noreferrer" } : {})}
    >
      {children}
    </a>
  );
}

interface ImageProps {
  src?: string;
  alt?: string;
  title?: string;
}

/**
 * An image in reply text is never loaded on its own: a reply must not make
 * the interface fetch an address of its choosing. It shows its alt text, and
 * its address as a link the user may choose to open.
 */
function ReplyImage({ src, alt, title }: ImageProps) {
  const label = alt && alt.trim() !== "" ? alt : "Image";
  return (
    <span className="reply-image" title={title}>
      <span className="reply-image-alt">[{label}]</span>
      {src ? (
        <>
          {" "}
          <ReplyLink href={src}>{src}</ReplyLink>
        </>
      ) : null}
    </span>
  );
}

// The attributes of a footnote link that make references and back references
// find each other; nothing else of the rendered anchor is passed on.
const FOOTNOTE_ATTRIBUTES = [
  "id",
  "className",
  "aria-describedby",
  "aria-label",
  "data-footnote-ref",
  "data-footnote-backref",
];

function footnoteAttributes(props: Record<string, unknown>): Record<string, unknown> {
  const kept: Record<string, unknown> = {};
  for (const name of FOOTNOTE_ATTRIBUTES) if (props[name] !== undefined) kept[name] = props[name];
  return kept;
}

const components: Components = {
  a: ({ href, title, children, node: _node, ...rest }) => (
    <ReplyLink href={href} title={title} extra={footnoteAttributes(rest)}>
      {children}
    </ReplyLink>
  ),
  img: ({ src, alt, title }) => (
    <ReplyImage src={typeof src === "string" ? src : undefined} alt={alt} title={title} />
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
