// The two connectors the onboarding offers without asking the service for its
// catalog. Their ids, names and auth types match the local API's catalog.
import { Building2, Link } from "lucide-react";
import type { ReactNode } from "react";

export interface BuiltInConnector {
  id: string;
  name: string;
  description: string;
  authType: "api_key" | "oauth2";
  apiKeyHelp?: string;
  icon: ReactNode;
}

export const LINEAR_KEY_HELP = "Linear → Settings → Security & access → Personal API keys";

export const BUILT_IN_CONNECTORS: readonly BuiltInConnector[] = [
  {
    id: "linear",
    name: "Linear",
    description: "Your issues and projects — so rules and context reflect what you're shipping.",
    authType: "api_key",
    apiKeyHelp: LINEAR_KEY_HELP,
    icon: <Link size={18} aria-hidden="true" />,
  },
  {
    id: "attio",
    name: "Attio",
    description: "Your CRM records — who you work with and what you're building for them.",
    authType: "oauth2",
    icon: <Building2 size={18} aria-hidden="true" />,
  },
];
