#!/usr/bin/env bash
# Builds Lumova twice (release, and with address and undefined-behaviour
# sanitizers) and runs the whole test suite in each. The tests start and stop
# the private X servers they need themselves; no display is required.
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
lumova_need "${LUMOVA_BUILD_PACKAGES[@]}" "${LUMOVA_X_PACKAGES[@]}" "${LUMOVA_SOUND_PACKAGES[@]}"

# The suite must not depend on the caller's display.
unset DISPLAY

status=0
for preset in release asan; do
    echo "=== $preset build ==="
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    echo "=== $preset tests ==="
    ctest --preset "$preset" || status=1
done
exit $status
