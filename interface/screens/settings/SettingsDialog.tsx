// The settings dialog: devices and always-on ingest, model keys and the
// active source, access tokens, usage with its cost chart, and the account.
// Its state lives in a `SettingsState` owned by the chat layout, so this
// component only renders snapshots and forwards the user's actions. Only the
// ✕ button closes it: neither Escape nor a click outside does.
import { Monitor } from "lucide-react";
import { Dialog } from "radix-ui";
import "../../assets/settings.css";
import { type KeyboardEvent, type ReactNode, useEffect, useSyncExternalStore } from "react";
import type { Device, UsageReport, UsageRow } from "../../core/serviceInterface";
import { CostChart } from "./CostChart";
import {
  count,
  inputTokens,
  money,
  periodLabel,
  settingsTime,
  USAGE_PERIODS,
  usageKeyName,
} from "./settingsFormat";
import {
  deletionConfirmed,
  type SettingsSnapshot,
  type SettingsState,
  type SettingsTab,
} from "./settingsState";

export interface SettingsDialogProps {
  state: SettingsState;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  /** The API is the hosted service, not the one on this machine. */
  hosted: boolean;
  /** The interface runs inside the desktop shell. */
  desktop: boolean;
  /** Where "Download the desktop app" leads. */
  installerUrl: string;
  openExternalUrl: (url: string) => void;
}

const TABS: readonly { key: SettingsTab; label: string }[] = [
  { key: "devices", label: "Devices" },
  { key: "models", label: "Models" },
  { key: "tokens", label: "Access tokens" },
  { key: "usage", label: "Usage" },
  { key: "account", label: "Account" },
];

const DAEMON_LINES = {
  running: "On — new sessions on this Mac sync automatically, even when the app is closed.",
  installed: "Installed but not running — it starts at your next login, or turn it on now.",
  "not-installed": "Off — turn on to sync this Mac’s sessions automatically in the background.",
} as const;

