// The interface's top level: the sign-in return path ("/callback", trailing
// slashes ignored) gets the callback screen, everything else the application
// screen; both inside the confirmation dialog service.

import { CallbackScreen, isCallbackPath } from "../signin";
import { ConfirmDialog } from "../widgets";
import { AppScreen, type AppScreenProps } from "./AppScreen";
import { defaultAppServices } from "./appServices";

export interface AppProps extends Partial<AppScreenProps> {
  pathname?: string;
}

export function App({ pathname = window.location.pathname, services, ...rest }: AppProps) {
  return (
    <ConfirmDialog>
      {isCallbackPath(pathname) ? (
        <CallbackScreen />
      ) : (
        <AppScreen services={services ?? defaultAppServices} {...rest} />
      )}
    </ConfirmDialog>
  );
}
