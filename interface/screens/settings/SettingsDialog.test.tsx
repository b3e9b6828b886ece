// @vitest-environment jsdom
import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type {
  ApiToken,
  Device,
  ModelKeysResponse,
  UsageRange,
  UsageReport,
} from "../../core/serviceInterface";
import { deferred } from "../../testing/fakeFetch";
import { SettingsDialog } from "./SettingsDialog";
import { type SettingsOperations, SettingsState } from "./settingsState";

// Only the date is fixed, so relative times do not drift while the suite runs.
const NOW = new Date(2025, 2, 12, 15, 30).getTime();
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"], now: NOW });
});
afterEach(() => {
  vi.useRealTimers();
});
const minutesAgo = (m: number) => new Date(NOW - m * 60_000).toISOString();

// Answers recorded in the shape the service gives them.
const DEVICES: Device[] = [
  {
    id: "dev_1",
    name: "studio",
    custom_name: "",
    install_id: "inst_here",
    is_primary: true,
    model: "ThinkPad X1",
    platform: "Linux x86_64",
    last_seen_at: minutesAgo(3),
  },
  {
    id: "dev_2",
    name: "old-mac",
    custom_name: "Travel laptop",
    install_id: "inst_other",
    is_primary: false,
    platform: "Darwin arm64",
    last_seen_at: minutesAgo(150),
  },
  { id: "dev_3", name: "ghost", install_id: "inst_x", is_primary: false, last_seen_at: null },
];

const KEYS: ModelKeysResponse = {
  keys: [
    { provider: "anthropic", configured: true, updatedAt: minutesAgo(60 * 24 * 3) },
    { provider: "openai-compatible", configured: false },
  ],
  activeSource: "local",
};

const TOKENS: ApiToken[] = [
  {
    id: "tok_1",
    name: "ci-box",
    token_prefix: "lumenary_ab12cd",
    last_used_at: null,
    revoked_at: null,
  },
  {
    id: "tok_2",
    name: "old laptop",
    token_prefix: "lumenary_ff00ee",
    last_used_at: minutesAgo(10),
    revoked_at: minutesAgo(5),
  },
];

const row = (costUsd: number, calls: number) => ({
  calls,
  inputTokens: 1_000_000,
  outputTokens: 999_999,
  cacheReadTokens: 200_000,
  cacheWriteTokens: 50_000,
  costUsd,
  chargeableCostUsd: costUsd,
  lumenaryCostUsd: costUsd,
});

function usageFor(range: UsageRange): UsageReport {
  const days = range === "7d" ? 7 : 30;
  const end = new Date();
  end.setHours(0, 0, 0, 0);
  end.setDate(end.getDate() + 1);
  const start = new Date(end);
  start.setDate(start.getDate() - days);
  const today = new Date(end);
  today.setDate(today.getDate() - 1);
  return {
    bucket: "day",
    periodStart: start.toISOString(),
    periodEnd: end.toISOString(),
    total: { ...row(0.42, range === "7d" ? 2 : 3), lumenaryCostUsd: 0.1 },
    timeline: [{ ...row(0.42, 2), start: today.toISOString() }],
    byWorkload: [{ ...row(0.42, 2), key: "interactive" }],
    bySubsystem: [{ ...row(0.004, 2), key: "chat" }],
    bySource: [],
    byModel: [{ ...row(0.42, 2), key: "demo" }],
    byProvider: [],
    recent: [
      {
        id: "call_1",
        subsystem: "chat",
        source: "desktop",
        workload: "interactive",
        occurredAt: minutesAgo(2),
        model: "demo",
        inputTokens: 12,
        outputTokens: 30,
        cacheReadTokens: 0,
        cacheWriteTokens: 0,
        costUsd: 0,
        billable: true,
        chargeable: false,
      },
    ],
  };
}

