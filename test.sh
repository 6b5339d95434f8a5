#!/usr/bin/env bash
# Builds Lumova twice (release, and with address and undefined-behaviour
# sanitizers) and runs the whole test suite in each. The tests start and stop
# the private X servers they need themselves; no display is required.
# Then proves the frames and the tune exact elsewhere: built with clang++,
# cross-built for arm64 and run under qemu, on this processor with the C
# library's and Lumova's wide vector code switched off, and as WebAssembly
# under node and in the page in Chromium, Firefox and WebKit. Then builds the
# Debian packages in clean chroots and checks them as Debian's CI does. Last,
# makes the release twice in two clones and compares every byte.
#
#   ./test.sh                everything, as CI runs it
#   ./test.sh --quick        the release and sanitizer builds' tests without the
#                            full-length runs (ctest -LE slow), and no further proofs
#   ./test.sh --no-install   (with either) installs nothing, even as root: names
#                            the missing packages and runs with what is there
set -euo pipefail
cd "$(dirname "$0")"

quick=false
for arg in "$@"; do
    case "$arg" in
        --quick) quick=true ;;
        --no-install) export LUMOVA_NO_INSTALL=1 ;;
        -h | --help)
            sed -n '2,15s/^# \{0,1\}//p' "$0"
            exit 0
            ;;
        *)
            echo "test.sh: unknown argument '$arg' (try --quick or --no-install)" >&2
            exit 2
            ;;
    esac
done

. tools/deps.sh
if $quick; then
    lumova_need "${LUMOVA_BUILD_PACKAGES[@]}" "${LUMOVA_X_PACKAGES[@]}" "${LUMOVA_SOUND_PACKAGES[@]}" \
        "${LUMOVA_PACKAGE_PACKAGES[@]}"
else
    lumova_need "${LUMOVA_BUILD_PACKAGES[@]}" "${LUMOVA_X_PACKAGES[@]}" "${LUMOVA_SOUND_PACKAGES[@]}" \
        "${LUMOVA_PACKAGE_PACKAGES[@]}" "${LUMOVA_CLANG_PACKAGES[@]}" "${LUMOVA_ARM64_PACKAGES[@]}" \
        "${LUMOVA_WEB_PACKAGES[@]}" "${LUMOVA_DEBIAN_PACKAGES[@]}" "${LUMOVA_RELEASE_PACKAGES[@]}" \
        "${LUMOVA_RELEASE_TEST_PACKAGES[@]}"
fi

# The suite must not depend on the caller's display.
unset DISPLAY

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
summary=()

# "preset [ctest arguments]": builds with the preset, runs its tests and
# adds its summary line. Every build here takes a compiler warning for an
# error; demo.sh does not ask for that, so a newer compiler's new warning
# stops the tests, not the demo.
build_and_test() {
    local preset=$1
    shift
    local start=$SECONDS rc=0
    echo "=== $preset build ==="
    if ! { cmake --preset "$preset" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null && cmake --build --preset "$preset"; }; then
        summary+=("$preset: the build FAILED")
        status=1
        return
    fi
    echo "=== $preset tests ==="
    ctest --preset "$preset" "$@" 2>&1 | tee "$work/ctest.log" || rc=$?
    [ "$rc" -eq 0 ] || status=1
    local result
    result=$(grep -E '^[0-9]+% tests passed' "$work/ctest.log" | tail -n 1)
    summary+=("$preset: ${result:-ctest ended with status $rc} ($((SECONDS - start)) s with the build)$(failed_names "$work/ctest.log")")
}

# The same from a page check's log: its FAILED lines, cut to 60 characters.
failed_checks() {
    [ "$2" -gt 0 ] || return 0
    printf '; failed: %s' "$(sed -n 's/^FAILED: \(.\{1,60\}\).*/\1/p' "$1" | head -n 3 | paste -sd'|' - | sed 's/|/; /g')"
    [ "$2" -le 3 ] || printf ' and %d more' $(($2 - 3))
}

# "; failed: a, b, c and N more" from ctest's list of failed tests in the
# log, or nothing.
failed_names() {
    local names
    names=$(sed -n '/^The following tests FAILED:/,/^[^[:space:]]/s/^[[:space:]]*[0-9]* - \(.*\) ([A-Za-z ]*)$/\1/p' "$1")
    [ -n "$names" ] || return 0
    local count more
    count=$(printf '%s\n' "$names" | wc -l)
    more=$((count > 3 ? count - 3 : 0))
    printf '; failed: %s' "$(printf '%s\n' "$names" | head -n 3 | paste -sd, - | sed 's/,/, /g')"
    [ "$more" -eq 0 ] || printf ' and %d more' "$more"
}

for preset in release asan; do
    if $quick; then
        echo "(--quick: the full-length runs, the paced demo's and the whole video exports, are left out)"
        build_and_test "$preset" -LE slow
    else
        echo "(this build's tests include the full-length run of the demo: about 3 minutes)"
        build_and_test "$preset"
    fi
done

