// @vitest-environment jsdom
import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ModelInfo } from "../../core/serviceInterface";
import { Composer } from "./Composer";
import { ModelSelector } from "./ModelSelector";

const models: ModelInfo[] = [
  { id: "sonnet", displayName: "Sonnet", provider: "Anthropic", available: true },
  { id: "gpt", displayName: "GPT", provider: "OpenAI", available: true },
  { id: "off", displayName: "Offline", provider: "Local", available: false },
];

beforeEach(() => sessionStorage.clear());
afterEach(() => vi.restoreAllMocks());

const field = () => screen.getByRole("textbox", { name: "Message" });

describe("Composer keys", () => {
  it("sends the trimmed text on Enter and clears the field", async () => {
    const onSend = vi.fn();
    render(<Composer onSend={onSend} draftKey="t1" />);
    await userEvent.type(field(), "  hello there  {Enter}");
    expect(onSend).toHaveBeenCalledWith("hello there");
    expect((field() as HTMLTextAreaElement).value).toBe("");
    expect(sessionStorage.getItem("chat-draft:t1")).toBeNull();
  });

  it("adds a line break on Shift+Enter", async () => {
    const onSend = vi.fn();
    render(<Composer onSend={onSend} />);
    await userEvent.type(field(), "one{Shift>}{Enter}{/Shift}two");
    expect((field() as HTMLTextAreaElement).value).toBe("one\ntwo");
    expect(onSend).not.toHaveBeenCalled();
  });

  it.each([
    ["blank text", "   ", false],
    ["a disabled composer", "hi", true],
  ])("sends nothing for %s", async (_case, text, disabled) => {
    const onSend = vi.fn();
    render(<Composer onSend={onSend} disabled={disabled} />);
    fireEvent.change(field(), { target: { value: text } });
    fireEvent.keyDown(field(), { key: "Enter" });
    expect(onSend).not.toHaveBeenCalled();
    expect(
      (screen.getByRole("button", { name: "Send message" }) as HTMLButtonElement).disabled,
    ).toBe(true);
  });

  it("ignores a second send while the first is being handed over", async () => {
    let release!: () => void;
    const onSend = vi.fn(() => new Promise<void>((resolve) => (release = resolve)));
    render(<Composer onSend={onSend} />);
    fireEvent.change(field(), { target: { value: "first" } });
    fireEvent.keyDown(field(), { key: "Enter" });
    fireEvent.change(field(), { target: { value: "second" } });
    fireEvent.keyDown(field(), { key: "Enter" });
    expect(onSend).toHaveBeenCalledTimes(1);
    release();
    await vi.waitFor(() => {
      fireEvent.keyDown(field(), { key: "Enter" });
      expect(onSend).toHaveBeenCalledTimes(2);
    });
    expect(onSend).toHaveBeenLastCalledWith("second");
  });

  it("puts the text back when sending throws", async () => {
    const onSend = vi.fn(async () => {
      throw new Error("nope");
    });
    render(<Composer onSend={onSend} draftKey="t1" />);
    fireEvent.change(field(), { target: { value: "keep me " } });
    fireEvent.click(screen.getByRole("button", { name: "Send message" }));
    await vi.waitFor(() => expect((field() as HTMLTextAreaElement).value).toBe("keep me "));
    expect(sessionStorage.getItem("chat-draft:t1")).toBe("keep me ");
  });

  it("announces Enter as its shortcut and shows the placeholder and disclaimer", () => {
    render(<Composer onSend={() => {}} />);
    expect(field().getAttribute("aria-keyshortcuts")).toBe("Enter");
    expect(field().getAttribute("placeholder")).toBe("Reply...");
    expect(
      screen.getByText("Lumenary can make mistakes. Please double-check responses."),
    ).toBeTruthy();
  });
});