function fakeOperations(overrides: Partial<SettingsOperations> = {}) {
  const ops = {
    loadDevices: vi.fn(async () => ({ devices: DEVICES, thisInstallId: "inst_here" })),
    renameDevice: vi.fn(async (id: string, name: string) =>
      DEVICES.map((d) => (d.id === id ? { ...d, custom_name: name } : d)),
    ),
    setPrimaryDevice: vi.fn(async (id: string) =>
      DEVICES.map((d) => ({ ...d, is_primary: d.id === id })),
    ),
    loadModelKeys: vi.fn(async () => KEYS),
    saveModelKey: vi.fn(async () => {}),
    deleteModelKey: vi.fn(async () => {}),
    setActiveModelSource: vi.fn(async (source: string) => source),
    listApiTokens: vi.fn(async () => TOKENS),
    createApiToken: vi.fn(async (name: string) => ({ token: `lumenary_secret_${name}` })),
    revokeApiToken: vi.fn(async () => {}),
    loadUsage: vi.fn(async (range: UsageRange) => usageFor(range)),
    deleteAccount: vi.fn(async () => true),
    signOut: vi.fn(async () => {}),
    readIngestDaemonStatus: vi.fn(async () => "running" as const),
    provisionIngestDaemon: vi.fn(async () => "running" as const),
    uninstallIngestDaemon: vi.fn(async () => {}),
    isDesktopShell: vi.fn(() => false),
    openExternalUrl: vi.fn(async () => {}),
    copyText: vi.fn(async () => {}),
    reload: vi.fn(),
    ...overrides,
  };
  return ops;
}

function Host({
  state,
  options,
  openUrl,
  exposeSetOpen,
}: {
  state: SettingsState;
  options: { hosted?: boolean; desktop?: boolean };
  openUrl: (url: string) => void;
  exposeSetOpen: (set: (open: boolean) => void) => void;
}) {
  const [open, set] = useState(true);
  exposeSetOpen(set);
  return (
    <SettingsDialog
      state={state}
      open={open}
      onOpenChange={set}
      hosted={options.hosted ?? false}
      desktop={options.desktop ?? false}
      installerUrl="https://downloads.example/Lumenary.dmg"
      openExternalUrl={openUrl}
    />
  );
}

function mount(
  overrides: Partial<SettingsOperations> = {},
  options: { hosted?: boolean; desktop?: boolean } = {},
) {
  const ops = fakeOperations(overrides);
  const state = new SettingsState(ops);
  const openUrl = vi.fn();
  let setOpen: (open: boolean) => void = () => {};
  render(
    <Host
      state={state}
      options={options}
      openUrl={openUrl}
      exposeSetOpen={(set) => {
        setOpen = set;
      }}
    />,
  );
  const user = userEvent.setup();
  const dialog = () => screen.getByRole("dialog", { name: "Settings" });
  const tab = (name: string) => user.click(screen.getByRole("tab", { name }));
  const reopen = async () => {
    await user.click(screen.getByRole("button", { name: "Close settings" }));
    act(() => setOpen(true));
  };
  return { ops, state, user, dialog, tab, reopen, openUrl };
}

