#!/usr/bin/env bash
# Usage: tools/make-icons.sh [RENDERER [DIR]]
# Makes the desktop icons, lumova-N.png at each size the package ships,
# from a frame of the demo with lumova-render (default: the release
# build's) into DIR (default: desktop/icons). Commit what it writes.
set -euo pipefail
here=$(dirname "$0")
render=${1:-$here/../build/release/src/lumova-render}
dir=${2:-$here/../desktop/icons}
# Scene 9, frame 50: the whole cube with three faces turned to the viewer;
# the square from column 78 has it in the middle.
for n in 48 64 128 256; do
    "$render" --frame 9:50 --icon "$n:78" --out "$dir"
    mv -f "$dir/lumova-9-0050.png" "$dir/lumova-$n.png"
done
