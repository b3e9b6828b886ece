// @vitest-environment jsdom
import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { deactivateAuth } from "../../core/apiClient";
import { type FakeClock, useFakeClock } from "../../testing/fakeClock";
import { FakeFetch, type FakeResponseSpec } from "../../testing/fakeFetch";
import { activateTestSession } from "../../testing/testSession";
import { FeedbackDialog } from "./FeedbackDialog";

let net: FakeFetch;
let clock: FakeClock;
let answers: FakeResponseSpec[];

beforeEach(() => {
  clock = useFakeClock();
  answers = [];
  net = new FakeFetch().install();
  net.route("POST", "/feedback", () => answers.shift() ?? { json: { ok: true } });
  activateTestSession();
});

afterEach(() => {
  net.restore();
  deactivateAuth();
  clock.restore();
});

const settle = () => act(() => clock.advance(0));
let setOpen!: (open: boolean) => void;
function Harness() {
  const [open, set] = useState(true);
  setOpen = set;
  return <FeedbackDialog open={open} onOpenChange={set} />;
}

const field = () => screen.getByRole("textbox", { name: "Your feedback" }) as HTMLTextAreaElement;
const sendButton = () =>
  screen.getByRole("button", { name: /Send feedback|Sending…/ }) as HTMLButtonElement;
const type = (text: string) => fireEvent.change(field(), { target: { value: text } });
const sentBodies = () => net.requestsTo("/feedback").map((r) => JSON.parse(r.body!));

describe("FeedbackDialog", () => {
  test("opens with Feature request chosen, its placeholder, and the kinds in order", () => {
    render(<Harness />);
    expect(screen.getByRole("dialog", { name: "Send feedback" })).toBeTruthy();
    const kinds = screen.getAllByRole("radio");
    expect(kinds.map((k) => k.textContent)).toEqual(["Bug", "Feature request", "Other"]);
    expect(kinds.map((k) => k.getAttribute("aria-checked"))).toEqual(["false", "true", "false"]);
    expect(kinds[1]!.className).toBe("feedback-kind active");
    expect(field().placeholder).toBe("What would you like Lumenary to do?");
    fireEvent.click(kinds[0]!);
    expect(field().placeholder).toBe("What went wrong? What did you expect to happen?");
  });

  test("text made only of spaces cannot be sent", async () => {
    render(<Harness />);
    type("   \n  ");
    expect(sendButton().disabled).toBe(true);
    fireEvent.submit(field().closest("form")!);
    await settle();
    expect(net.requests).toHaveLength(0);
  });

  test("sends the trimmed text with the kind, disables the form while sending, then thanks", async () => {
    render(<Harness />);
    fireEvent.click(screen.getByRole("radio", { name: "Other" }));
    type("  Dark mode is great  ");
    fireEvent.click(sendButton());
    expect(sendButton().textContent).toBe("Sending…");
    expect(sendButton().disabled).toBe(true);
    expect(field().disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Cancel" }) as HTMLButtonElement).disabled).toBe(
      true,
    );
    await settle();
    expect(sentBodies()).toEqual([{ message: "Dark mode is great", kind: "other" }]);
    expect(screen.getByRole("status").textContent).toBe(
      "Thanks — we got it.Your feedback went straight to the team.",
    );
  });

  test.each<[string, FakeResponseSpec, string]>([
    ["503 with an error body", { status: 503, json: { error: "Feedback is off" } }, "unavailable"],
    ["503 without a body", { status: 503 }, "unavailable"],
    ["400 with an error body", { status: 400, json: { error: "Too long" } }, "Too long"],
    ["500 without a body", { status: 500 }, "Failed to send feedback: 500"],
  ])("%s", async (_name, answer, outcome) => {
    answers = [answer];
    render(<Harness />);
    type("It broke");
    fireEvent.click(sendButton());
    await settle();
    if (outcome === "unavailable") {
      expect(screen.getByRole("status").textContent).toBe(
        "Feedback isn’t wired up just yet.We’re still hooking up the feedback pipeline — it’ll be live shortly. Thanks for wanting to tell us; please try again soon.",
      );
      expect(screen.queryByRole("alert")).toBeNull();
      return;
    }
    expect(screen.getByRole("alert").textContent).toBe(outcome);
    expect(field().value).toBe("It broke");
    fireEvent.click(sendButton());
    await settle();
    expect(screen.getByRole("status").textContent).toContain("Thanks — we got it.");
    expect(sentBodies()).toHaveLength(2);
  });

  test("closing resets the form 200 ms later and keeps the kind", async () => {
    render(<Harness />);
    fireEvent.click(screen.getByRole("radio", { name: "Bug" }));
    type("Something");
    fireEvent.click(sendButton());
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(() => clock.advance(200));
    act(() => setOpen(true));
    expect(field().value).toBe("");
    expect(screen.getByRole("radio", { name: "Bug" }).getAttribute("aria-checked")).toBe("true");
    expect(screen.queryByRole("status")).toBeNull();
  });
});
