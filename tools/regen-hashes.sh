#!/usr/bin/env bash
# Rewrites tests/data/frames.hashes, the frame regression test's reference:
# one "S F HASH" line per shown frame of the headless sequence. Run it only
# after a change that is meant to alter frames, and commit the result.
#
#   tools/regen-hashes.sh [BUILD_DIR]     (default: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
if [ ! -f "$build/CMakeCache.txt" ]; then
    if [ "$build" = build/release ]; then
        cmake --preset release >/dev/null
    else
        cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    fi
fi
cmake --build "$build" --target lumova-render >/dev/null

mkdir -p tests/data
tmp=$(mktemp tests/data/.frames.hashes.XXXXXX)
trap 'rm -f "$tmp"' EXIT
"$build/src/lumova-render" --hashes >"$tmp"
lines=$(wc -l <"$tmp")
if [ "$lines" -ne 3340 ]; then
    echo "regen-hashes: expected 3340 shown frames, got $lines; tests/data/frames.hashes left as it was" >&2
    exit 1
fi
mv "$tmp" tests/data/frames.hashes
trap - EXIT
echo "Wrote tests/data/frames.hashes ($lines frames). Commit it with the change that altered them."
