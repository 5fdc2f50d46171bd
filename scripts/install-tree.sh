#!/bin/sh
# Installs a built tree, or removes what its last install put in place.
#   install-tree.sh install|uninstall TREE PREFIX [DESTDIR]
# The install notes the files (CMake's manifest) and the folders it made
# (those that did not exist before), so that an uninstall removes exactly
# those. Installed to the real root, the desktop's caches of applications and
# icons are brought up to date; under a DESTDIR the package's triggers do it.
set -eu
action=$1 tree=$2 prefix=$3 destdir=${4-}
folders="$tree/install_folders.txt"
manifest="$tree/install_manifest.txt"

refresh_caches() {
    [ -z "$destdir" ] || return 0
    if command -v update-desktop-database >/dev/null 2>&1 && [ -d "$prefix/share/applications" ]; then
        update-desktop-database -q "$prefix/share/applications" || true
    fi
    if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -d "$prefix/share/icons/hicolor" ]; then
        gtk-update-icon-cache -q -t -f "$prefix/share/icons/hicolor" || true
    fi
}

case $action in
install)
    # Staged first, to learn which folders the install writes into.
    staging=$(mktemp -d)
    trap 'rm -rf "$staging"' EXIT
    DESTDIR="$staging" cmake --install "$tree" --prefix "$prefix" >/dev/null
    : > "$folders.new"
    (cd "$staging" && find . -mindepth 1 -type d | sed 's|^\.||' | sort) | while IFS= read -r folder; do
        [ -e "$destdir$folder" ] || printf '%s\n' "$folder" >> "$folders.new"
    done
    # Folders already noted by an earlier install stay noted.
    if [ -f "$folders" ]; then cat "$folders" >> "$folders.new"; fi
    sort -u "$folders.new" > "$folders" && rm -f "$folders.new"
    DESTDIR="$destdir" cmake --install "$tree" --prefix "$prefix"
    refresh_caches
    ;;
uninstall)
    [ -f "$manifest" ] || { echo "nothing installed from $tree" >&2; exit 1; }
    while IFS= read -r file || [ -n "$file" ]; do
        rm -f -- "$destdir$file" && echo "removed $destdir$file"
    done < "$manifest"
    # The folders it made, deepest first, when nothing else has come into
    # them (the desktop's caches made for them are ours too).
    if [ -f "$folders" ]; then
        sort -r "$folders" | while IFS= read -r folder; do
            rm -f -- "$destdir$folder/mimeinfo.cache" "$destdir$folder/icon-theme.cache"
            rmdir -- "$destdir$folder" 2>/dev/null && echo "removed $destdir$folder/" || true
        done
        rm -f "$folders"
    fi
    refresh_caches
    ;;
*)
    echo "usage: install-tree.sh install|uninstall TREE PREFIX [DESTDIR]" >&2
    exit 2
    ;;
esac
