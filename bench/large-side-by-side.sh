#!/bin/sh
# Pictures too large to hold whole and camera raw files beside feh, nsxiv and
# imv, in one run (large_bench): the 600 MP JPEG's, a 600 MP PNG's and a 10 gigapixel
# pyramidal TIFF's first pictures, one to one
# at its two far corners (ours alone: the peers' zoom keys differ), peak
# memory; a step between 24 MP DNGs and between 24 MP JPEGs
# (ours; the peers read no DNG). Each figure the median of REPS runs, each in
# a fresh Xvfb. Figures are reported, never judged.
#   bench/large-side-by-side.sh [REPS=3] [VIEWER=build/viewer]
set -eu
REPS=${REPS:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
VIEWER=${VIEWER:-$ROOT/build/viewer}
BENCH=${BENCH:-$ROOT/build/bench/large_bench}
DATA=${DATA:-/tmp/large-data}
OUT=${OUT:-/tmp/large-side-by-side}
mkdir -p "$OUT"
[ -f "$DATA/pyramid/map.tif" ] || "$BENCH" --make "$DATA"
[ -f "$DATA/png-mid/mid.png" ] || "$BENCH" --make-png "$DATA"
: > "$OUT/raw.tsv"
run() {  # label, then the command
    label=$1
    shift
    for rep in $(seq "$REPS"); do
        "$BENCH" "$label" "$DATA" "$@" >> "$OUT/raw.tsv" || echo "$label: failed" >&2
    done
}
run ours "$VIEWER"
# The peers open only the file named: their steps are not measured.
export LARGE_STEPS=- LARGE_ONE_TO_ONE_KEY=-
command -v feh >/dev/null && run feh feh -g 1200x800
command -v nsxiv >/dev/null && run nsxiv nsxiv -b -g 1200x800+0+0
command -v imv-x11 >/dev/null && run imv imv-x11
awk -F'\t' '
{ v[$2, $1, ++n[$2, $1]] = $3; figures[$2] = 1 }
function median(f, who,   m, i, j, t, a) {
    m = n[f, who]; if (!m) return "";
    for (i = 1; i <= m; i++) a[i] = v[f, who, i];
    for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return a[int((m + 1) / 2)]
}
END {
    print "| figure (ms, MB) | ours | feh | nsxiv | imv |"
    print "|---|---|---|---|---|"
    for (f in figures) printf "| %s | %s | %s | %s | %s |\n", f, median(f, "ours"), median(f, "feh"), median(f, "nsxiv"), median(f, "imv")
}' "$OUT/raw.tsv" | tee "$OUT/table.md"
