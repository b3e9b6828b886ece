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

if ! api_up; then
  mkdir -p "$data_home"
  echo "Starting the local API (lumenary serve; log: $data_home/serve.log)"
  nohup "$bin_dir/lumenary" serve >>"$data_home/serve.log" 2>&1 &
  for _ in $(seq 1 50); do api_up && break; sleep 0.1; done
  api_up || echo "warning: the local API did not answer yet; see $data_home/serve.log" >&2
fi
exec "$bin_dir/lumenary-desktop"