describe("opening", () => {
  test("loads devices, keys, tokens and usage together and shows the devices tab", async () => {
    const { ops, dialog } = mount();
    expect(await screen.findByText("studio")).toBeTruthy();
    expect(ops.loadUsage).toHaveBeenCalledWith("30d");
    expect(screen.getByRole("tab", { name: "Devices" }).getAttribute("aria-selected")).toBe("true");
    expect(within(dialog()).queryByRole("alert")).toBeNull();
  });

  test("a failed list shows its message and no lists; a failed usage only empties the Usage tab", async () => {
    const first = mount({
      listApiTokens: vi.fn(async () => {
        throw new Error("Failed to fetch tokens: 500");
      }),
    });
    expect((await screen.findByRole("alert")).textContent).toBe("Failed to fetch tokens: 500");
    expect(screen.getByText("No devices yet.")).toBeTruthy();
    first.state.close();
    cleanup();

    const second = mount({
      loadUsage: vi.fn(async () => {
        throw new Error("Failed to fetch usage: 503");
      }),
    });
    expect(await screen.findByText("studio")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    await second.tab("Usage");
    expect(screen.getByRole("tabpanel").textContent).toBe("Couldn't load usage.");
  });

  test("a failure without a message reads as the load fallback", async () => {
    mount({ loadModelKeys: vi.fn(async () => Promise.reject(new Error(""))) });
    expect((await screen.findByRole("alert")).textContent).toBe("Failed to load settings");
  });

  test("only the close button closes: Escape and outside clicks do not", async () => {
    const { user, dialog } = mount();
    await screen.findByText("studio");
    await user.keyboard("{Escape}");
    expect(dialog()).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Close settings" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("devices tab", () => {
  test("rows show names, badges and lines; the primary device cannot be made primary", async () => {
    mount();
    await screen.findByText("studio");
    const rows = screen.getAllByText(/last seen/).map((line) => line.textContent);
    expect(rows).toEqual([
      "ThinkPad X1 · last seen 3m ago",
      "Darwin arm64 · last seen 3h ago · reports as old-mac",
      "unknown · last seen never",
    ]);
    const studio = screen.getByText("studio").closest(".settings-row") as HTMLElement;
    expect(within(studio).getByText("this machine")).toBeTruthy();
    expect(within(studio).getByText("primary")).toBeTruthy();
    expect(within(studio).queryByRole("button", { name: "Make primary" })).toBeNull();
    const travel = screen.getByText("Travel laptop").closest(".settings-row") as HTMLElement;
    expect(within(travel).queryByText("this machine")).toBeNull();
    expect(within(travel).getByRole("button", { name: "Make primary" })).toBeTruthy();
  });

  test("rename sends the text as typed, even empty; Escape leaves without a request", async () => {
    const { ops, user } = mount();
    await screen.findByText("studio");
    const travel = () => screen.getByText("Travel laptop").closest(".settings-row") as HTMLElement;
    await user.click(within(travel()).getByRole("button", { name: "Rename" }));
    const field = screen.getByRole("textbox", { name: "Rename old-mac" });
    expect(document.activeElement).toBe(field);
    expect((field as HTMLInputElement).value).toBe("Travel laptop");
    await user.keyboard("{Escape}");
    expect(ops.renameDevice).not.toHaveBeenCalled();
    expect(screen.getByRole("dialog")).toBeTruthy();

    await user.click(within(travel()).getByRole("button", { name: "Rename" }));
    await user.clear(screen.getByRole("textbox", { name: "Rename old-mac" }));
    await user.keyboard("{Enter}");
    expect(ops.renameDevice).toHaveBeenCalledWith("dev_2", "");
    expect(await screen.findByText("old-mac")).toBeTruthy();
  });

  test("outside the desktop shell the desktop panel shows and the ingest row does not", async () => {
    const { openUrl, user, ops } = mount();
    await screen.findByText("studio");
    expect(screen.queryByText("Always-on ingest")).toBeNull();
    expect(ops.readIngestDaemonStatus).not.toHaveBeenCalled();
    await user.click(screen.getByRole("button", { name: "Download the desktop app" }));
    expect(openUrl).toHaveBeenCalledWith("https://downloads.example/Lumenary.dmg");
  });

  test.each([
    [
      "running",
      "On — new sessions on this Mac sync automatically, even when the app is closed.",
      "Turn off",
    ],
    [
      "installed",
      "Installed but not running — it starts at your next login, or turn it on now.",
      "Turn on",
    ],
    [
      "not-installed",
      "Off — turn on to sync this Mac’s sessions automatically in the background.",
      "Turn on",
    ],
  ] as const)(
    "inside the shell, daemon %s shows its line and button",
    async (status, line, button) => {
      const { user, ops } = mount(
        {
          isDesktopShell: vi.fn(() => true),
          readIngestDaemonStatus: vi
            .fn()
            .mockResolvedValueOnce(status)
            .mockResolvedValue("not-installed"),
          provisionIngestDaemon: vi.fn(async () => "running" as const),
        },
        { desktop: true },
      );
      expect(await screen.findByText(line)).toBeTruthy();
      expect(screen.queryByText("Download the desktop app")).toBeNull();
      await user.click(screen.getByRole("button", { name: button }));
      if (button === "Turn off") {
        expect(ops.uninstallIngestDaemon).toHaveBeenCalled();
        expect(await screen.findByText(/Off — turn on/)).toBeTruthy();
      } else {
        expect(ops.provisionIngestDaemon).toHaveBeenCalled();
        expect(await screen.findByText(/On — new sessions/)).toBeTruthy();
      }
    },
  );

  test("a failed daemon status read hides the ingest row", async () => {
    mount(
      {
        isDesktopShell: vi.fn(() => true),
        readIngestDaemonStatus: vi.fn(async () => "unavailable" as const),
      },
      { desktop: true },
    );
    await screen.findByText("studio");
    expect(screen.queryByText("Always-on ingest")).toBeNull();
  });
});

describe("models tab", () => {
  test("local and hosted texts differ; only configured keys are sources", async () => {
    const local = mount();
    await local.tab("Models");
    expect(screen.getByText(/Bring your own key, or use/).textContent).toContain(
      "local — the agent’s own Claude Code / Codex sign-in on this machine.",
    );
    const options = screen
      .getAllByRole("option")
      .map((o) => [o.getAttribute("value"), o.textContent]);
    expect(options).toEqual([
      ["local", "local (agent’s own auth)"],
      ["anthropic", "anthropic"],
    ]);
    cleanup();

    const hosted = mount({}, { hosted: true });
    await hosted.tab("Models");
    expect(screen.getByText(/You don’t need to set anything here/)).toBeTruthy();
    expect(screen.getAllByRole("option")[0]?.textContent).toBe("Lumenary (hosted, included)");
  });

  test("saving a key trims it, empties the draft and reloads keys; choosing a source stores the answer", async () => {
    const { ops, user, tab } = mount();
    await tab("Models");
    expect(screen.getByText("key saved · updated 3d ago")).toBeTruthy();
    expect(screen.getByText("no key")).toBeTruthy();
    const field = screen.getByPlaceholderText("Paste key…");
    const row = field.closest(".settings-row") as HTMLElement;
    const save = within(row).getByRole("button", { name: "Save" });
    await user.type(field, "   ");
    expect(save.hasAttribute("disabled")).toBe(true);
    await user.type(field, "sk-test-1 ");
    await user.click(save);
    expect(ops.saveModelKey).toHaveBeenCalledWith("openai-compatible", "sk-test-1");
    expect((field as HTMLInputElement).value).toBe("");
    expect(ops.loadModelKeys).toHaveBeenCalledTimes(2);
    expect(within(row).queryByRole("button", { name: "Remove" })).toBeNull();

    await user.selectOptions(screen.getByRole("combobox", { name: "Active source" }), "anthropic");
    expect(ops.setActiveModelSource).toHaveBeenCalledWith("anthropic");
    await waitFor(() =>
      expect((screen.getByRole("combobox") as HTMLSelectElement).value).toBe("anthropic"),
    );
  });

  test("a refused key shows the server's text in the error line", async () => {
    const { user, tab } = mount({
      saveModelKey: vi.fn(async () => {
        throw new Error("That key was rejected by the provider");
      }),
    });
    await tab("Models");
    await user.type(screen.getByPlaceholderText("Paste key…"), "bad");
    await user.click(screen.getAllByRole("button", { name: "Save" })[1] as HTMLElement);
    expect((await screen.findByRole("alert")).textContent).toBe(
      "That key was rejected by the provider",
    );
  });
});

describe("access tokens tab", () => {
  test("a revoked token is dimmed, badged and has no Revoke button", async () => {
    const { tab } = mount();
    await tab("Access tokens");
    const revoked = screen.getByText("old laptop").closest(".settings-token-row") as HTMLElement;
    expect(revoked.className).toContain("revoked");
    expect(within(revoked).getByText("revoked")).toBeTruthy();
    expect(within(revoked).queryByRole("button", { name: "Revoke" })).toBeNull();
    expect(within(revoked).getByText("lumenary_ff00ee… · last used 10m ago")).toBeTruthy();
    const live = screen.getByText("ci-box").closest(".settings-token-row") as HTMLElement;
    expect(within(live).getByText("lumenary_ab12cd… · last used never")).toBeTruthy();
  });

  test("revoking asks nothing and reloads the list", async () => {
    const { ops, user, tab } = mount();
    await tab("Access tokens");
    await user.click(screen.getByRole("button", { name: "Revoke" }));
    expect(ops.revokeApiToken).toHaveBeenCalledWith("tok_1");
    expect(ops.listApiTokens).toHaveBeenCalledTimes(2);
  });

  test("a fresh token is shown once: Done clears it, closing drops it, reopening never shows it", async () => {
    const { ops, user, tab, reopen } = mount();
    await tab("Access tokens");
    const name = screen.getByPlaceholderText("Token name (e.g. ci-box)");
    await user.type(name, "  ci box  ");
    await user.click(screen.getByRole("button", { name: "Create" }));
    expect(ops.createApiToken).toHaveBeenCalledWith("ci box");
    const box = await screen.findByRole("status");
    expect(within(box).getByText("lumenary_secret_ci box")).toBeTruthy();
    expect((name as HTMLInputElement).value).toBe("");
    await user.click(within(box).getByRole("button", { name: "Copy" }));
    expect(ops.copyText).toHaveBeenCalledWith("lumenary_secret_ci box");
    await user.click(within(box).getByRole("button", { name: "Done" }));
    expect(screen.queryByRole("status")).toBeNull();

    await user.type(screen.getByPlaceholderText("Token name (e.g. ci-box)"), "second");
    await user.click(screen.getByRole("button", { name: "Create" }));
    expect(await screen.findByText("lumenary_secret_second")).toBeTruthy();
    await user.type(screen.getByPlaceholderText("Token name (e.g. ci-box)"), "draft");
    await reopen();
    await screen.findByRole("tab", { name: "Access tokens", selected: true });
    await waitFor(() => expect(ops.listApiTokens).toHaveBeenCalledTimes(4));
    expect(screen.queryByText("lumenary_secret_second")).toBeNull();
    expect(
      (screen.getByPlaceholderText("Token name (e.g. ci-box)") as HTMLInputElement).value,
    ).toBe("");
  });
});

describe("usage tab", () => {
  test("totals, chart, Lumenary share, breakdowns and recent calls", async () => {
    const { tab } = mount();
    await tab("Usage");
    const panel = screen.getByRole("tabpanel");
    const totals = [...panel.querySelectorAll(".usage-total")].map((t) => t.textContent);
    expect(totals).toEqual([
      "30 days provider cost$0.42",
      "Model calls3",
      "Average per call$0.14",
      "Input tokens1.3M",
      "Output tokens999,999",
    ]);
    expect(screen.getByText("Daily provider cost")).toBeTruthy();
    const chart = screen.getByRole("img", { name: "Provider cost over time" });
    expect(chart.querySelectorAll(".usage-chart-column")).toHaveLength(30);
    const bars = [...chart.querySelectorAll(".usage-chart-bar")] as HTMLElement[];
    expect(bars.at(-1)?.style.height).toBe("116px");
    expect(bars[0]?.style.height).toBe("1px");
    expect(
      screen.getByText("Lumenary paid $0.10; the remainder used your own provider key."),
    ).toBeTruthy();
    const groups = [...panel.querySelectorAll(".usage-group-title")].map((g) => g.textContent);
    expect(groups).toEqual([
      "Where the work came from · 30 days",
      "By AI operation",
      "By model",
      "Recent individual calls",
    ]);
    expect(screen.getByText("Interactive chat and consults")).toBeTruthy();
    expect(screen.getByText("<$0.01")).toBeTruthy();
    expect(screen.getByText("desktop · Interactive chat and consults · 2m ago")).toBeTruthy();
    expect(screen.getByText("demo · 12 in · 30 out")).toBeTruthy();
  });

  test("reopening after choosing 7 days shows and loads the 7-day usage", async () => {
    const { ops, user, tab, reopen } = mount();
    await tab("Usage");
    await user.click(screen.getByRole("button", { name: "7 days" }));
    expect(ops.loadUsage).toHaveBeenLastCalledWith("7d");
    expect(await screen.findByText("7 days provider cost")).toBeTruthy();
    await reopen();
    await waitFor(() => expect(ops.loadUsage).toHaveBeenCalledTimes(3));
    expect(ops.loadUsage).toHaveBeenLastCalledWith("7d");
    expect(screen.getByRole("button", { name: "7 days" }).getAttribute("aria-pressed")).toBe(
      "true",
    );
    expect(
      screen
        .getByRole("img", { name: "Provider cost over time" })
        .querySelectorAll(".usage-chart-column"),
    ).toHaveLength(7);
  });

  test("a failed period keeps the previous usage under the new label", async () => {
    const loadUsage = vi
      .fn()
      .mockResolvedValueOnce(usageFor("30d"))
      .mockRejectedValueOnce(new Error("Failed to fetch usage: 500"));
    const { user, tab } = mount({ loadUsage });
    await tab("Usage");
    await user.click(screen.getByRole("button", { name: "Today" }));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Could not load usage for that period.",
    );
    expect(screen.getByText("Today provider cost")).toBeTruthy();
    expect(screen.getByText("Model calls").nextSibling?.textContent).toBe("3");
  });

  test("the period picker is disabled while a period loads, independent of busy", async () => {
    const pending = deferred<UsageReport>();
    const loadUsage = vi
      .fn()
      .mockResolvedValueOnce(usageFor("30d"))
      .mockReturnValueOnce(pending.promise);
    const { user, tab } = mount({ loadUsage });
    await tab("Usage");
    await user.click(screen.getByRole("button", { name: "12 months" }));
    for (const button of screen.getAllByRole("button", { pressed: false })) {
      expect(button.hasAttribute("disabled")).toBe(true);
    }
    await act(async () => pending.resolve(usageFor("30d")));
    expect(screen.getByRole("button", { name: "Today" }).hasAttribute("disabled")).toBe(false);
  });
});

describe("account tab", () => {
  test.each([
    ["delete", true],
    ["  delete  ", true],
    ["DeLeTe", true],
    ["delete now", false],
    ["DELET", false],
    ["", false],
  ])("typing %j enables the button: %s", async (typed, enabled) => {
    const { user, tab } = mount();
    await tab("Account");
    if (typed !== "") {
      await user.type(
        screen.getByRole("textbox", { name: "Type DELETE to confirm account deletion" }),
        typed,
      );
    }
    const button = screen.getByRole("button", { name: "Delete my account" });
    expect(!button.hasAttribute("disabled")).toBe(enabled);
  });

  test("deleting shows Deleting…, then reloads; sign-out reloads too", async () => {
    const pending = deferred<boolean>();
    const { ops, user, tab } = mount({ deleteAccount: vi.fn(() => pending.promise) });
    await tab("Account");
    await user.type(screen.getByRole("textbox", { name: /account deletion/ }), "delete");
    await user.click(screen.getByRole("button", { name: "Delete my account" }));
    expect(screen.getByRole("button", { name: "Deleting…" }).hasAttribute("disabled")).toBe(true);
    await act(async () => pending.resolve(true));
    expect(ops.reload).toHaveBeenCalledTimes(1);
    await user.click(screen.getByRole("button", { name: "Sign out" }));
    expect(ops.signOut).toHaveBeenCalled();
    expect(ops.reload).toHaveBeenCalledTimes(2);
  });
});

test("while an action runs every action button and the source selector are disabled", async () => {
  const pending = deferred<Device[]>();
  const { user, tab } = mount(
    {
      setPrimaryDevice: vi.fn(() => pending.promise),
      isDesktopShell: vi.fn(() => true),
      readIngestDaemonStatus: vi.fn(async () => "installed" as const),
    },
    { desktop: true },
  );
  await screen.findByText("Always-on ingest");
  await user.click(screen.getAllByRole("button", { name: "Make primary" })[0] as HTMLElement);
  const actions: Record<string, string[]> = {
    Devices: ["Turn on", "Rename", "Make primary"],
    Models: ["Save", "Remove"],
    "Access tokens": ["Create", "Revoke"],
    Account: ["Sign out", "Deleting…"],
  };
  for (const [name, labels] of Object.entries(actions)) {
    await tab(name);
    for (const label of labels) {
      const buttons = screen.getAllByRole("button", { name: label });
      for (const button of buttons)
        expect(button.hasAttribute("disabled"), `${name}: ${label}`).toBe(true);
    }
    if (name === "Models") {
      expect(screen.getByRole("combobox", { name: "Active source" }).hasAttribute("disabled")).toBe(
        true,
      );
    }
  }
  await act(async () => pending.resolve(DEVICES));
  await tab("Devices");
  expect(screen.getByRole("button", { name: "Turn on" }).hasAttribute("disabled")).toBe(false);
});
