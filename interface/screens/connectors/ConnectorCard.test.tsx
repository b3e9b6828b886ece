// @vitest-environment jsdom
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { deactivateAuth } from "../../core/apiClient";
import { type FakeClock, useFakeClock } from "../../testing/fakeClock";
import { FakeFetch } from "../../testing/fakeFetch";
import { activateTestSession } from "../../testing/testSession";
import { BUILT_IN_CONNECTORS } from "./builtInConnectors";
import { ConnectorCard } from "./ConnectorCard";

const [linear, attio] = BUILT_IN_CONNECTORS as [
  (typeof BUILT_IN_CONNECTORS)[number],
  (typeof BUILT_IN_CONNECTORS)[number],
];

let net: FakeFetch;
let clock: FakeClock;
let opened: string[];

beforeEach(() => {
  clock = useFakeClock();
  net = new FakeFetch().install();
  activateTestSession();
  opened = [];
  vi.spyOn(window, "open").mockImplementation((url) => {
    opened.push(String(url));
    return null;
  });
});

afterEach(() => {
  net.restore();
  deactivateAuth();
  vi.restoreAllMocks();
  clock.restore();
});

const settle = () => act(() => clock.advance(0));

function typeKey(text: string) {
  // A password field has no textbox role: find it by its accessible name.
  const field = screen.getByLabelText("Linear API key");
  fireEvent.change(field, { target: { value: text } });
  return field;
}

describe("ConnectorCard, key connector", () => {
  test("shows the placeholder and key help; a blank key cannot be sent", async () => {
    render(<ConnectorCard {...linear} />);
    const field = typeKey("   ");
    expect(field.getAttribute("placeholder")).toBe("Paste your Linear API key");
    expect(field.getAttribute("type")).toBe("password");
    expect(
      screen.getByText("Linear → Settings → Security & access → Personal API keys"),
    ).toBeTruthy();
    const button = screen.getByRole("button", { name: "Connect Linear" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    fireEvent.submit(field.closest("form")!);
    await settle();
    expect(net.requests).toHaveLength(0);
  });

  test("an accepted key empties the field and shows the Connected badge instead of controls", async () => {
    net.route("POST", "/connections/linear", { status: 204 });
    render(<ConnectorCard {...linear} />);
    typeKey("  lin_api_123  ");
    fireEvent.click(screen.getByRole("button", { name: "Connect Linear" }));
    expect(screen.getByRole("button", { name: "Connecting…" })).toBeTruthy();
    await settle();
    expect(JSON.parse(net.requests[0]!.body!)).toEqual({ apiKey: "lin_api_123" });
    expect(screen.getByText("Connected")).toBeTruthy();
    expect(document.querySelector(".connector-card.connected")).not.toBeNull();
    expect(screen.queryByLabelText("Linear API key")).toBeNull();
    expect(screen.queryByRole("button")).toBeNull();
  });

  test.each([
    [
      { status: 400, json: { error: "That key was refused by Linear" } },
      "That key was refused by Linear",
    ],
    [{ status: 500, text: "oops" }, "Failed to connect: 500"],
  ])("a refused key shows the failure and keeps the key (%#)", async (answer, message) => {
    net.route("POST", "/connections/linear", answer);
    render(<ConnectorCard {...linear} />);
    typeKey("lin_bad");
    fireEvent.click(screen.getByRole("button", { name: "Connect Linear" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(message);
    expect((screen.getByLabelText("Linear API key") as HTMLInputElement).value).toBe("lin_bad");
    expect(screen.getByRole("button", { name: "Connect Linear" })).toBeTruthy();
  });
});

describe("ConnectorCard, browser connector", () => {
  const start = () => {
    net.route("POST", "/connections/oauth/attio/start", { json: { url: "http://consent/attio" } });
    const view = render(<ConnectorCard {...attio} />);
    fireEvent.click(screen.getByRole("button", { name: "Connect Attio" }));
    return view;
  };
  const polls = () => net.requestsTo("/connections", "GET").length;

  test("opens the answered page and finds the connection on its 40th poll", async () => {
    let answered = 0;
    net.route("GET", "/connections", () => {
      answered += 1;
      return { json: { connections: [{ id: "attio", connected: answered === 40 }] } };
    });
    start();
    expect(screen.getByRole("button", { name: "Opening…" })).toBeTruthy();
    await settle();
    expect(opened).toEqual(["http://consent/attio"]);
    const waiting = screen.getByRole("button", { name: "Waiting for Attio…" }) as HTMLButtonElement;
    expect(waiting.disabled).toBe(true);
    await act(() => clock.advance(3000 * 39));
    expect(polls()).toBe(39);
    expect(screen.getByRole("button", { name: "Waiting for Attio…" })).toBeTruthy();
    await act(() => clock.advance(3000));
    expect(polls()).toBe(40);
    expect(screen.getByText("Connected")).toBeTruthy();
    expect(screen.queryByRole("button")).toBeNull();
  });

  test("gives up after 40 polls, failed ones included, and offers the button again", async () => {
    let answered = 0;
    net.route("GET", "/connections", () => {
      answered += 1;
      return answered % 2 === 0 ? { status: 502 } : { json: { connections: [] } };
    });
    start();
    await act(() => clock.advance(3000 * 45));
    expect(polls()).toBe(40);
    expect(screen.getByRole("button", { name: "Connect Attio" })).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  test.each([
    [{ status: 403, json: { error: "Attio is not available" } }, "Attio is not available"],
    [{ status: 500, text: "" }, "Couldn't start attio connection (500)"],
  ])("a failed start shows its message under the card (%#)", async (answer, message) => {
    net.route("POST", "/connections/oauth/attio/start", answer);
    render(<ConnectorCard {...attio} />);
    fireEvent.click(screen.getByRole("button", { name: "Connect Attio" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(message);
    expect(screen.getByRole("button", { name: "Connect Attio" })).toBeTruthy();
    expect(opened).toEqual([]);
  });

  test("polling ends with the card", async () => {
    net.route("GET", "/connections", { json: { connections: [] } });
    const view = start();
    await act(() => clock.advance(3000 * 2));
    expect(polls()).toBe(2);
    view.unmount();
    await clock.advance(3000 * 5);
    expect(polls()).toBe(2);
  });
});
