#!/usr/bin/env bash
# Stands in for the system browser in the desktop sign-in test: opens the
# authorize URL, continues on the local API's login page as the account in
# $LUMENARY_TEST_EMAIL and follows the redirect to the shell's listener.
# Returns at once, as a URL opener does; the browsing goes on in the background.
# With LUMENARY_TEST_PRECONNECT=1 it first opens the speculative connections a
# Chromium-based browser makes to the callback address: one closed unused and
# one left silent until the sign-in is over.
set -u
url="$1"
(
  page=$(curl -fsS "$url") || exit 1
  request=$(printf '%s' "$page" | sed -n 's/.*name="request" value="\([^"]*\)".*/\1/p' | head -n 1)
  origin=$(printf '%s' "$url" | sed -E 's|^(https?://[^/]+).*|\1|')
  if [ "${LUMENARY_TEST_PRECONNECT:-}" = 1 ]; then
    (exec 4<>/dev/tcp/127.0.0.1/4747) || true
    exec 3<>/dev/tcp/127.0.0.1/4747 || exit 1
  fi
  # Where the redirects ended and how that answered (the shell's listener, when
  # all went well), recorded for tests that check it with LUMENARY_TEST_LOGIN_RECORD.
  landed=$(curl -fsS -o /dev/null -L --max-redirs 3 -w '%{url_effective} %{http_code}' \
    --data-urlencode "request=$request" \
    --data-urlencode "email=${LUMENARY_TEST_EMAIL:-desk@example.com}" \
    "$origin/auth/login")
  if [ -n "${LUMENARY_TEST_LOGIN_RECORD:-}" ]; then
    printf '%s\n' "$landed" >"$LUMENARY_TEST_LOGIN_RECORD"
  fi
) >/dev/null 2>&1 &
exit 0