if ! $quick; then
    hashes=tests/data/frames.hashes
    render=build/release/src/lumova-render
    # "what file reference": one summary line, exact or not.
    same() {
        if cmp -s "$2" "$3"; then
            summary+=("$1: exact")
        else
            summary+=("$1: DIFFERS from $3")
            status=1
        fi
    }

    # The full-length whole-program runs are the release build's.
    build_and_test clang -LE slow

    echo "=== arm64 build ==="
    start=$SECONDS
    if cmake --preset arm64 -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null && cmake --build --preset arm64; then
        echo "=== arm64 proof ==="
        arm64() {
            QEMU_LD_PREFIX=/usr/aarch64-linux-gnu LD_LIBRARY_PATH=/usr/lib/aarch64-linux-gnu \
                qemu-aarch64 build/arm64/src/lumova-render "$@"
        }
        arm64 --hashes >"$work/arm64.hashes" || status=1
        same "arm64 frames" "$work/arm64.hashes" "$hashes"
        arm64 --wav "$work/arm64.wav" --bars 16 >/dev/null || status=1
        "$render" --wav "$work/x86-64.wav" --bars 16 >/dev/null || status=1
        same "arm64 tune, 16 bars" "$work/arm64.wav" "$work/x86-64.wav"
        summary+=("arm64: $((SECONDS - start)) s with the build")
    else
        summary+=("arm64: the build FAILED")
        status=1
    fi

    echo "=== baseline vector code ==="
    start=$SECONDS
    # glibc's hardware tunable takes its own AVX-512, AVX2 and FMA code out
    # of sin and cos, and Lumova's lanes down to their baseline width with it.
    GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F,-AVX2,-FMA "$render" --hashes >"$work/baseline.hashes" || status=1
    same "baseline frames" "$work/baseline.hashes" "$hashes"
    summary+=("baseline: $((SECONDS - start)) s")

    echo "=== web build ==="
    start=$SECONDS
    if cmake --preset web -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null && cmake --build --preset web; then
        echo "=== web proof ==="
        # The bytes after the WAV file's 44-byte header.
        "$render" --wav "$work/native.wav" --bars 200 >/dev/null || status=1
        tail -c +45 "$work/native.wav" >"$work/native.tune"
        head -c $((16 * 88192)) "$work/native.tune" >"$work/native16.tune"
        # The page in three engines side by side, each with its own log and
        # status. Mostly they wait on the demo's own clock: the three keep
        # two cores two-thirds busy, so one core takes them one at a time.
        engines=(chromium firefox webkit)
        if [ "$(nproc)" -ge 2 ]; then
            echo "(the page in Chromium, as a phone too, Firefox and WebKit side by side, every frame and the tune read back: about 3 minutes)"
        else
            echo "(the page in Chromium, as a phone too, Firefox and WebKit one after another on one core, every frame and the tune read back: about 3 minutes each)"
        fi
        for engine in "${engines[@]}"; do
            { rc=0; /usr/bin/python3 tests/web/page_check.py "$engine" build/web/lumova.html "$hashes" \
                "$work/native.tune" >"$work/page-$engine.log" 2>&1 || rc=$?; echo "$rc" >"$work/page-$engine.rc"; } &
            [ "$(nproc)" -ge 2 ] || wait "$!"
        done
        node=(/usr/bin/node --no-experimental-fetch)
        "${node[@]}" build/web/lumova-sequence.js --hashes >"$work/web.hashes" || status=1
        same "wasm frames under node" "$work/web.hashes" "$hashes"
        "${node[@]}" build/web/lumova-sequence.js --tune 16 "$work/web.tune" || status=1
        same "wasm tune under node, 16 bars" "$work/web.tune" "$work/native16.tune"
        # One summary line per engine: its version and its checks.
        wait
        for i in "${!engines[@]}"; do
            rc=$(cat "$work/page-${engines[$i]}.rc")
            log=$work/page-${engines[$i]}.log
            cat "$log"
            held=$(grep -c '^ok:' "$log" || true)
            failed=$(grep -c '^FAILED:' "$log" || true)
            browser=$(grep -m 1 -E '^(Chromium|Firefox|WebKit) [0-9]' "$log" || echo "${engines[$i]}")
            if [ "$rc" -eq 0 ]; then
                summary+=("page in $browser: all $held checks hold")
            else
                summary+=("page in $browser: $failed of $((held + failed)) checks FAILED$(failed_checks "$log" "$failed")")
                status=1
            fi
        done
        summary+=("web: $((SECONDS - start)) s with the build ($(stat -c %s build/web/lumova.html) bytes of page)")
    else
        summary+=("web: the build FAILED")
        status=1
    fi
fi

# The Debian packages as Debian's CI checks them: sbuild in a clean chroot
# (amd64 with the quick suite, arm64 cross), lintian, blhc,
# hardening-check, autopkgtest and piuparts (tests/debian). Debian's
# archive must answer, as for the install step; without it this fails.
if ! $quick; then
    echo "=== Debian packages ==="
    start=$SECONDS
    if tests/debian/test_debian.sh . build/debian-check 2>&1 | tee "$work/debian.log"; then
        summary+=("debian: $(tail -n 1 "$work/debian.log") ($((SECONDS - start)) s in all)")
    else
        summary+=("debian: FAILED ($(grep -m 1 '^FAIL' "$work/debian.log" || echo "see above"))$(failed_names "$work/debian.log")")
        status=1
    fi
fi

# The release, tools/release.sh twice at once in clones of the last commit
# at two paths, with other umasks, time zones, locales and clocks, compared
# byte for byte; then its versions, owners, lintian's verdict and the arm64
# demo under qemu. Everything is built afresh in the clones.
if ! $quick; then
    echo "=== release, twice ==="
    start=$SECONDS
    if tests/release/test_release.sh . 2>&1 | tee "$work/release.log"; then
        summary+=("release: $(tail -n 1 "$work/release.log") ($((SECONDS - start)) s with the checks)")
    else
        summary+=("release: FAILED$(failed_names "$work/release.log")")
        status=1
    fi
    [ -z "$(git status --porcelain --untracked-files=no)" ] ||
        summary+=("release: made from the last commit, without the uncommitted changes")
fi

echo "=== summary ==="
printf '%s\n' "${summary[@]}"
exit $status