describe("Composer draft", () => {
  it("keeps the draft across remounts and conversations, per key", () => {
    const first = render(<Composer onSend={() => {}} draftKey="a" />);
    fireEvent.change(field(), { target: { value: "draft for a" } });
    first.unmount();
    const other = render(<Composer onSend={() => {}} draftKey="b" />);
    expect((field() as HTMLTextAreaElement).value).toBe("");
    other.unmount();
    render(<Composer onSend={() => {}} draftKey="a" />);
    expect((field() as HTMLTextAreaElement).value).toBe("draft for a");
    expect(sessionStorage.getItem("chat-draft:a")).toBe("draft for a");
  });

  it("removes the stored draft when the text is emptied", () => {
    render(<Composer onSend={() => {}} draftKey="a" />);
    fireEvent.change(field(), { target: { value: "x" } });
    fireEvent.change(field(), { target: { value: "" } });
    expect(sessionStorage.getItem("chat-draft:a")).toBeNull();
  });

  it("works with a store that throws", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("blocked", "SecurityError");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    const onSend = vi.fn();
    render(<Composer onSend={onSend} draftKey="a" />);
    fireEvent.change(field(), { target: { value: "still works" } });
    fireEvent.keyDown(field(), { key: "Enter" });
    expect(onSend).toHaveBeenCalledWith("still works");
  });
});

describe("Composer controls", () => {
  it.each([
    [false, "Turn on anonymous mode", "Anonymous mode (incognito chat — nothing is saved)", true],
    [
      true,
      "Anonymous mode on — turn off",
      "Anonymous mode on — this chat will not be saved",
      false,
    ],
  ])("anonymous %s is labelled and reports the opposite", (anonymous, label, tooltip, reported) => {
    const onToggle = vi.fn();
    render(<Composer onSend={() => {}} anonymous={anonymous} onToggleAnonymous={onToggle} />);
    const toggle = screen.getByRole("button", { name: label });
    expect(toggle.getAttribute("aria-pressed")).toBe(String(anonymous));
    expect(toggle.getAttribute("title")).toBe(tooltip);
    fireEvent.click(toggle);
    expect(onToggle).toHaveBeenCalledWith(reported);
  });

  it("has no anonymous toggle without a handler and no selector without models", () => {
    render(<Composer onSend={() => {}} />);
    expect(screen.queryByRole("button", { name: /anonymous/i })).toBeNull();
    expect(screen.queryByRole("button", { name: /Sonnet/ })).toBeNull();
  });

  it("disables the selector and the toggle with the composer", () => {
    render(
      <Composer
        onSend={() => {}}
        disabled
        models={models}
        selectedModelId="sonnet"
        onToggleAnonymous={() => {}}
      />,
    );
    expect((screen.getByRole("button", { name: /Sonnet/ }) as HTMLButtonElement).disabled).toBe(
      true,
    );
    expect((screen.getByRole("button", { name: /anonymous/i }) as HTMLButtonElement).disabled).toBe(
      true,
    );
  });
});

describe("ModelSelector", () => {
  it("lists models in order, marks the selected one and refuses unavailable ones", () => {
    const onSelect = vi.fn();
    render(<ModelSelector models={models} selectedModelId="sonnet" onSelect={onSelect} />);
    fireEvent.click(screen.getByRole("button", { name: /Sonnet/ }));
    const options = screen.getAllByRole("option");
    expect(options.map((option) => option.textContent)).toEqual([
      "SonnetAnthropic",
      "GPTOpenAI",
      "OfflineLocal",
    ]);
    expect(options.map((option) => option.getAttribute("aria-selected"))).toEqual([
      "true",
      "false",
      "false",
    ]);
    fireEvent.click(options[2]!);
    expect(onSelect).not.toHaveBeenCalled();
    fireEvent.click(options[1]!);
    expect(onSelect).toHaveBeenCalledWith("gpt");
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("shows the id of a model not in the list", () => {
    render(<ModelSelector models={models} selectedModelId="mystery" onSelect={() => {}} />);
    expect(screen.getByRole("button", { name: "mystery" })).toBeTruthy();
  });

  it.each([
    ["Escape", () => fireEvent.keyDown(document, { key: "Escape" })],
    ["a click outside", () => fireEvent.mouseDown(document.body)],
  ])("closes on %s", (_case, close) => {
    render(<ModelSelector models={models} selectedModelId="sonnet" onSelect={() => {}} />);
    fireEvent.click(screen.getByRole("button", { name: /Sonnet/ }));
    expect(screen.getByRole("listbox")).toBeTruthy();
    close();
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("does not open when disabled", () => {
    render(<ModelSelector models={models} selectedModelId="sonnet" onSelect={() => {}} disabled />);
    fireEvent.click(screen.getByRole("button", { name: /Sonnet/ }));
    expect(screen.queryByRole("listbox")).toBeNull();
  });
});
