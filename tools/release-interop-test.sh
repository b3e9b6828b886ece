#!/usr/bin/env bash
# The release tool's signatures are minisign signatures: the reference
# `minisign` accepts a signed package and refuses it once a byte changed.
set -euo pipefail
tool=$1
command -v minisign >/dev/null || { echo "minisign is not installed (make deps installs it)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" keygen --out "$work/keys" >"$work/setting"
[ "$(stat -c %a "$work/keys/lumenary.key")" = 600 ] || { echo "the secret key is not 0600"; exit 1; }
[ "$(wc -c <"$work/setting")" = 153 ] || { echo "the public key setting is not 152 characters"; exit 1; }
head -c 3000000 /dev/urandom >"$work/package.tar.gz"
"$tool" sign --key "$work/keys" "$work/package.tar.gz"
minisign -Vm "$work/package.tar.gz" -p "$work/keys/lumenary.pub" -q
printf 'x' | dd of="$work/package.tar.gz" bs=1 seek=1000 conv=notrunc status=none
if minisign -Vm "$work/package.tar.gz" -p "$work/keys/lumenary.pub" -q 2>/dev/null; then
  echo "minisign accepted a tampered package"; exit 1
fi
"$tool" manifest --version 0.4.0 --url https://example.com/p.tar.gz \
  --signature "$work/package.tar.gz.minisig" --notes "Faster" --date 2026-12-01T00:00:00Z \
  --out "$work/latest.json"
python3 - "$work/latest.json" "$work/package.tar.gz.minisig" <<'PY'
import json, sys
manifest = json.load(open(sys.argv[1]))
assert manifest["version"] == "0.4.0" and manifest["notes"] == "Faster"
assert manifest["pub_date"] == "2026-12-01T00:00:00Z"
entry = manifest["platforms"]["linux-x86_64"]
assert entry["url"] == "https://example.com/p.tar.gz"
assert entry["signature"] == open(sys.argv[2]).read()
PY
echo "ok"
