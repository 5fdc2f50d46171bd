#!/bin/sh
# Runs a command in the background at low priority, for work the test command
# can do while its tests wait (on a frame, a server, a deadline): it takes
# only what the tests leave of the cores.
#
#   background.sh start NAME COMMAND...   starts it; its output goes to
#                                         build-background/NAME.log
#   background.sh finish NAME             waits for it; its status is this
#                                         command's, its log shown on failure
#   background.sh cancel NAME             ends it and all it started
#
# A session of its own, so that cancel ends all of it; where the kernel groups
# each session's share of the cores (autogroup), that group is niced too, or
# it would have as large a share as the tests'. Nice 15, not 19: the package
# build (package-test.sh) is at 19 and idle, and what the next tests need comes
# before it.
set -eu
DIR=${BACKGROUND_DIR:-build-background}
STEP=$1
NAME=$2
shift 2
mkdir -p "$DIR"

case $STEP in
start)
    rm -f "$DIR/$NAME.status" "$DIR/$NAME.log"
    setsid sh -c '[ ! -w /proc/self/autogroup ] || echo 15 >/proc/self/autogroup
                  out=$1; shift
                  status=0; nice -n 15 "$@" >"$out.log" 2>&1 </dev/null || status=$?
                  echo $status >"$out.status"' sh "$DIR/$NAME" "$@" </dev/null >/dev/null 2>&1 &
    echo $! >"$DIR/$NAME.pid"
    echo "background: $NAME started ($DIR/$NAME.log)"
    ;;
finish)
    [ -f "$DIR/$NAME.pid" ] || { echo "background: $NAME was not started" >&2; exit 1; }
    while [ ! -f "$DIR/$NAME.status" ]; do sleep 1; done
    rm -f "$DIR/$NAME.pid"
    status=$(cat "$DIR/$NAME.status")
    if [ "$status" != 0 ]; then
        tail -60 "$DIR/$NAME.log"
        echo "background: $NAME failed (exit $status)" >&2
        exit 1
    fi
    ;;
cancel)
    [ -f "$DIR/$NAME.pid" ] || exit 0
    kill -TERM "-$(cat "$DIR/$NAME.pid")" 2>/dev/null || true
    rm -f "$DIR/$NAME.pid"
    ;;
*)
    echo "usage: background.sh start|finish|cancel NAME [COMMAND...]" >&2
    exit 2
    ;;
esac
