// The connector operations the connector screens use, gathered in one record
// so tests and the gallery can hand in their own. The defaults are the REST
// operations of the API client; `startOAuth` also opens the answered page.
import {
  connectWithApiKey,
  disconnectConnector,
  loadConnections,
  loadConnectorCatalog,
  startConnectorOAuth,
} from "../../core/account";
import type { Connection, ConnectorCatalogEntry } from "../../core/serviceInterface";

export interface ConnectorOperations {
  loadCatalog(): Promise<ConnectorCatalogEntry[]>;
  loadConnections(): Promise<Connection[]>;
  connectWithApiKey(id: string, apiKey: string): Promise<void>;
  /** Starts the browser authorisation and opens its page. */
  startOAuth(id: string): Promise<void>;
  disconnect(id: string): Promise<void>;
}

export const defaultConnectorOperations: ConnectorOperations = {
  loadCatalog: loadConnectorCatalog,
  loadConnections,
  connectWithApiKey,
  startOAuth: startConnectorOAuth,
  disconnect: disconnectConnector,
};

/** Milliseconds between two looks at the connections while an authorisation is awaited. */
export const AUTHORISATION_POLL_MS = 3000;

/** A failure's own message, else the fallback. */
export function failureMessage(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message !== "") return error.message;
  if (typeof error === "string" && error !== "") return error;
  return fallback;
}

/** Whether the connection list reports this connector as connected. */
export function isConnected(connections: readonly Connection[], id: string): boolean {
  return connections.some((connection) => connection.id === id && connection.connected === true);
}
