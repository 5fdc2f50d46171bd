#!/bin/sh
# The thumbnail grid beside nsxiv's thumbnail mode, in one run: the 1,200
# JPEGs of viewer-latency's bigdir cold (no thumbnail cached), all of them
# made, and warm; then the 100,800 files of dir100k. Each row is the median of
# REPS runs, each in a fresh Xvfb (grid_bench). Figures are reported, never judged.
#   bench/grid-side-by-side.sh [DATA=/tmp/vl-data] [REPS=3] [VIEWER=build/viewer]
set -eu
DATA=${DATA:-/tmp/vl-data}
REPS=${REPS:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
VIEWER=${VIEWER:-$ROOT/build/viewer}
BENCH=${BENCH:-$ROOT/build/bench/grid_bench}
OUT=${OUT:-/tmp/grid-side-by-side}
command -v nsxiv >/dev/null || { echo "nsxiv is not installed (apt-get install nsxiv)" >&2; exit 1; }
[ -d "$DATA/bigdir" ] || { echo "no $DATA/bigdir: run viewer-latency's make-data.sh" >&2; exit 1; }
mkdir -p "$OUT"
: > "$OUT/raw.tsv"

run() {  # label mode set first-image files, then the command
    label=$1 mode=$2 set=$3 files=$4
    shift 4
    for rep in $(seq "$REPS"); do
        "$BENCH" "$label" "$mode" "$DATA/$set" "$OUT/cache-$label" "$files" "$@" | sed "s/^/$set\t$mode\t/" >> "$OUT/raw.tsv"
    done
}

NSXIV="nsxiv -b -s d -g 1200x800+0+0 ."
for viewer in ours nsxiv; do
    if [ $viewer = ours ]; then cmd="$VIEWER IMG_0001.jpg"; else cmd=$NSXIV; fi
    run $viewer cold bigdir 1200 $cmd
    run $viewer all bigdir 1200 $cmd
    run $viewer warm bigdir 1200 $cmd
done
run ours huge dir100k 100800 "$VIEWER 00-IMG_0001.jpg"
run nsxiv huge dir100k 100800 $NSXIV

# Medians: set, mode, figure, ours, nsxiv, ratio.
awk -F'\t' '
{ key = $1 "\t" $2 "\t" $4; v[key, $3, ++n[key, $3]] = $5; keys[key] = 1 }
function median(k, who,   m, i, j, t, a) {
    m = n[k, who]; if (!m) return "";
    for (i = 1; i <= m; i++) a[i] = v[k, who, i];
    for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return a[int((m + 1) / 2)]
}
END {
    for (k in keys) {
        split(k, p, "\t"); o = median(k, "ours"); x = median(k, "nsxiv")
        r = (o != "" && x != "" && x > 0 && o >= 0) ? sprintf("%.2f", o / x) : ""
        printf "| %s | %s | %s | %s | %s | %s |\n", p[1], p[2], p[3], o, x, r
    }
}' "$OUT/raw.tsv" | sort > "$OUT/rows.md"
{ echo "| set | run | figure | ours | nsxiv | ours / nsxiv |"; echo "|---|---|---|---|---|---|"; cat "$OUT/rows.md"; } > "$OUT/table.md"
cat "$OUT/table.md"
