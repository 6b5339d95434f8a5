#!/usr/bin/env bash
# Builds Lumova and plays it. On a desktop it opens the window on $DISPLAY;
# without a display it plays in a private X server and saves what the window
# shows into out/ every two seconds, and writes the whole demo with its tune
# as out/lumova.mp4.
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
if [ -n "${DISPLAY:-}" ]; then
    lumova_need "${LUMOVA_BUILD_PACKAGES[@]}"
else
    lumova_need "${LUMOVA_BUILD_PACKAGES[@]}" "${LUMOVA_X_PACKAGES[@]}" imagemagick
fi

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
bin=build/release/src/lumova

if [ -n "${DISPLAY:-}" ]; then
    exec "$bin"
fi

mkdir -p out
rm -f out/lumova-window-*.png
dispfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dispfile" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -f "$dispfile"' EXIT
for _ in $(seq 100); do [ -s "$dispfile" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n 1 "$dispfile")"
echo "No display: playing in a private X server ($DISPLAY); window snapshots go to out/."

# The video is made while the demo plays, so the wait stays the demo's.
render=build/release/src/lumova-render
videolog=$(mktemp)
trap 'kill $xvfb 2>/dev/null; rm -f "$dispfile" "$videolog"' EXIT
nice -n 10 "$render" --video out/lumova.mp4 --scale 2 2>"$videolog" &
video=$!

"$bin" &
demo=$!
n=0
while kill -0 $demo 2>/dev/null; do
    sleep 2
    win=$(xwininfo -root -tree 2>/dev/null | awk '/"Mirks Effekte Sammlung"/ {print $1; exit}')
    [ -n "$win" ] || continue
    n=$((n + 1))
    xwd -silent -id "$win" 2>/dev/null | convert xwd:- "out/lumova-window-$(printf %03d $n).png" 2>/dev/null || true
done
wait $demo && rc=0 || rc=$?
echo "Saved $n window snapshots: $(pwd)/out/lumova-window-*.png"
if [ -x build/release/src/lumova-render ] && build/release/src/lumova-render --help >/dev/null 2>&1; then
    build/release/src/lumova-render --sheet out/lumova-scenes.png && echo "Contact sheet of the nine scenes: $(pwd)/out/lumova-scenes.png"
    build/release/src/lumova-render --wav out/lumova-tune.wav --bars 16 && echo "The tune, 16 bars: $(pwd)/out/lumova-tune.wav"
fi
if wait $video; then
    echo "The whole demo with its tune, 1024x512 H.264 and AAC: $(pwd)/out/lumova.mp4"
else
    cat "$videolog" >&2
fi
exit $rc
