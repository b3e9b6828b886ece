// One connector as a card, for the onboarding's "Connect your work tools"
// step: a key connector shows a password field and "Connect {name}"; a
// browser connector one button that opens the authorisation and then waits
// for it. Once connected the card is highlighted with a "Connected" badge and
// shows no controls. The card's polling ends with the card.
import { Check, ExternalLink, LoaderCircle } from "lucide-react";
import { type ReactNode, useEffect, useState, useSyncExternalStore } from "react";
import "../../assets/connectors.css";
import { ConnectorCardModel } from "./connectorCardModel";
import { type ConnectorOperations, defaultConnectorOperations } from "./connectorOperations";

export interface ConnectorCardProps {
  id: string;
  name: string;
  icon?: ReactNode;
  description: string;
  authType: string;
  apiKeyHelp?: string;
  /** The connector operations; the API client's unless given (tests, gallery). */
  operations?: ConnectorOperations;
}

const spinner = <LoaderCircle size={14} className="icon-spin" aria-hidden="true" />;

export function ConnectorCard(props: ConnectorCardProps) {
  const { id, name, icon, description, authType, apiKeyHelp } = props;
  const operations = props.operations ?? defaultConnectorOperations;
  const [model] = useState(() => new ConnectorCardModel({ id, name }, operations));
  const { state, error, key } = useSyncExternalStore(model.subscribe, model.getSnapshot);
  useEffect(() => () => model.dispose(), [model]);

  const connected = state === "connected";
  const busy = state === "busy";
  return (
    <div className={connected ? "connector-card connected" : "connector-card"}>
      <div className="connector-card-head">
        {icon ? <span className="connector-card-icon">{icon}</span> : null}
        <span className="connector-card-name">{name}</span>
        {connected ? (
          <span className="connector-card-badge">
            <Check size={12} aria-hidden="true" /> Connected
          </span>
        ) : null}
      </div>
      <p className="connector-card-description">{description}</p>
      {connected ? null : authType === "oauth2" ? (
        <button
          type="button"
          className="connector-card-button"
          disabled={busy || state === "waiting"}
          onClick={() => void model.startBrowser()}
        >
          {busy ? (
            <>{spinner} Opening…</>
          ) : state === "waiting" ? (
            <>
              {spinner} Waiting for {name}…
            </>
          ) : (
            <>
              <ExternalLink size={14} aria-hidden="true" /> Connect {name}
            </>
          )}
        </button>
      ) : (
        <form
          className="connector-card-form"
          onSubmit={(event) => {
            event.preventDefault();
            void model.submitKey();
          }}
        >
          <input
            type="password"
            className="connector-card-input"
            placeholder={`Paste your ${name} API key`}
            aria-label={`${name} API key`}
            autoComplete="off"
            value={key}
            disabled={busy}
            onChange={(event) => model.setKey(event.target.value)}
          />
          {apiKeyHelp ? <p className="connector-card-help">{apiKeyHelp}</p> : null}
          <button
            type="submit"
            className="connector-card-button"
            disabled={busy || key.trim() === ""}
          >
            {busy ? <>{spinner} Connecting…</> : `Connect ${name}`}
          </button>
        </form>
      )}
      {error ? (
        <p className="connector-card-error" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}
