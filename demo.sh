#!/usr/bin/env bash
# Builds Lumova and plays it. On a desktop it opens the window on $DISPLAY;
# without a display it plays in a private X server and saves what the window
# shows into out/ every two seconds, and writes the whole demo with its tune
# as out/lumova.mp4. ./demo.sh --web builds the page and opens it instead.
# With --no-install (before --web, or alone) it installs nothing, even as
# root: it names the missing packages and goes on with what is there.
set -euo pipefail
cd "$(dirname "$0")"
if [ "${1:-}" = --no-install ]; then
    export LUMOVA_NO_INSTALL=1
    shift
fi
[ "${1:-}" != --web ] || exec tools/web-demo.sh
if [ $# -gt 0 ]; then
    echo "demo.sh: unknown argument '$1' (try --web or --no-install)" >&2
    exit 2
fi
. tools/deps.sh
. tools/build-quietly.sh
if [ -n "${DISPLAY:-}" ]; then
    lumova_need "${LUMOVA_BUILD_PACKAGES[@]}" "${LUMOVA_DEMO_SOUND_PACKAGES[@]}"
else
    lumova_need "${LUMOVA_BUILD_PACKAGES[@]}" "${LUMOVA_DEMO_SOUND_PACKAGES[@]}" "${LUMOVA_DEMO_X_PACKAGES[@]}"
fi

mkdir -p build
# Whatever way the script ends, what it started ends with it: the encoder
# first (a signal makes it remove its unfinished file), then the demo, which
# ends in order, then its X server.
tmp='' video='' demo='' xvfb=''
finish() {
    for pid in $video $demo $xvfb; do
        if kill "$pid" 2>/dev/null; then wait "$pid" 2>/dev/null || true; fi
    done
    [ -z "$tmp" ] || rm -rf "$tmp"
}
trap finish EXIT
trap 'exit 129' HUP
trap 'exit 143' TERM

# Two runs in one checkout: without a display they would share out/, so the
# second ends; either way one builds at a time.
if [ -z "${DISPLAY:-}" ]; then
    exec 8>build/demo-play.lock
    if ! flock -n 8; then
        echo "Another ./demo.sh of this checkout is playing into out/ now, so this one ends." >&2
        exit 1
    fi
fi
exec 9>build/demo-build.lock
if ! flock -n 9; then
    echo "Another ./demo.sh of this checkout is building Lumova; waiting for it…"
    flock 9
fi

lumova_build release build/demo-build.log Lumova
exec 9>&-
bin=build/release/src/lumova
render=build/release/src/lumova-render

echo "The demo plays nine scenes in about 2 min 48 s; the last one, the cube, alone takes about 2 min."
# tools/sound-route.sh finds the way to the speakers, says which, and runs the demo.
if [ -n "${DISPLAY:-}" ]; then
    echo "A key press in its window skips a scene (in the last one it ends the demo); Ctrl-C here quits."
    exec tools/sound-route.sh "$bin"
fi

# Started so that each ends when this script does, even by SIGKILL.
tied() { exec setpriv --pdeathsig TERM "$@"; }

mkdir -p out
rm -f out/lumova-window-*.png
tmp=$(mktemp -d build/demo-run.XXXXXX)
# There before the server's redirection makes it, so that the first read
# finds it empty rather than missing.
: >"$tmp/display"
tied Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xvfb=$!
# The display number comes as a whole line, unless the server ends first.
display=
for _ in $(seq 100); do
    read -r display <"$tmp/display" && break
    kill -0 $xvfb 2>/dev/null || break
    sleep 0.1
done
if ! [[ $display =~ ^[0-9]+$ ]]; then
    echo "The private X server (Xvfb) did not start; it said:" >&2
    cat "$tmp/xvfb.log" >&2
    exit 1
fi
export DISPLAY=:$display
echo "No display: playing in a private X server ($DISPLAY); a snapshot of the window goes into"
echo "out/ every 2 seconds, and the whole demo with its tune into out/lumova.mp4. Ctrl-C quits"
echo "early; what was saved is kept."

# The video is made while the demo plays, so the wait stays the demo's.
tied nice -n 10 "$render" --video out/lumova.mp4 --scale 2 2>"$tmp/video.log" &
video=$!

tied tools/sound-route.sh "$bin" &
demo=$!
# Ctrl-C reaches the demo as well, which ends in order, but not the encoder:
# a background job starts deaf to it. This script goes on to say what it
# saved.
interrupted=false
trap 'interrupted=true; kill $video 2>/dev/null || true' INT
n=0
# A Ctrl-C may cut any command of the loop short; none of that is an error.
set +e
while kill -0 $demo 2>/dev/null; do
    sleep 2
    win=$(xwininfo -root -tree 2>/dev/null | awk '/"Mirks Effekte Sammlung"/ {print $1; exit}')
    [ -n "$win" ] || continue
    xwd -silent -id "$win" 2>/dev/null |
        convert xwd:- "out/lumova-window-$(printf %03d $((n + 1))).png" 2>/dev/null && n=$((n + 1))
done
wait $demo
rc=$?
demo=
set -e
trap 'exit 130' INT
echo "Saved $n window snapshots: $(pwd)/out/lumova-window-*.png"
"$render" --sheet out/lumova-scenes.png && echo "Contact sheet of the nine scenes: $(pwd)/out/lumova-scenes.png"
"$render" --wav out/lumova-tune.wav &&
    echo "The tune, 16 bars (near full scale: turn the volume down first): $(pwd)/out/lumova-tune.wav"
$interrupted || echo "Finishing the video…"
if wait $video; then
    echo "The whole demo with its tune, 1024x512 H.264 and AAC: $(pwd)/out/lumova.mp4"
elif $interrupted; then
    echo "Ctrl-C stopped the video before its end: out/lumova.mp4 was not written."
else
    cat "$tmp/video.log" >&2
fi
video=
exit $rc
