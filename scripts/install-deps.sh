#!/bin/sh
# Installs what building, running and testing the viewer need, from Debian's
# packages. Idempotent: does nothing when everything is there already.
set -eu

PACKAGES="g++ make cmake ninja-build pkgconf libsdl2-dev libepoxy-dev libfreetype-dev libstb-dev libturbojpeg0-dev libjpeg62-turbo-dev libpng-dev zlib1g-dev libdeflate-dev libwebp-dev libheif-dev libde265-dev libdav1d-dev libjxl-dev libtiff-dev liblcms2-dev libgif-dev libavif-dev libraw-dev librsvg2-dev libgtest-dev
libx11-dev libwayland-dev wayland-protocols libxkbcommon-dev libdecor-0-dev libdecor-0-plugin-1-cairo libegl-dev sway wl-clipboard weston nlohmann-json3-dev libxtst-dev libxext-dev libxdamage-dev xvfb xauth libgl1-mesa-dri imagemagick libjxl-tools libavif-bin webp clang-14 lld libclang-rt-14-dev libfuzzer-14-dev
desktop-file-utils man-db groff-base libseccomp-dev nettle-dev libfontconfig-dev fonts-dejavu-core fonts-ipafont-gothic
debhelper lintian dpkg-dev"

missing=""
for package in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
        missing="$missing $package"
    fi
done
[ -z "$missing" ] && exit 0

echo "Installing:$missing"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "install-deps: run as root, or install sudo" >&2; exit 1; }
    SUDO=sudo
fi
$SUDO apt-get update -q
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
