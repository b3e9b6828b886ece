// The sign-in screen, shown whenever no authentication could be selected.
// Both buttons start the hosted login (with a sign-up or sign-in hint) and are
// disabled while either runs. After a desktop sign-in the app shell selects
// the new session through `onSignedIn`; a failure of either step re-enables
// the buttons and shows its message. Only a text of the service itself is
// mapped for the operator case of a redirect URI that the identity provider
// does not allow; a network failure says the API could not be reached and
// never shows the request's URL.

import { useState } from "react";
import {
  apiBaseUrl,
  isLocalApiOrigin,
  isServiceMessage,
  isTimeoutError,
} from "../../core/apiClient";
import { isDesktopShell, ShellCommandError } from "../../core/bridge";
import type { ScreenHint } from "../../core/serviceInterface";
import type { StoredSession } from "../../core/sessionStore";
import { redirectUri, signIn } from "../../core/signIn";

const REDIRECT_URI_PATTERN = /redirect[\s_-]?uri/i;

export const SIGN_IN_TIMED_OUT = "The sign-in service didn’t answer in time. Please try again.";

/** What the user reads when the API could not be reached at all. */
export function signInUnreachableMessage(origin: string = apiBaseUrl()): string {
  return isLocalApiOrigin(origin)
    ? `Lumenary couldn’t reach its local API at ${origin}. Start it with “lumenary serve”, then try again.`
    : "Lumenary couldn’t reach its sign-in service. Check your connection, then try again.";
}

/**
 * Texts that come from the service or the identity provider (the login
 * redirect's error travels through the shell's capture): only these may name
 * a redirect URI problem. Texts the client made up itself never do.
 */
function isServiceText(failure: unknown): boolean {
  return isServiceMessage(failure) || failure instanceof ShellCommandError;
}

/** What the error line shows for a failed sign-in. */
export function signInErrorMessage(failure: unknown): string {
  if (isTimeoutError(failure)) return SIGN_IN_TIMED_OUT;
  // The platform's network failure (a TypeError in every setting): its text
  // says nothing useful, and some engines put the request URL into it.
  if (failure instanceof TypeError) return signInUnreachableMessage();
  const message =
    failure instanceof Error
      ? failure.message
      : typeof failure === "string"
        ? failure
        : failure == null
          ? ""
          : String(failure);
  if (isServiceText(failure) && REDIRECT_URI_PATTERN.test(message)) {
    return `Sign-in isn’t fully set up for this build yet — that’s on our side, not yours. (Operator fix: allowlist ${redirectUri()} under Redirects in the WorkOS dashboard.)`;
  }
  if (message.trim() === "") return "Sign-in failed. Please try again.";
  return message;
}

export interface SignInScreenProps {
  /** Selects the new session after a desktop sign-in; fails when none arrived. */
  onSignedIn: () => Promise<void>;
  /** The sign-in itself; replaceable in tests. */
  startSignIn?: (hint: ScreenHint) => Promise<StoredSession>;
}

export function SignInScreen({ onSignedIn, startSignIn = signIn }: SignInScreenProps) {
  const [running, setRunning] = useState<ScreenHint | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);

  async function start(hint: ScreenHint) {
    setError(undefined);
    setRunning(hint);
    try {
      await startSignIn(hint);
      await onSignedIn();
    } catch (failure) {
      setError(signInErrorMessage(failure));
    } finally {
      setRunning(undefined);
    }
  }

  const busy = running !== undefined;
  return (
    <main className="auth-screen">
      <section className="auth-card" aria-labelledby="auth-title">
        <div className="auth-logo">Lumenary</div>
        <h1 id="auth-title" className="auth-title">
          Your agents, held to the rules you've already taught them.
        </h1>
        <p className="auth-subtitle">
          Lumenary mines the rules you keep re-teaching your agents and enforces them on every run —
          on any model. Sign up to start — no download required.
        </p>
        <div className="auth-actions">
          <button
            type="button"
            className="auth-button auth-button-primary"
            disabled={busy}
            onClick={() => void start("sign-up")}
          >
            {running === "sign-up" ? "Opening…" : "Sign up"}
          </button>
          <button
            type="button"
            className="auth-button"
            disabled={busy}
            onClick={() => void start("sign-in")}
          >
            {running === "sign-in" ? "Opening…" : "Sign in"}
          </button>
        </div>
        {error !== undefined && (
          <p className="auth-error" role="alert">
            {error}
          </p>
        )}
        {!isDesktopShell() && (
          <p className="auth-footer">
            Full power — live local sync and device management — lives in the desktop app. You can
            grab it any time after signing in.
          </p>
        )}
        <p className="auth-legal">
          By continuing you agree to our{" "}
          <a href="/terms.html" target="_blank" rel="noopener noreferrer">
            Terms
          </a>{" "}
          and{" "}
          <a href="/privacy.html" target="_blank" rel="noopener noreferrer">
            Privacy Policy
          </a>
          .
        </p>
      </section>
    </main>
  );
}
