#!/usr/bin/env bash
# Usage: bench/bench_export.sh [PAIRS] [BUILD]
# The whole demo's lossless export against FFmpeg's command line coding the
# same frames and tune with the same settings (FFV1 level 3, GOP 1, FLAC)
# from raw files, in turns, PAIRS times (default 7); then the .mp4 against
# the same command line with the .mp4's settings. Prints each side's median
# wall time and the median of the pairs' ratios. BUILD is the build
# directory (default build/release). Pin it as the machine needs, e.g.
# taskset -c 2-14 bench/bench_export.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
pairs=${1:-7}
render=${2:-build/release}/src/lumova-render
. tools/deps.sh
lumova_need "${LUMOVA_BENCH_PACKAGES[@]}"
[ -x "$render" ] || { echo "bench_export.sh: no $render (build it first)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The frames as the frame buffer's words, the tune as the player's bytes,
# from a first export; the tune starts with scene 2.
"$render" --video "$work/first.mkv"
ffmpeg -nostdin -v error -i "$work/first.mkv" -map 0:v -f rawvideo -pix_fmt bgr0 "$work/frames.raw" \
    -map 0:a -f s16le "$work/tune.raw"
start=$(ffprobe -v error -select_streams a -show_entries stream=start_time -of csv=p=0 "$work/first.mkv")
raw_in=(-f rawvideo -pix_fmt bgr0 -s 512x256 -r 20 -i "$work/frames.raw"
    -f s16le -ar 22050 -ac 2 -itsoffset "$start" -i "$work/tune.raw" -map 0:v -map 1:a)

seconds() { /usr/bin/time -f %e "$@" 2>&1 >/dev/null | tail -n 1; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# "name extension ffmpeg's coding options": PAIRS turns, then the medians.
race() {
    local name=$1 ext=$2 ours cli i
    shift 2
    : >"$work/ours" && : >"$work/cli" && : >"$work/ratio"
    for ((i = 0; i < pairs; i++)); do
        ours=$(seconds "$render" --video "$work/ours.$ext")
        cli=$(seconds ffmpeg -nostdin -v error -y "${raw_in[@]}" "$@" "$work/cli.$ext")
        echo "$ours" >>"$work/ours"
        echo "$cli" >>"$work/cli"
        awk -v a="$ours" -v b="$cli" 'BEGIN { print a / b }' >>"$work/ratio"
    done
    printf '%s: lumova-render %s s, ffmpeg %s s, ratio %s (medians of %d pairs)\n' "$name" \
        "$(median <"$work/ours")" "$(median <"$work/cli")" "$(median <"$work/ratio")" "$pairs"
}

race ".mkv (FFV1 level 3, GOP 1, FLAC)" mkv -c:v ffv1 -level 3 -g 1 -c:a flac
race ".mp4 (H.264 CRF 18 medium high, AAC 128k)" mp4 -c:v libx264 -pix_fmt yuv420p -crf 18 -preset medium \
    -profile:v high -c:a aac -b:a 128k -movflags +faststart
