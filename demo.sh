#!/usr/bin/env bash
# Builds Lumova and plays it. On a desktop it opens the window on $DISPLAY;
# without a display it plays in a private X server and saves what the window
# shows into out/ every two seconds, and writes the whole demo with its tune
# as out/lumova.mp4. ./demo.sh --web builds the page and opens it instead.
set -euo pipefail
cd "$(dirname "$0")"
[ "${1:-}" != --web ] || exec tools/web-demo.sh
. tools/deps.sh
if [ -n "${DISPLAY:-}" ]; then
    lumova_need "${LUMOVA_BUILD_PACKAGES[@]}" "${LUMOVA_DEMO_SOUND_PACKAGES[@]}"
else
    lumova_need "${LUMOVA_BUILD_PACKAGES[@]}" "${LUMOVA_DEMO_SOUND_PACKAGES[@]}" "${LUMOVA_X_PACKAGES[@]}" imagemagick
fi

mkdir -p build
log=build/demo-build.log
echo "Building Lumova… (the build's output goes to $log)"
if ! { cmake --preset release && cmake --build --preset release; } >"$log" 2>&1; then
    echo "The build failed; its last lines:" >&2
    tail -n 30 "$log" >&2
    echo "The whole output is in $(pwd)/$log" >&2
    exit 1
fi
bin=build/release/src/lumova
render=build/release/src/lumova-render

echo "The demo plays nine scenes in about 2 min 48 s; the last one, the cube, alone takes about 2 min."
# tools/sound-route.sh finds the way to the speakers, says which, and runs the demo.
if [ -n "${DISPLAY:-}" ]; then
    echo "A key press in its window skips a scene (in the last one it ends the demo); Ctrl-C here quits."
    exec tools/sound-route.sh "$bin"
fi

mkdir -p out
rm -f out/lumova-window-*.png
dispfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dispfile" >/dev/null 2>&1 &
xvfb=$!
# Ctrl-C reaches the X server too, so it may be gone already: not an error.
trap 'kill $xvfb 2>/dev/null || true; rm -f "$dispfile"' EXIT
for _ in $(seq 100); do [ -s "$dispfile" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n 1 "$dispfile")"
echo "No display: playing in a private X server ($DISPLAY); a snapshot of the window goes into"
echo "out/ every 2 seconds, and the whole demo with its tune into out/lumova.mp4. Ctrl-C quits"
echo "early; what was saved is kept."

# The video is made while the demo plays, so the wait stays the demo's.
videolog=$(mktemp)
trap 'kill $xvfb 2>/dev/null || true; rm -f "$dispfile" "$videolog"' EXIT
nice -n 10 "$render" --video out/lumova.mp4 --scale 2 2>"$videolog" &
video=$!

tools/sound-route.sh "$bin" &
demo=$!
# Ctrl-C reaches the demo as well, which ends in order; this script goes on
# to say what it saved.
trap : INT
n=0
# A Ctrl-C may cut any command of the loop short; none of that is an error.
set +e
while kill -0 $demo 2>/dev/null; do
    sleep 2
    win=$(xwininfo -root -tree 2>/dev/null | awk '/"Mirks Effekte Sammlung"/ {print $1; exit}')
    [ -n "$win" ] || continue
    n=$((n + 1))
    xwd -silent -id "$win" 2>/dev/null | convert xwd:- "out/lumova-window-$(printf %03d $n).png" 2>/dev/null
done
wait $demo
rc=$?
set -e
trap - INT
echo "Saved $n window snapshots: $(pwd)/out/lumova-window-*.png"
"$render" --sheet out/lumova-scenes.png && echo "Contact sheet of the nine scenes: $(pwd)/out/lumova-scenes.png"
"$render" --wav out/lumova-tune.wav &&
    echo "The tune, 16 bars (near full scale: turn the volume down first): $(pwd)/out/lumova-tune.wav"
echo "Finishing the video…"
if wait $video; then
    echo "The whole demo with its tune, 1024x512 H.264 and AAC: $(pwd)/out/lumova.mp4"
else
    cat "$videolog" >&2
fi
exit $rc
