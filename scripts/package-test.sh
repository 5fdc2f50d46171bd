#!/bin/sh
# Builds the Debian package from a clean copy of the tree, runs lintian on it
# (errors fail; warnings are fixed or overridden with their reason in
# debian/), installs it on this machine, opens pictures through the installed
# launcher (the install tests, told where), and removes it again. As root,
# where dpkg-buildpackage and lintian are installed.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${OUT:-/tmp/orvane-package}
for tool in dpkg-buildpackage lintian; do
    command -v $tool >/dev/null || { echo "package-test: $tool is not installed" >&2; exit 1; }
done
rm -rf "$OUT" && mkdir -p "$OUT/orvane"
# What git tracks (and what is new but not ignored), without any build tree.
(cd "$ROOT" && git ls-files -co --exclude-standard | tar -cf - -T -) | tar -xf - -C "$OUT/orvane"
(cd "$OUT/orvane" && dpkg-buildpackage -us -uc -b >"$OUT/build.log" 2>&1) ||
    { tail -40 "$OUT/build.log"; exit 1; }
deb=$(ls "$OUT"/orvane_*.deb)
lintian --fail-on error --display-info "$deb" | tee "$OUT/lintian.log"
dpkg-deb -f "$deb" Depends | grep -q 'libsdl2-2.0-0' || { echo "package-test: SDL is not a dependency" >&2; exit 1; }
apt-get install -y -q "$deb" >"$OUT/install.log" 2>&1 || { tail -20 "$OUT/install.log"; exit 1; }
status=0
ORVANE_INSTALLED=/usr "$ROOT/build-test/tests/e2e_install_tests" --gtest_filter='Package.*' || status=$?
apt-get remove -y -q orvane >>"$OUT/install.log" 2>&1 || status=1
exit $status
