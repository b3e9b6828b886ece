// @vitest-environment jsdom
import { fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { Markdown, MarkdownDocument } from "./Markdown";
import { splitMarkdownBlocks } from "./markdownBlocks";

const opened = vi.hoisted(() => [] as string[]);
vi.mock("../../core/bridge", () => ({
  openExternalUrl: async (url: string) => {
    opened.push(url);
  },
}));

beforeEach(() => {
  opened.length = 0;
});

describe("Markdown safety", () => {
  it("shows raw HTML literally, tags included", () => {
    const { container } = render(<Markdown text={"Hello <b>bold</b> and <script>x()</script>"} />);
    expect(container.querySelector("b")).toBeNull();
    expect(container.querySelector("script")).toBeNull();
    expect(container.textContent).toContain("<b>bold</b>");
    expect(container.textContent).toContain("<script>x()</script>");
  });

  it("shows an HTML block literally", () => {
    const { container } = render(<Markdown text={'<div onclick="x()">\nhi\n</div>'} />);
    expect(container.querySelector("div[onclick]")).toBeNull();
    expect(container.textContent).toContain('<div onclick="x()">');
  });

  it.each([
    ["javascript", "[click](javascript:alert(1))"],
    ["data", "[click](data:text/html,hi)"],
    ["vbscript", "[click](vbscript:msgbox)"],
    ["file", "[click](file:///etc/passwd)"],
  ])("drops a %s link target and opens nothing", (_scheme, text) => {
    const { container } = render(<Markdown text={text} />);
    expect(container.querySelector("a")).toBeNull();
    fireEvent.click(screen.getByText("click"));
    expect(opened).toEqual([]);
  });

  it.each([
    ["https", "https://example.com/a?b=1", "https://example.com/a?b=1"],
    ["http", "http://example.com", "http://example.com"],
    ["mailto", "mailto:a@example.com", "mailto:a@example.com"],
    ["xmpp", "xmpp:a@example.com", "xmpp:a@example.com"],
    ["irc", "irc://irc.example.net/room", "irc://irc.example.net/room"],
  ])("opens a %s link through the system browser without navigating", (_kind, target, expected) => {
    render(<Markdown text={`[go](${target})`} />);
    const link = screen.getByRole("link", { name: "go" });
    expect(link.getAttribute("href")).toBe(expected);
    const notPrevented = fireEvent.click(link);
    expect(notPrevented).toBe(false);
    expect(opened).toEqual([expected]);
  });

  it.each<[string, string, "system browser" | "in-page scroll" | "nothing"]>([
    ["https", "[go](https://example.com/a)", "system browser"],
    ["mailto", "[go](mailto:a@example.com)", "system browser"],
    ["/path", "[go](/settings)", "nothing"],
    ["//host", "[go](//evil.example/x)", "nothing"],
    ["#frag", "[go](#target)\n\n# Target", "in-page scroll"],
    ["footnote reference", "Claim[^1] here.\n\n[^1]: The source.", "in-page scroll"],
  ])("a %s link leads to: %s", (_kind, text, expected) => {
    const scrolled: string[] = [];
    const scrollIntoView = vi.fn(function (this: HTMLElement) {
      scrolled.push(this.id);
    });
    Object.defineProperty(HTMLElement.prototype, "scrollIntoView", {
      configurable: true,
      value: scrollIntoView,
    });
    const { container } = render(
      <div className="message-row">
        <Markdown text={text} />
      </div>,
    );
    // The target of a fragment is named in the text; give the heading that id.
    container.querySelector("h1")?.setAttribute("id", "target");
    const anchor =
      screen.queryByRole("link", { name: "go" }) ??
      (container.querySelector("a[data-footnote-ref]") as HTMLElement | null);
    const clicked = anchor ?? screen.getByText("go");
    const notPrevented = fireEvent.click(clicked);
    const outcome =
      opened.length > 0 ? "system browser" : scrolled.length > 0 ? "in-page scroll" : "nothing";
    expect(outcome).toBe(expected);
    if (anchor) expect(notPrevented).toBe(false);
    if (expected === "nothing") expect(container.querySelector("a")).toBeNull();
    if (expected === "in-page scroll") {
      const target = container.querySelector(`[id="${scrolled[0]}"]`);
      expect(target).not.toBeNull();
      expect(document.activeElement).toBe(target);
    }
    delete (HTMLElement.prototype as { scrollIntoView?: unknown }).scrollIntoView;
  });

  it("never loads a remote image: its alt text and address are shown instead", () => {
    const { container } = render(
      <Markdown text={"![tracking pixel](https://tracker.example/p.png)"} />,
    );
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toContain("[tracking pixel]");
    fireEvent.click(screen.getByRole("link", { name: "https://tracker.example/p.png" }));
    expect(opened).toEqual(["https://tracker.example/p.png"]);
  });

  it("turns a literal URL into a link that opens externally", () => {
    render(<Markdown text="see https://example.org/x for more" />);
    fireEvent.click(screen.getByRole("link", { name: "https://example.org/x" }));
    expect(opened).toEqual(["https://example.org/x"]);
  });
});

describe("GitHub extensions", () => {
  it("renders tables, strikethrough, task lists and footnotes", () => {
    const text = [
      "| a | b |",
      "|---|---|",
      "| 1 | 2 |",
      "",
      "~~gone~~",
      "",
      "- [x] done",
      "- [ ] open",
      "",
      "Note[^1].",
      "",
      "[^1]: The footnote.",
    ].join("\n");
    const { container } = render(<Markdown text={text} />);
    expect(container.querySelectorAll("table td")).toHaveLength(2);
    expect(container.querySelector("del")?.textContent).toBe("gone");
    const boxes = container.querySelectorAll<HTMLInputElement>("input[type=checkbox]");
    expect([...boxes].map((box) => box.checked)).toEqual([true, false]);
    expect(container.querySelector("section.footnotes")?.textContent).toContain("The footnote.");
  });
});

function codeOf(container: HTMLElement): HTMLElement {
  return container.querySelector("pre code") as HTMLElement;
}

describe("code highlighting", () => {
  it.each([
    ["python", "```python\ndef f(x):\n    return 1\n```"],
    ["an alias (py)", "```py\ndef f(x):\n    return 1\n```"],
    ["typescript", "```typescript\nconst x: number = 1;\n```"],
    ["bash", "```bash\nif true; then echo hi; fi\n```"],
  ])("highlights %s", (_name, text) => {
    const { container } = render(<Markdown text={text} />);
    expect(codeOf(container).querySelector("span[class^='hljs-']")).not.toBeNull();
  });

  it.each([
    ["no language", "```\ndef f(x):\n    return 1\n```"],
    ["an unregistered language", "```cobol\ndef f(x):\n    return 1\n```"],
    ["no-highlight", "```no-highlight\ndef f(x): return 1\n```"],
    ["nohighlight", "```nohighlight\ndef f(x): return 1\n```"],
  ])("leaves a block with %s plain", (_name, text) => {
    const { container } = render(<Markdown text={text} />);
    const code = codeOf(container);
    expect(code).not.toBeNull();
    expect(code.querySelector("span")).toBeNull();
    expect(code.textContent).toContain("1");
  });

  it("does not fail on illegal input for the named language", () => {
    const { container } = render(<Markdown text={"```json\n{ not: json ]]] \u0000 \n```"} />);
    expect(codeOf(container).textContent).toContain("not: json");
  });
});

describe("chunked rendering", () => {
  const samples = [
    "# Title\n\nFirst paragraph.\n\nSecond *paragraph*.",
    "Intro\n\n```js\nconst a = 1;\n\nconst b = 2;\n```\n\nAfter the code.",
    "1. one\n\n2. two\n\n3. three\n\nDone.",
    "- a\n\n  continued\n- b\n\nText",
    "> quote\n\n> another\n\nplain",
    "Text with [ref][1].\n\nMore.\n\n[1]: https://example.com",
    "~~~\nfence ``` inside\n\n~~~\n\nend",
    "| a |\n|---|\n| 1 |\n\nafter",
    "para\n\n    indented code\n\nnext",
  ];

  it.each(samples)("renders the same as the whole text: %j", (text) => {
    const chunked = render(<Markdown text={text} />).container.innerHTML;
    const whole = render(<MarkdownDocument text={text} />).container.innerHTML;
    const unwrap = (html: string) =>
      html
        .replace(/<div class="markdown-block">/g, "")
        .replace(/<\/div>/g, "")
        .replace(/\n/g, "");
    // Split ordered lists restart at their own number; everything else matches.
    const normalise = (html: string) =>
      unwrap(html)
        .replace(/<\/ol><ol start="\d+">/g, "")
        .replace(/<\/?p>/g, "");
    expect(normalise(chunked)).toBe(normalise(whole));
  });

  it("keeps finished chunks unchanged while the tail grows", () => {
    const head = "# Title\n\n```python\nx = 1\n```\n\n";
    const first = splitMarkdownBlocks(`${head}Grow`);
    const second = splitMarkdownBlocks(`${head}Growing tail`);
    expect(first.slice(0, -1)).toEqual(second.slice(0, -1));
    expect(first.length).toBe(3);
    expect(second.at(-1)).toBe("Growing tail");
  });

  it("keeps an unfinished code fence in the tail", () => {
    const blocks = splitMarkdownBlocks("Intro\n\n```js\nconst a = 1;\n\nconst b");
    expect(blocks).toEqual(["Intro\n", "```js\nconst a = 1;\n\nconst b"]);
  });
});
