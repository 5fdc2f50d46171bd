#!/bin/sh
# Acting on the picture beside feh and nsxiv, in one run: step, rotate,
# delete (ours alone: the peers have no trash) and reload on change (ours and
# nsxiv, which watches its files), on 16 photographs of 12 MP. Each row is the
# median of REPS runs, each in a fresh Xvfb on a fresh copy of the folder
# (action_bench). Figures are reported, never judged.
#   bench/actions-side-by-side.sh [REPS=3] [VIEWER=build/viewer]
set -eu
REPS=${REPS:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
VIEWER=${VIEWER:-$ROOT/build/viewer}
BENCH=${BENCH:-$ROOT/build/bench/action_bench}
OUT=${OUT:-/tmp/actions-side-by-side}
mkdir -p "$OUT"
[ -f "$OUT/master/photo15.jpg" ] || "$BENCH" --make "$OUT/master"
: > "$OUT/raw.tsv"

run() {  # label, then the command
    label=$1
    shift
    for rep in $(seq "$REPS"); do
        rm -rf "$OUT/run" "$OUT/run-data" && cp -r "$OUT/master" "$OUT/run"
        "$BENCH" "$label" "$OUT/run" "$@" >> "$OUT/raw.tsv" || echo "$label: failed" >&2
    done
}

run ours "$VIEWER" photo00.jpg
if command -v nsxiv >/dev/null; then
    ACTION_NEXT_KEY=n ACTION_ROTATE_KEY=shift:greater ACTION_DELETE_KEY=- \
        run nsxiv nsxiv -b -g 1200x800+0+0 photo*.jpg
fi
if command -v feh >/dev/null; then
    ACTION_ROTATE_KEY=shift:greater ACTION_DELETE_KEY=- ACTION_RELOAD=- \
        run feh feh -g 1200x800 --start-at ./photo00.jpg .
fi

# Medians: figure, ours, nsxiv, feh, and ours over the best peer.
awk -F'\t' '
{ v[$2, $1, ++n[$2, $1]] = $3; figures[$2] = 1 }
function median(f, who,   m, i, j, t, a) {
    m = n[f, who]; if (!m) return "";
    for (i = 1; i <= m; i++) a[i] = v[f, who, i];
    for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return a[int((m + 1) / 2)]
}
END {
    print "| figure (ms, MB) | ours | nsxiv | feh | ours / best peer |"
    print "|---|---|---|---|---|"
    for (f in figures) {
        o = median(f, "ours"); x = median(f, "nsxiv"); h = median(f, "feh"); best = ""
        if (x != "") best = x
        if (h != "" && (best == "" || h < best)) best = h
        r = (o != "" && best != "" && best > 0) ? sprintf("%.2f", o / best) : ""
        printf "| %s | %s | %s | %s | %s |\n", f, o, x, h, r
    }
}' "$OUT/raw.tsv" | tee "$OUT/table.md"
