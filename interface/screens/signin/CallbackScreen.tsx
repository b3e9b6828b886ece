// Finishes a browser sign-in when the login page redirects back to
// "/callback": exchanges the code once per page load, then replaces the
// location with the page root so the application starts with the new session.
// A failure shows its message and a way back to the sign-in screen.

import { useEffect, useState } from "react";
import type { StoredSession } from "../../core/sessionStore";
import { completeSignInCallback } from "../../core/signIn";

/** Whether the page was opened at the sign-in redirect path. */
export function isCallbackPath(pathname: string): boolean {
  return pathname.replace(/\/+$/, "") === "/callback";
}

// One exchange per page load: a code can be redeemed only once, and React may
// mount the screen twice in development.
let completion: Promise<StoredSession> | undefined;

function completeOnce(complete: () => Promise<StoredSession>): Promise<StoredSession> {
  completion ??= complete();
  return completion;
}

/** Forgets the page-load exchange. Not for application code. */
export function resetCallbackForTests(): void {
  completion = undefined;
}

export interface CallbackScreenProps {
  /** The exchange itself; replaceable in tests. */
  complete?: () => Promise<StoredSession>;
  /** Where to go on success; defaults to replacing the location with the page root. */
  onComplete?: () => void;
}

function goHome(): void {
  window.location.replace(`${window.location.origin}/`);
}

export function CallbackScreen({
  complete = completeSignInCallback,
  onComplete = goHome,
}: CallbackScreenProps) {
  const [failure, setFailure] = useState<string | undefined>(undefined);

  useEffect(() => {
    let live = true;
    completeOnce(complete).then(
      () => {
        if (live) onComplete();
      },
      (error: unknown) => {
        if (!live) return;
        const message = error instanceof Error ? error.message : "";
        setFailure(message !== "" ? message : "Sign-in could not be completed.");
      },
    );
    return () => {
      live = false;
    };
  }, [complete, onComplete]);

  return (
    <main className="auth-screen">
      <section className="auth-card">
        <div className="auth-logo">Lumenary</div>
        {failure === undefined ? (
          <p className="auth-subtitle" aria-busy="true">
            Finishing sign-in…
          </p>
        ) : (
          <>
            <p className="auth-error" role="alert">
              {failure}
            </p>
            <a className="auth-link" href="/">
              Back to sign in
            </a>
          </>
        )}
      </section>
    </main>
  );
}
