#!/bin/sh
# Opens one image the way a file manager hands it over (a path, %f in the
# desktop entry) and steps through that image's folder: the viewer looks an
# image up in its working directory, so this changes into the folder first.
set -eu
case "${1-}" in
"" | --help)
    echo "Usage: orvane-open PATH" >&2
    exit 2
    ;;
esac
target=$1
folder=$(dirname -- "$target")
name=$(basename -- "$target")
cd -- "$folder"
# ./ keeps a name that starts with a dash from reading as an option.
exec "$(dirname -- "$0")/orvane" "./$name"
