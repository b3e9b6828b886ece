// Connectors: the connectors dialog and the onboarding's connector card.

export { BUILT_IN_CONNECTORS } from "./builtInConnectors";
export { ConnectorCard } from "./ConnectorCard";
export { ConnectorsDialog } from "./ConnectorsDialog";