export function SettingsDialog(props: SettingsDialogProps) {
  const { state, open, onOpenChange } = props;
  const snapshot = useSyncExternalStore(state.subscribe, state.getSnapshot);

  useEffect(() => {
    if (open) void state.open();
  }, [open, state]);

  const close = () => {
    state.close();
    onOpenChange(false);
  };

  return (
    <Dialog.Root open={open}>
      <Dialog.Portal>
        <Dialog.Overlay className="settings-overlay">
          <Dialog.Content
            className="settings-panel"
            aria-describedby={undefined}
            onEscapeKeyDown={(event) => event.preventDefault()}
            onInteractOutside={(event) => event.preventDefault()}
          >
            <div className="settings-header">
              <Dialog.Title className="settings-title">Settings</Dialog.Title>
              <button
                type="button"
                className="settings-close"
                aria-label="Close settings"
                onClick={close}
              >
                ✕
              </button>
            </div>
            <div className="settings-tabs" role="tablist" aria-label="Settings sections">
              {TABS.map((tab) => (
                <button
                  key={tab.key}
                  type="button"
                  role="tab"
                  id={`settings-tab-${tab.key}`}
                  aria-selected={snapshot.tab === tab.key}
                  aria-controls="settings-section"
                  className={snapshot.tab === tab.key ? "settings-tab active" : "settings-tab"}
                  onClick={() => state.setTab(tab.key)}
                >
                  {tab.label}
                </button>
              ))}
            </div>
            {snapshot.error !== undefined ? (
              <p className="settings-error" role="alert">
                {snapshot.error}
              </p>
            ) : null}
            <section
              className="settings-section"
              id="settings-section"
              role="tabpanel"
              aria-labelledby={`settings-tab-${snapshot.tab}`}
            >
              <TabContent {...props} snapshot={snapshot} />
            </section>
          </Dialog.Content>
        </Dialog.Overlay>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

type TabProps = SettingsDialogProps & { snapshot: SettingsSnapshot };

function TabContent(props: TabProps) {
  switch (props.snapshot.tab) {
    case "devices":
      return <DevicesTab {...props} />;
    case "models":
      return <ModelsTab {...props} />;
    case "tokens":
      return <TokensTab {...props} />;
    case "usage":
      return <UsageTab {...props} />;
    case "account":
      return <AccountTab {...props} />;
  }
}

function Row({
  title,
  line,
  children,
}: {
  title: ReactNode;
  line?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <div className="settings-row">
      <div className="settings-row-text">
        <div className="settings-row-title">{title}</div>
        {line !== undefined ? <div className="settings-row-line">{line}</div> : null}
      </div>
      {children !== undefined ? <div className="settings-row-actions">{children}</div> : null}
    </div>
  );
}

// ---- Devices ----

function DevicesTab({ state, snapshot, desktop, installerUrl, openExternalUrl }: TabProps) {
  const { busy, daemonStatus } = snapshot;
  const now = Date.now();
  return (
    <>
      {desktop ? null : (
        <div className="desktop-nudge panel">
          <span className="desktop-nudge-badge" aria-hidden="true">
            <Monitor size={18} />
          </span>
          <div className="desktop-nudge-text">
            <div className="desktop-nudge-title">
              <strong>Device sync</strong> lives on the desktop app
            </div>
            <p>
              Devices show up here once the desktop app syncs your local sessions. The web app can't
              watch local files — install the desktop app to add this machine and keep every device
              in sync.
            </p>
          </div>
          <button
            type="button"
            className="settings-button primary"
            onClick={() => openExternalUrl(installerUrl)}
          >
            Download the desktop app
          </button>
        </div>
      )}
      {daemonStatus !== "unavailable" ? (
        <Row title="Always-on ingest" line={DAEMON_LINES[daemonStatus]}>
          {daemonStatus === "running" ? (
            <button
              type="button"
              className="settings-button"
              disabled={busy}
              onClick={() => void state.turnDaemonOff()}
            >
              Turn off
            </button>
          ) : (
            <button
              type="button"
              className="settings-button primary"
              disabled={busy}
              onClick={() => void state.turnDaemonOn()}
            >
              Turn on
            </button>
          )}
        </Row>
      ) : null}
      <p className="settings-hint">
        Machines that have synced to your memory. Conversations carry the device they came from —
        anything older than device tracking simply shows no device, which is honest rather than
        guessed.
      </p>
      {snapshot.devices.length === 0 ? <p className="settings-empty">No devices yet.</p> : null}
      {snapshot.devices.map((device) =>
        snapshot.renamingId === device.id ? (
          <RenameRow key={device.id} device={device} state={state} snapshot={snapshot} />
        ) : (
          <DeviceRow key={device.id} device={device} state={state} snapshot={snapshot} now={now} />
        ),
      )}
    </>
  );
}

function DeviceRow({
  device,
  state,
  snapshot,
  now,
}: {
  device: Device;
  state: SettingsState;
  snapshot: SettingsSnapshot;
  now: number;
}) {
  const custom = device.custom_name ?? "";
  const line = `${device.model || device.platform || "unknown"} · last seen ${settingsTime(
    device.last_seen_at,
    now,
  )}${custom !== "" ? ` · reports as ${device.name}` : ""}`;
  return (
    <Row
      title={
        <>
          <span className="settings-name">{custom !== "" ? custom : device.name}</span>
          {device.install_id === snapshot.thisInstallId ? (
            <span className="settings-badge">this machine</span>
          ) : null}
          {device.is_primary ? <span className="settings-badge accent">primary</span> : null}
        </>
      }
      line={line}
    >
      <button
        type="button"
        className="settings-button"
        disabled={snapshot.busy}
        onClick={() => state.startRename(device)}
      >
        Rename
      </button>
      {device.is_primary ? null : (
        <button
          type="button"
          className="settings-button"
          disabled={snapshot.busy}
          onClick={() => void state.makePrimary(device.id)}
        >
          Make primary
        </button>
      )}
    </Row>
  );
}

function RenameRow({
  device,
  state,
  snapshot,
}: {
  device: Device;
  state: SettingsState;
  snapshot: SettingsSnapshot;
}) {
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      void state.saveRename();
    } else if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      state.cancelRename();
    }
  };
  return (
    <div className="settings-row">
      <input
        className="settings-input"
        // biome-ignore lint/a11y/noAutofocus: the field appears because the user asked to rename
        autoFocus
        maxLength={120}
        placeholder={device.name}
        aria-label={`Rename ${device.name}`}
        value={snapshot.renameText}
        onChange={(event) => state.setRenameText(event.target.value)}
        onKeyDown={onKeyDown}
      />
      <div className="settings-row-actions">
        <button
          type="button"
          className="settings-button primary"
          disabled={snapshot.busy}
          onClick={() => void state.saveRename()}
        >
          Save
        </button>
        <button
          type="button"
          className="settings-button"
          disabled={snapshot.busy}
          onClick={() => state.cancelRename()}
        >
          Cancel
        </button>
      </div>
    </div>
  );
}

// ---- Models ----

