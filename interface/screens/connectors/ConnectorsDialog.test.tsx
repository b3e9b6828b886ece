// @vitest-environment jsdom
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { deactivateAuth } from "../../core/apiClient";
import { type FakeClock, useFakeClock } from "../../testing/fakeClock";
import { FakeFetch } from "../../testing/fakeFetch";
import { activateTestSession } from "../../testing/testSession";
import { ConfirmDialog } from "../widgets";
import { ConnectorsDialog } from "./ConnectorsDialog";

const CATALOG = {
  catalog: [
    { id: "linear", name: "Linear", authType: "api_key", apiKeyHelp: "Find it in Linear" },
    { id: "attio", name: "Attio", authType: "oauth2" },
  ],
};

let net: FakeFetch;
let clock: FakeClock;
let connections: { id: string; connected: boolean }[];
let catalogFailures: number;

beforeEach(() => {
  clock = useFakeClock();
  connections = [];
  catalogFailures = 0;
  net = new FakeFetch().install();
  net.route("GET", "/connections/catalog", () =>
    catalogFailures-- > 0 ? { status: 500 } : { json: CATALOG },
  );
  net.route("GET", "/connections", () => ({ json: { connections } }));
  activateTestSession();
  vi.spyOn(window, "open").mockImplementation(() => null);
});

afterEach(() => {
  net.restore();
  deactivateAuth();
  vi.restoreAllMocks();
  clock.restore();
});

const settle = () => act(() => clock.advance(0));
const catalogLoads = () => net.requestsTo("/connections/catalog").length;

let setOpen!: (open: boolean) => void;
function Harness({ preload = false, initiallyOpen = true }) {
  const [open, set] = useState(initiallyOpen);
  setOpen = set;
  return (
    <ConfirmDialog>
      <ConnectorsDialog open={open} preload={preload} onOpenChange={set} />
    </ConfirmDialog>
  );
}

function row(name: string): HTMLElement {
  return screen.getByText(name, { selector: ".connector-row-name" }).closest("li")!;
}

describe("ConnectorsDialog", () => {
  test("shows the title, the line and one row per catalog entry with status and action", async () => {
    connections = [
      { id: "attio", connected: true },
      { id: "github", connected: true },
    ];
    render(<Harness />);
    expect(screen.getByText("Loading…")).toBeTruthy();
    await settle();
    const dialog = screen.getByRole("dialog", { name: "Connectors" });
    expect(
      within(dialog).getByText("Connect services so Lumenary can act on your behalf."),
    ).toBeTruthy();
    expect(within(dialog).getByRole("button", { name: "Close" })).toBeTruthy();
    expect(dialog.querySelectorAll(".connector-row")).toHaveLength(2);
    expect(row("Linear").textContent).toBe("LinearNot connectedConnect");
    expect(row("Attio").textContent).toBe("Attio ConnectedDisconnect");
  });

  test("preloaded lists are reused 30 s later and loaded again after 61 s", async () => {
    render(<Harness preload initiallyOpen={false} />);
    await settle();
    expect(catalogLoads()).toBe(1);
    await act(() => clock.advance(30_000));
    act(() => setOpen(true));
    await settle();
    expect(catalogLoads()).toBe(1);
    expect(screen.getAllByRole("listitem")).toHaveLength(2);
    act(() => setOpen(false));
    await act(() => clock.advance(31_000));
    act(() => setOpen(true));
    await settle();
    expect(catalogLoads()).toBe(2);
  });

  test("a failed first load offers a retry that loads again", async () => {
    catalogFailures = 1;
    render(<Harness />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Couldn’t load — retry" }));
    await settle();
    expect(screen.getAllByRole("listitem")).toHaveLength(2);
    expect(catalogLoads()).toBe(2);
  });

  test("the key form: focused field, help, Save enabled only with a key, error under the form", async () => {
    net.route("POST", "/connections/linear", { status: 400, json: { error: "Invalid API key" } });
    render(<Harness />);
    await settle();
    fireEvent.click(within(row("Linear")).getByRole("button", { name: "Connect" }));
    const field = screen.getByLabelText("Linear API key") as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    expect(field.placeholder).toBe("Paste your Linear API key");
    expect(row("Linear").querySelector(".connector-key-title")?.textContent).toBe("Connect Linear");
    expect(screen.getByText("Find it in Linear")).toBeTruthy();
    const save = screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.change(field, { target: { value: "lin_1" } });
    expect(save.disabled).toBe(false);
    fireEvent.click(save);
    expect(screen.getByRole("button", { name: "Connecting…" })).toBeTruthy();
    await settle();
    expect(within(row("Linear")).getByRole("alert").textContent).toBe("Invalid API key");
    expect(field.value).toBe("lin_1");
    fireEvent.click(within(row("Linear")).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByLabelText("Linear API key")).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  test("an awaited browser authorisation shows the hint and Cancel, and turns Connected by polling", async () => {
    net.route("POST", "/connections/oauth/attio/start", { json: { url: "http://x/consent" } });
    render(<Harness />);
    await settle();
    fireEvent.click(within(row("Attio")).getByRole("button", { name: "Connect" }));
    await settle();
    expect(window.open).toHaveBeenCalledWith("http://x/consent", "_blank", "noopener");
    expect(row("Attio").querySelector(".connector-waiting")?.textContent).toBe(
      "Finish connecting Attio in your browser — this updates automatically when you’re done.",
    );
    expect(within(row("Attio")).getByRole("button", { name: "Cancel" })).toBeTruthy();
    connections = [{ id: "attio", connected: true }];
    await act(() => clock.advance(3000));
    expect(row("Attio").textContent).toBe("Attio ConnectedDisconnect");
  });

  test("cancelling the disconnect confirmation sends nothing; confirming disconnects", async () => {
    connections = [{ id: "linear", connected: true }];
    net.route("DELETE", "/connections/linear", () => {
      connections = [];
      return { status: 204 };
    });
    render(<Harness />);
    await settle();
    fireEvent.click(within(row("Linear")).getByRole("button", { name: "Disconnect" }));
    await settle();
    const question = screen.getByRole("alertdialog", { name: "Disconnect Linear?" });
    fireEvent.click(within(question).getByRole("button", { name: "Cancel" }));
    await settle();
    expect(net.requestsTo("/connections/linear", "DELETE")).toHaveLength(0);
    expect(row("Linear").textContent).toContain("Connected");

    fireEvent.click(within(row("Linear")).getByRole("button", { name: "Disconnect" }));
    await settle();
    const again = screen.getByRole("alertdialog", { name: "Disconnect Linear?" });
    fireEvent.click(within(again).getByRole("button", { name: "Disconnect" }));
    await settle();
    expect(net.requestsTo("/connections/linear", "DELETE")).toHaveLength(1);
    expect(row("Linear").textContent).toBe("LinearNot connectedConnect");
  });
});
