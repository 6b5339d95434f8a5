#!/usr/bin/env bash
# ./demo.sh --web: builds the page, build/web/lumova.html (one file, nothing
# beside it), and opens it in the desktop's browser; without a desktop it
# says where the file is.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
lumova_need "${LUMOVA_WEB_BUILD_PACKAGES[@]}"

mkdir -p build
log=build/web-build.log
echo "Building the page… (the build's output goes to $log)"
if ! { cmake --preset web && cmake --build --preset web; } >"$log" 2>&1; then
    echo "The build failed; its last lines:" >&2
    tail -n 30 "$log" >&2
    echo "The whole output is in $(pwd)/$log" >&2
    exit 1
fi
page=$(pwd)/build/web/lumova.html
echo "The page: $page ($(($(stat -c %s "$page") / 1024)) KB, works opened from disk or from any static web host)."
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && command -v xdg-open >/dev/null; then
    echo "Opening it in the browser; a key, click or tap there starts the demo with its sound."
    exec xdg-open "$page"
fi
echo "No desktop here: open that file in a browser (file://$page)."
