#!/usr/bin/env bash
# Builds Lumova twice (release, and with address and undefined-behaviour
# sanitizers) and runs the whole test suite in each. The tests start and stop
# the private X servers they need themselves; no display is required.
# Then proves the frames and the tune exact elsewhere: built with clang++,
# cross-built for arm64 and run under qemu, and on this processor with the
# C library's and Lumova's wide vector code switched off.
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
lumova_need "${LUMOVA_BUILD_PACKAGES[@]}" "${LUMOVA_X_PACKAGES[@]}" "${LUMOVA_SOUND_PACKAGES[@]}" \
    "${LUMOVA_CLANG_PACKAGES[@]}" "${LUMOVA_ARM64_PACKAGES[@]}"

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

proofs=$(mktemp -d)
trap 'rm -rf "$proofs"' EXIT
hashes=tests/data/frames.hashes
render=build/release/src/lumova-render
# "what" passes when file equals the reference.
same() {
    if cmp -s "$2" "$3"; then
        echo "$1: exact"
    else
        echo "$1: DIFFERS from $3" >&2
        status=1
    fi
}

echo "=== clang build ==="
SECONDS=0
cmake --preset clang >/dev/null
cmake --build --preset clang
echo "=== clang tests ==="
# The full-length whole-program runs are the release build's.
ctest --preset clang -LE slow || status=1
echo "clang stage: ${SECONDS}s"

echo "=== arm64 build ==="
SECONDS=0
cmake --preset arm64 >/dev/null
cmake --build --preset arm64
echo "=== arm64 proof ==="
arm64() {
    QEMU_LD_PREFIX=/usr/aarch64-linux-gnu LD_LIBRARY_PATH=/usr/lib/aarch64-linux-gnu \
        qemu-aarch64 build/arm64/src/lumova-render "$@"
}
arm64 --hashes >"$proofs/arm64.hashes" || status=1
same "arm64 frames" "$proofs/arm64.hashes" "$hashes"
arm64 --wav "$proofs/arm64.wav" --bars 16 >/dev/null || status=1
"$render" --wav "$proofs/x86-64.wav" --bars 16 >/dev/null || status=1
same "arm64 tune, 16 bars" "$proofs/arm64.wav" "$proofs/x86-64.wav"
echo "arm64 stage: ${SECONDS}s"

echo "=== baseline vector code ==="
SECONDS=0
# glibc's hardware tunable takes its own AVX2 and FMA code out of sin and
# cos, and Lumova's lanes down to their baseline width with it.
GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA "$render" --hashes >"$proofs/baseline.hashes" || status=1
same "baseline frames" "$proofs/baseline.hashes" "$hashes"
echo "baseline stage: ${SECONDS}s"

exit $status
