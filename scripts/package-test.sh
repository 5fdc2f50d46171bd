#!/bin/sh
# Builds the Debian package from a clean copy of the tree, runs lintian on it
# (errors fail; warnings are fixed or overridden with their reason in
# debian/), installs it on this machine, opens pictures through the installed
# launcher (the install tests, told where), and removes it again. As root,
# where dpkg-buildpackage and lintian are installed.
#
#   package-test.sh          all of it
#   package-test.sh start    the build, lint and install, in the background at
#                            idle priority: they take only what the cores
#                            have left while the test command runs its tests
#   package-test.sh finish   waits for those, then tries the package and
#                            removes it
#   package-test.sh cancel   ends the build (an install under way is waited
#                            for: dpkg is not stopped halfway) and removes
#                            what was installed
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${OUT:-/tmp/orvane-package}
STEP=${1:-all}

build() {
    for tool in dpkg-buildpackage lintian; do
        command -v $tool >/dev/null || { echo "package-test: $tool is not installed" >&2; exit 1; }
    done
    rm -rf "$OUT/orvane" "$OUT"/orvane_* && mkdir -p "$OUT/orvane"
    # What git tracks (and what is new but not ignored), without any build tree.
    (cd "$ROOT" && git ls-files -co --exclude-standard | tar -cf - -T -) | tar -xf - -C "$OUT/orvane"
    (cd "$OUT/orvane" && dpkg-buildpackage -us -uc -b >"$OUT/build.log" 2>&1) ||
        { tail -40 "$OUT/build.log"; exit 1; }
    deb=$(ls "$OUT"/orvane_*.deb)
    lintian --fail-on error --display-info "$deb" >"$OUT/lintian.log" 2>&1 || { cat "$OUT/lintian.log"; exit 1; }
    dpkg-deb -f "$deb" Depends | grep -q 'libsdl2-2.0-0' || { echo "package-test: SDL is not a dependency" >&2; exit 1; }
}

install_package() {
    # Said before the check, so that a cancel that did not see it is seen here.
    echo install >"$OUT/stage"
    [ ! -f "$OUT/cancelled" ] || exit 1
    deb=$(ls "$OUT"/orvane_*.deb)
    apt-get install -y -q "$deb" >"$OUT/install.log" 2>&1 || { tail -20 "$OUT/install.log"; exit 1; }
}

remove_package() {
    apt-get remove -y -q orvane >>"$OUT/install.log" 2>&1
}

# The installed package opened through its launcher, then removed.
try() {
    cat "$OUT/lintian.log"
    status=0
    ORVANE_INSTALLED=/usr "$ROOT/build-test/tests/e2e_install_tests" --gtest_filter='Package.*' || status=$?
    remove_package || status=1
    exit $status
}

case $STEP in
all)
    mkdir -p "$OUT"
    build
    install_package
    try
    ;;
start)
    mkdir -p "$OUT" && rm -f "$OUT/build.status" "$OUT/stage" "$OUT/cancelled"
    # SCHED_IDLE: never before a test, so no test waits on it. A session of
    # its own, so that cancel ends all of it; where the kernel groups each
    # session's share of the cores (autogroup), that group goes last too
    # (nice 19), or it would have as large a share as the tests'.
    setsid sh -c '[ ! -w /proc/self/autogroup ] || echo 19 >/proc/self/autogroup
                  status=0; chrt --idle 0 sh "$1" build-and-install >"$2/background.log" 2>&1 || status=$?
                  echo $status >"$2/build.status"' sh "$0" "$OUT" </dev/null >/dev/null 2>&1 &
    echo $! >"$OUT/build.pid"
    echo "package-test: the package is being built in the background ($OUT/background.log)"
    ;;
build-and-install)
    build
    install_package
    ;;
finish)
    [ -f "$OUT/build.pid" ] || { echo "package-test: no package build was started" >&2; exit 1; }
    while [ ! -f "$OUT/build.status" ]; do sleep 1; done
    rm -f "$OUT/build.pid"
    if [ "$(cat "$OUT/build.status")" != 0 ]; then
        cat "$OUT/background.log"
        ! dpkg -s orvane >/dev/null 2>&1 || remove_package || true
        exit 1
    fi
    try
    ;;
cancel)
    [ -f "$OUT/build.pid" ] || exit 0
    touch "$OUT/cancelled"
    if [ "$(cat "$OUT/stage" 2>/dev/null)" = install ]; then
        while [ ! -f "$OUT/build.status" ]; do sleep 1; done
        ! dpkg -s orvane >/dev/null 2>&1 || remove_package || true
    else
        kill -TERM "-$(cat "$OUT/build.pid")" 2>/dev/null || true
    fi
    rm -f "$OUT/build.pid"
    ;;
*)
    echo "usage: package-test.sh [start|finish|cancel]" >&2
    exit 2
    ;;
esac
