// The "Connectors" dialog: every connector of the service's catalog with its
// status and one action — connect by a pasted API key, connect by browser
// authorisation (the page opens in the browser and the dialog watches until
// the connection appears), or disconnect after a confirmation. Stays mounted
// while closed so its lists survive; `preload` starts loading early.
import { Check, X } from "lucide-react";
import { Dialog } from "radix-ui";
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import "../../assets/dialog.css";
import "../../assets/connectors.css";
import { useConfirm } from "../widgets";
import { type ConnectorOperations, defaultConnectorOperations } from "./connectorOperations";
import {
  type ConnectorRow,
  ConnectorsModel,
  type ConnectorsSnapshot,
  connectorRows,
  rowAction,
} from "./connectorsModel";

export interface ConnectorsDialogProps {
  open: boolean;
  preload?: boolean;
  onOpenChange: (open: boolean) => void;
  /** The connector operations; the API client's unless given (tests, gallery). */
  operations?: ConnectorOperations;
  now?: () => number;
}

export function ConnectorsDialog({
  open,
  preload = false,
  onOpenChange,
  operations,
  now,
}: ConnectorsDialogProps) {
  const [model] = useState(
    () => new ConnectorsModel(operations ?? defaultConnectorOperations, now),
  );
  const snapshot = useSyncExternalStore(model.subscribe, model.getSnapshot);
  const confirm = useConfirm();

  useEffect(() => () => model.dispose(), [model]);
  useEffect(() => {
    if (preload) void model.load();
  }, [model, preload]);
  const wasOpen = useRef(open);
  useEffect(() => {
    if (open) void model.load();
    else if (wasOpen.current) model.closed();
    wasOpen.current = open;
  }, [model, open]);

  const rows = connectorRows(snapshot);
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog-panel connectors-dialog">
          <div className="dialog-header">
            <Dialog.Title className="dialog-title connectors-title">Connectors</Dialog.Title>
            <Dialog.Close className="dialog-close connectors-close" aria-label="Close">
              <X size={16} aria-hidden="true" />
            </Dialog.Close>
          </div>
          <Dialog.Description className="connectors-intro">
            Connect services so Lumenary can act on your behalf.
          </Dialog.Description>
          {rows.length === 0 && snapshot.loading ? (
            <p className="connectors-loading" role="status">
              Loading…
            </p>
          ) : rows.length === 0 && snapshot.loadFailed ? (
            <button type="button" className="connectors-retry" onClick={() => void model.load()}>
              Couldn’t load — retry
            </button>
          ) : (
            <ul className="connectors-list">
              {rows.map((row) => (
                <ConnectorRowView
                  key={row.entry.id}
                  row={row}
                  snapshot={snapshot}
                  model={model}
                  onDisconnect={() => void model.disconnect(row.entry, confirm)}
                />
              ))}
            </ul>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

interface RowViewProps {
  row: ConnectorRow;
  snapshot: ConnectorsSnapshot;
  model: ConnectorsModel;
  onDisconnect: () => void;
}

function ConnectorRowView({ row, snapshot, model, onDisconnect }: RowViewProps) {
  const { entry, connected } = row;
  const busy = snapshot.busyId === entry.id;
  const action = rowAction(row, snapshot);
  const formOpen = !connected && snapshot.keyFormFor === entry.id && entry.authType !== "oauth2";
  const awaited = !connected && snapshot.waitingId === entry.id;
  const rowError =
    !formOpen && snapshot.actionErrorFor === entry.id ? snapshot.actionError : undefined;
  return (
    <li className="connector-row">
      <div className="connector-row-main">
        <span className="connector-row-name">{entry.name}</span>
        {connected ? (
          <span className="connector-status connected">
            <Check size={13} aria-hidden="true" /> Connected
          </span>
        ) : (
          <span className="connector-status">Not connected</span>
        )}
        <span className="connector-row-action">
          {action === "disconnect" ? (
            <button
              type="button"
              className="connector-btn danger"
              disabled={busy}
              onClick={onDisconnect}
            >
              Disconnect
            </button>
          ) : action === "cancel" ? (
            <button type="button" className="connector-btn" onClick={() => model.cancelWaiting()}>
              Cancel
            </button>
          ) : action === "connect-browser" ? (
            <button
              type="button"
              className="connector-btn"
              disabled={busy || snapshot.waitingId !== undefined}
              onClick={() => void model.connectBrowser(entry.id)}
            >
              Connect
            </button>
          ) : action === "open-key-form" ? (
            <button
              type="button"
              className="connector-btn"
              disabled={busy}
              onClick={() => model.openKeyForm(entry.id)}
            >
              Connect
            </button>
          ) : null}
        </span>
      </div>
      {awaited ? (
        <p className="connector-waiting">
          Finish connecting <strong>{entry.name}</strong> in your browser — this updates
          automatically when you’re done.
        </p>
      ) : null}
      {rowError ? (
        <p className="connector-error" role="alert">
          {rowError}
        </p>
      ) : null}
      {formOpen ? <KeyForm row={row} snapshot={snapshot} model={model} /> : null}
    </li>
  );
}

function KeyForm({ row, snapshot, model }: Omit<RowViewProps, "onDisconnect">) {
  const { entry } = row;
  const busy = snapshot.busyId === entry.id;
  return (
    <form
      className="connector-key-form"
      onSubmit={(event) => {
        event.preventDefault();
        void model.submitKey();
      }}
    >
      <p className="connector-key-title">
        Connect <strong>{entry.name}</strong>
      </p>
      {entry.apiKeyHelp ? <p className="connector-key-help">{entry.apiKeyHelp}</p> : null}
      <input
        type="password"
        className="connector-key-input"
        placeholder={`Paste your ${entry.name} API key`}
        aria-label={`${entry.name} API key`}
        autoComplete="off"
        // biome-ignore lint/a11y/noAutofocus: the form opens because the user asked to type a key
        autoFocus
        value={snapshot.keyText}
        disabled={busy}
        onChange={(event) => model.setKeyText(event.target.value)}
      />
      <div className="connector-key-actions">
        <button
          type="submit"
          className="connector-btn primary"
          disabled={busy || snapshot.keyText.trim() === ""}
        >
          {busy ? "Connecting…" : "Save"}
        </button>
        <button
          type="button"
          className="connector-btn"
          disabled={busy}
          onClick={() => model.closeKeyForm()}
        >
          Cancel
        </button>
      </div>
      {snapshot.actionErrorFor === entry.id && snapshot.actionError ? (
        <p className="connector-error" role="alert">
          {snapshot.actionError}
        </p>
      ) : null}
    </form>
  );
}
