#!/bin/sh
# Builds the update package of the current build: a .tar.gz holding the three
# executables of a version folder at its top level, written to
# BUILD_DIR/update/lumenary-VERSION-linux-x86_64.tar.gz. With RELEASE_KEY_DIR
# set, it is also signed (PACKAGE.minisig) and, with UPDATE_BASE_URL, the
# update manifest latest.json is written beside it.
set -eu
build_dir=${1:-build}
version=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' config/build-settings.json | head -n 1)
out="$build_dir/update"
package="$out/lumenary-$version-linux-x86_64.tar.gz"
mkdir -p "$out"
for name in lumenary-desktop lumenary-watch lumenary; do
  if [ ! -x "$build_dir/bin/$name" ]; then
    echo "package-update: $build_dir/bin/$name is missing; run make build first" >&2
    exit 1
  fi
done
tar --create --gzip --owner=0 --group=0 --numeric-owner --file "$package" \
  -C "$build_dir/bin" lumenary-desktop lumenary-watch lumenary
echo "$package"
if [ -n "${RELEASE_KEY_DIR:-}" ]; then
  "$build_dir/bin/lumenary-release" sign --key "$RELEASE_KEY_DIR" "$package"
  echo "$package.minisig"
  if [ -n "${UPDATE_BASE_URL:-}" ]; then
    "$build_dir/bin/lumenary-release" manifest --version "$version" \
      --url "${UPDATE_BASE_URL%/}/$(basename "$package")" --signature "$package.minisig" \
      --out "$out/latest.json"
    echo "$out/latest.json"
  fi
fi
