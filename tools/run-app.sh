#!/usr/bin/env bash
# `make run`: starts the local API unless one already answers on 127.0.0.1:3847,
# then opens the desktop window. Without a display it serves the browser
# version instead and prints its address.
set -euo pipefail
bin_dir=$(cd "${1:-build/bin}" && pwd)
origin="http://127.0.0.1:3847"
data_home="${XDG_DATA_HOME:-$HOME/.local/share}/lumenary"

api_up() { curl -fsS -m 2 "$origin/health" >/dev/null 2>&1; }

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  if api_up; then
    echo "The local API already runs. Open $origin/ in your browser."
    exit 0
  fi
  echo "No display found: serving the browser version. Open $origin/ in your browser (Ctrl+C stops it)."
  exec "$bin_dir/lumenary" serve
fi

if api_up; then
  echo "Using the local API that already runs on $origin."
  exec "$bin_dir/lumenary-desktop"
fi

# Started here, so stopped here: the API lives exactly as long as the window.
mkdir -p "$data_home"
echo "Starting the local API for this window (lumenary serve; log: $data_home/serve.log); it stops when the window closes."
"$bin_dir/lumenary" serve >>"$data_home/serve.log" 2>&1 &
api_pid=$!
stop_api() {
  if kill -0 "$api_pid" 2>/dev/null; then
    kill -TERM "$api_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$api_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$api_pid" 2>/dev/null || true
  fi
  wait "$api_pid" 2>/dev/null || true
  echo "Stopped the local API."
}
trap stop_api EXIT
trap 'exit 130' INT TERM
for _ in $(seq 1 50); do api_up && break; sleep 0.1; done
api_up || echo "warning: the local API did not answer yet; see $data_home/serve.log" >&2
status=0
"$bin_dir/lumenary-desktop" || status=$?
exit "$status"