function ModelsTab({ state, snapshot, hosted }: TabProps) {
  const { busy } = snapshot;
  const now = Date.now();
  return (
    <>
      {hosted ? (
        <p className="settings-hint">
          Chat runs on Lumenary’s hosted models. You don’t need to set anything here. Optionally,
          bring your own provider key to run the agent’s own work (builds, CLI) on your account
          instead. Keys are stored encrypted and never leave the server after saving.
        </p>
      ) : (
        <p className="settings-hint">
          Bring your own key, or use <strong>local</strong> — the agent’s own Claude Code / Codex
          sign-in on this machine. Keys are stored encrypted and never leave the server after
          saving.
        </p>
      )}
      <Row title="Active source">
        <select
          className="settings-select"
          aria-label="Active source"
          value={snapshot.activeSource}
          disabled={busy}
          onChange={(event) => void state.setActiveSource(event.target.value)}
        >
          <option value="local">
            {hosted ? "Lumenary (hosted, included)" : "local (agent’s own auth)"}
          </option>
          {snapshot.keys
            .filter((key) => key.configured)
            .map((key) => (
              <option key={key.provider} value={key.provider}>
                {key.provider}
              </option>
            ))}
        </select>
      </Row>
      {snapshot.keys.map((key) => {
        const draft = snapshot.keyDrafts[key.provider] ?? "";
        return (
          <div className="settings-row settings-key" key={key.provider}>
            <div className="settings-row-text">
              <div className="settings-row-title">
                <strong>{key.provider}</strong>
              </div>
              <div className="settings-row-line">
                {key.configured
                  ? `key saved · updated ${settingsTime(key.updatedAt, now)}`
                  : "no key"}
              </div>
            </div>
            <div className="settings-row-actions">
              <input
                className="settings-input"
                type="password"
                autoComplete="off"
                aria-label={`${key.provider} key`}
                placeholder={key.configured ? "Replace key…" : "Paste key…"}
                value={draft}
                onChange={(event) => state.setKeyDraft(key.provider, event.target.value)}
              />
              <button
                type="button"
                className="settings-button primary"
                disabled={busy || draft.trim() === ""}
                onClick={() => void state.saveKey(key.provider)}
              >
                Save
              </button>
              {key.configured ? (
                <button
                  type="button"
                  className="settings-button"
                  disabled={busy}
                  onClick={() => void state.removeKey(key.provider)}
                >
                  Remove
                </button>
              ) : null}
            </div>
          </div>
        );
      })}
    </>
  );
}

// ---- Access tokens ----

function TokensTab({ state, snapshot }: TabProps) {
  const { busy, freshToken } = snapshot;
  const now = Date.now();
  return (
    <>
      <p className="settings-hint">
        For headless use — CI, agents, the CLI on a box with no browser. Set as{" "}
        <code>LUMENARY_TOKEN</code>.
      </p>
      {freshToken !== undefined ? (
        <div className="settings-fresh-token" role="status">
          <p>
            <strong>Copy this now.</strong> It's shown once and can't be retrieved again — only a
            hash is stored.
          </p>
          <code className="settings-token-secret">{freshToken}</code>
          <div className="settings-row-actions">
            <button
              type="button"
              className="settings-button"
              onClick={() => state.copyFreshToken()}
            >
              Copy
            </button>
            <button
              type="button"
              className="settings-button"
              onClick={() => state.dismissFreshToken()}
            >
              Done
            </button>
          </div>
        </div>
      ) : null}
      <div className="settings-row">
        <input
          className="settings-input wide"
          aria-label="Token name"
          placeholder="Token name (e.g. ci-box)"
          value={snapshot.newTokenName}
          onChange={(event) => state.setNewTokenName(event.target.value)}
        />
        <button
          type="button"
          className="settings-button primary"
          disabled={busy || snapshot.newTokenName.trim() === ""}
          onClick={() => void state.createToken()}
        >
          Create
        </button>
      </div>
      {snapshot.tokens.length === 0 ? <p className="settings-empty">No tokens yet.</p> : null}
      {snapshot.tokens.map((token) => {
        const revoked = token.revoked_at !== null && token.revoked_at !== undefined;
        return (
          <div
            className={revoked ? "settings-token-row revoked" : "settings-token-row"}
            key={token.id}
          >
            <Row
              title={
                <>
                  <span className="settings-name">{token.name}</span>
                  {revoked ? <span className="settings-badge">revoked</span> : null}
                </>
              }
              line={`${token.token_prefix}… · last used ${settingsTime(token.last_used_at, now)}`}
            >
              {revoked ? undefined : (
                <button
                  type="button"
                  className="settings-button danger"
                  disabled={busy}
                  onClick={() => void state.revokeToken(token.id)}
                >
                  Revoke
                </button>
              )}
            </Row>
          </div>
        );
      })}
    </>
  );
}

// ---- Usage ----

