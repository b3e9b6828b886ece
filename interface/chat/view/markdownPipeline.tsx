// The Markdown pipeline (remark, GitHub extensions, highlight.js) behind
// reply text. It is the heaviest part of the interface, so Markdown.tsx loads
// this module on the first reply instead of with the first screen.
import ReactMarkdown, { defaultUrlTransform } from "react-markdown";
import rehypeHighlight, { type Options as HighlightOptions } from "rehype-highlight";
import remarkGfm from "remark-gfm";
import { markdownComponents } from "./replyLinks";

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

export function renderMarkdown(text: string) {
  return (
    <ReactMarkdown
      remarkPlugins={remarkPlugins}
      rehypePlugins={rehypePlugins}
      components={markdownComponents}
      urlTransform={defaultUrlTransform}
      skipHtml={false}
    >
      {text}
    </ReactMarkdown>
  );
}
