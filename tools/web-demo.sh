#!/usr/bin/env bash
# ./demo.sh --web: builds the page, build/web/lumova.html (one file; the two
# beside it only make it an app when served), and opens it in the desktop's
# browser; without a desktop it says where the file is.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
. tools/build-quietly.sh
lumova_need "${LUMOVA_WEB_BUILD_PACKAGES[@]}"

lumova_build web build/web-build.log "the page"
page=$(pwd)/build/web/lumova.html
echo "The page: $page ($(($(stat -c %s "$page") / 1024)) KB, works opened from disk or from any static web host)."
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && command -v xdg-open >/dev/null; then
    echo "Opening it in the browser; a key, click or tap there starts the demo with its sound."
    exec xdg-open "$page"
fi
echo "No desktop here: open that file in a browser (file://$page)."