function UsageTab({ state, snapshot }: TabProps) {
  const { usage, period, periodLoading } = snapshot;
  if (usage === undefined) return <p className="settings-empty">Couldn't load usage.</p>;
  const label = periodLabel(period);
  const total = usage.total;
  return (
    <>
      <p className="settings-hint">
        Provider cost recorded by Lumenary. Choose a period to see when spend happened, then use the
        breakdowns below to explain what caused it. Metering is not retroactive, so older provider
        charges may not appear here.
      </p>
      <fieldset className="usage-periods" aria-label="Usage period">
        {USAGE_PERIODS.map((entry) => (
          <button
            key={entry.key}
            type="button"
            className={entry.key === period ? "usage-period active" : "usage-period"}
            aria-pressed={entry.key === period}
            disabled={periodLoading}
            onClick={() => void state.choosePeriod(entry.key)}
          >
            {entry.label}
          </button>
        ))}
      </fieldset>
      <div className="usage-totals">
        <Total label={`${label} provider cost`} value={money(total.costUsd)} />
        <Total label="Model calls" value={count(total.calls)} />
        <Total
          label="Average per call"
          value={total.calls > 0 ? money(total.costUsd / total.calls) : "$0.00"}
        />
        <Total label="Input tokens" value={count(inputTokens(total))} />
        <Total label="Output tokens" value={count(total.outputTokens)} />
      </div>
      <CostChart usage={usage} />
      {total.lumenaryCostUsd !== total.costUsd ? (
        <p className="settings-hint">
          Lumenary paid {money(total.lumenaryCostUsd)}; the remainder used your own provider key.
        </p>
      ) : null}
      <Breakdowns usage={usage} label={label} />
      {usage.recent.length > 0 ? <RecentCalls usage={usage} /> : null}
    </>
  );
}

function Total({ label, value }: { label: string; value: string }) {
  return (
    <div className="usage-total">
      <div className="usage-total-label">{label}</div>
      <div className="usage-total-value">{value}</div>
    </div>
  );
}

function Breakdowns({ usage, label }: { usage: UsageReport; label: string }) {
  const groups: [string, (UsageRow & { key: string })[]][] = [
    [`Where the work came from · ${label}`, usage.byWorkload],
    ["By AI operation", usage.bySubsystem],
    ["By conversation source", usage.bySource],
    ["By model", usage.byModel],
    ["By provider", usage.byProvider],
  ];
  return (
    <>
      {groups
        .filter(([, rows]) => rows.length > 0)
        .map(([title, rows]) => (
          <div className="usage-group" key={title}>
            <h3 className="usage-group-title">{title}</h3>
            {rows.map((row) => (
              <div className="usage-line" key={row.key}>
                <div>
                  <strong>{usageKeyName(row.key)}</strong>
                  <div className="settings-row-line">
                    {row.calls} calls · {count(inputTokens(row))} input · {count(row.outputTokens)}{" "}
                    output tokens
                  </div>
                </div>
                <span className="usage-cost">{money(row.costUsd)}</span>
              </div>
            ))}
          </div>
        ))}
    </>
  );
}

function RecentCalls({ usage }: { usage: UsageReport }) {
  const now = Date.now();
  return (
    <div className="usage-group">
      <h3 className="usage-group-title">Recent individual calls</h3>
      <ul className="usage-recent">
        {usage.recent.map((call) => (
          <li className="usage-line" key={call.id}>
            <div>
              <strong>{usageKeyName(call.subsystem)}</strong>
              <div className="settings-row-line">
                {call.source ? `${call.source} · ` : ""}
                {usageKeyName(call.workload)} · {settingsTime(call.occurredAt, now)}
              </div>
              <div className="settings-row-line">
                {call.model} · {count(inputTokens(call))} in · {count(call.outputTokens)} out
              </div>
            </div>
            <span className="usage-cost">{money(call.costUsd)}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

// ---- Account ----

function AccountTab({ state, snapshot }: TabProps) {
  const { busy } = snapshot;
  return (
    <>
      <Row title="Signed in" line="Your account is tied to the email you signed in with.">
        <button
          type="button"
          className="settings-button"
          disabled={busy}
          onClick={() => void state.signOut()}
        >
          Sign out
        </button>
      </Row>
      <div className="settings-danger">
        <h3 className="settings-danger-title">Delete account</h3>
        <p className="settings-hint">
          Permanently delete your account and{" "}
          <strong>everything Lumenary remembers about you</strong> — every conversation, digest,
          entity, and standing rule mined from your history. This cannot be undone, and it takes
          effect immediately.
        </p>
        <label className="settings-label" htmlFor="settings-delete-confirm">
          Type <strong>DELETE</strong> to confirm
        </label>
        <div className="settings-row">
          <input
            id="settings-delete-confirm"
            className="settings-input wide"
            autoComplete="off"
            placeholder="DELETE"
            aria-label="Type DELETE to confirm account deletion"
            value={snapshot.deleteConfirmText}
            onChange={(event) => state.setDeleteConfirmText(event.target.value)}
          />
          <button
            type="button"
            className="settings-button danger"
            disabled={busy || !deletionConfirmed(snapshot.deleteConfirmText)}
            onClick={() => void state.deleteAccount()}
          >
            {busy ? "Deleting…" : "Delete my account"}
          </button>
        </div>
      </div>
    </>
  );
}
