#!/usr/bin/env bash
# Per-user install of Lumenary (`make install`, `make uninstall`); no root needed.
#
#   PREFIX/lib/lumenary/<version>/{lumenary-desktop,lumenary-watch,lumenary}
#   PREFIX/lib/lumenary/current -> <version>          (switched atomically; the updater does the same)
#   PREFIX/bin/{lumenary,lumenary-desktop} -> ../lib/lumenary/current/…
#   PREFIX/share/applications/<id>.desktop           (Exec = PREFIX/bin/lumenary-desktop)
#   PREFIX/share/icons/hicolor/<size>/apps/<id>.png  and scalable/apps/<id>.svg
#   PREFIX/share/metainfo/<id>.metainfo.xml
#
# Everything created is listed in PREFIX/lib/lumenary/install-manifest.txt, which
# uninstall reads back, so uninstall removes exactly what install put there
# (plus version folders an update added beside the first one).
set -euo pipefail

mode=install
if [ "${1:-}" = "--uninstall" ]; then mode=uninstall; shift; fi
build_dir=$(cd "${1:?build directory}" && pwd)
prefix=${2:?install prefix}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
# shellcheck source=/dev/null
. "$build_dir/packaging/install-settings.sh"   # identifier, version
lib="$prefix/lib/lumenary"
manifest="$lib/install-manifest.txt"

uninstall() {
  if [ ! -f "$manifest" ]; then
    echo "Nothing to uninstall: $manifest does not exist." >&2
    return 1
  fi
  local entry
  # Files and links first, then folders deepest first.
  while IFS= read -r entry; do
    case "$entry" in
      dir\ *) ;;
      *) rm -f -- "${entry#* }" ;;
    esac
  done <"$manifest"
  rm -f -- "$lib/current"
  # Version folders, including the ones updates added, and what a stopped
  # update left (its unpack folder and its new link).
  for folder in "$lib"/*/; do
    [ -f "$folder/lumenary-desktop" ] && rm -rf -- "$folder"
  done
  rm -rf -- "$lib"/.incoming-* "$lib"/.current-*
  rm -f -- "$manifest"
  local folders
  folders=$(grep '^dir ' "$manifest.dirs" 2>/dev/null | cut -c5- | sort -r || true)
  rm -f -- "$manifest.dirs"
  rmdir -- "$lib" 2>/dev/null || true
  # Folders install created, deepest first, and only when nothing else is in them.
  while IFS= read -r folder; do
    [ -n "$folder" ] && rmdir -- "$folder" 2>/dev/null || true
  done <<<"$folders"
  echo "Uninstalled Lumenary from $prefix"
}

if [ "$mode" = uninstall ]; then
  uninstall
  exit
fi

for program in lumenary-desktop lumenary-watch lumenary; do
  [ -x "$build_dir/bin/$program" ] || { echo "missing $build_dir/bin/$program: run make build" >&2; exit 1; }
done

created_dirs=()
make_dir() {
  local folder=$1 missing=()
  while [ ! -d "$folder" ]; do missing+=("$folder"); folder=$(dirname "$folder"); done
  for ((i = ${#missing[@]} - 1; i >= 0; i--)); do
    mkdir -m 755 -- "${missing[i]}"
    created_dirs+=("${missing[i]}")
  done
}
installed=()
put() {  # put SOURCE DEST MODE
  make_dir "$(dirname "$2")"
  install -m "$3" -- "$1" "$2.tmp-$$"
  mv -f -- "$2.tmp-$$" "$2"
  installed+=("file $2")
}
link() {  # link TARGET NAME
  make_dir "$(dirname "$2")"
  ln -sfn -- "$1" "$2.tmp-$$"
  mv -Tf -- "$2.tmp-$$" "$2"
  installed+=("link $2")
}

version_dir="$lib/$version"
for program in lumenary-desktop lumenary-watch lumenary; do
  put "$build_dir/bin/$program" "$version_dir/$program" 755
done
link "$version" "$lib/current"
for program in lumenary lumenary-desktop; do
  link "../lib/lumenary/current/$program" "$prefix/bin/$program"
done

desktop_entry="$prefix/share/applications/$identifier.desktop"
make_dir "$(dirname "$desktop_entry")"
sed "s|@EXEC@|$prefix/bin/lumenary-desktop|g" "$build_dir/packaging/user/$identifier.desktop.in" >"$desktop_entry.tmp-$$"
chmod 644 "$desktop_entry.tmp-$$"
mv -f -- "$desktop_entry.tmp-$$" "$desktop_entry"
installed+=("file $desktop_entry")

while IFS= read -r icon; do
  relative=${icon#"$build_dir/packaging/icons/"}
  put "$icon" "$prefix/share/icons/$relative" 644
done < <(find "$build_dir/packaging/icons" -type f | sort)
put "$build_dir/packaging/$identifier.metainfo.xml" "$prefix/share/metainfo/$identifier.metainfo.xml" 644

# Keep earlier records (an update may have added folders) and add this install's.
{
  [ -f "$manifest" ] && cat "$manifest"
  printf '%s\n' "${installed[@]}"
} | sort -u >"$manifest.tmp-$$"
mv -f -- "$manifest.tmp-$$" "$manifest"
{
  [ -f "$manifest.dirs" ] && cat "$manifest.dirs"
  for folder in "${created_dirs[@]}"; do echo "dir $folder"; done
} | sort -u >"$manifest.dirs.tmp-$$"
mv -f -- "$manifest.dirs.tmp-$$" "$manifest.dirs"

echo "Installed Lumenary $version into $prefix"
case ":$PATH:" in
  *":$prefix/bin:"*) ;;
  *) echo "Note: $prefix/bin is not on your PATH; the application menu entry works regardless." ;;
esac
