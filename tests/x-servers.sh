#!/bin/sh
# x-servers.sh start DIR COUNT | stop DIR | serve FD
#
# X servers the tests of one ctest run borrow, one test at a time each (the
# harness locks DIR/N.lock while it holds server N). Starting an Xvfb costs a
# quarter of a core-second (it loads Mesa for GLX and paints its screen);
# when its last client leaves, an Xvfb resets itself to the state it started
# in for a fifth of that, so a test finds it as fresh as a server of its own.
# "serve FD" is the one X server every test runs on, pooled or its own (the
# harness starts it so where there is no pool): it writes its display number
# to descriptor FD once it accepts clients.
set -eu
command=$1
dir=${2:-}

stop() {
    for pidfile in "$dir"/*.pid; do
        [ -f "$pidfile" ] || continue
        pid=$(cat "$pidfile")
        # Only if still an X server: a pid left by an interrupted run may since be another program's.
        if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = Xvfb ]; then kill "$pid" 2>/dev/null || true; fi
        rm -f "$pidfile"
    done
    rm -f "$dir"/*.display
}

case "$command" in
start)
    count=$3
    mkdir -p "$dir"
    stop  # what an interrupted run left
    i=0
    while [ "$i" -lt "$count" ]; do
        setsid sh "$0" serve 3 3>"$dir/$i.display.new" </dev/null >/dev/null 2>&1 &
        echo $! >"$dir/$i.pid"
        i=$((i + 1))
    done
    i=0
    while [ "$i" -lt "$count" ]; do
        waited=0
        until [ -s "$dir/$i.display.new" ]; do
            if [ "$waited" -ge 100 ] || ! kill -0 "$(cat "$dir/$i.pid")" 2>/dev/null; then
                echo "Xvfb did not start" >&2
                stop
                exit 1
            fi
            sleep 0.1
            waited=$((waited + 1))
        done
        mv "$dir/$i.display.new" "$dir/$i.display"
        i=$((i + 1))
    done
    ;;
stop)
    stop
    ;;
serve)
    # Quick auto-repeat, so that a key held down repeats within a test.
    exec Xvfb -displayfd "$2" -screen 0 1920x1080x24 -nolisten tcp -ardelay 200 -arinterval 20
    ;;
*)
    echo "usage: x-servers.sh start DIR COUNT | stop DIR | serve FD" >&2
    exit 2
    ;;
esac
