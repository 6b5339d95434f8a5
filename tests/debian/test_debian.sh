#!/usr/bin/env bash
# test_debian.sh SOURCE_DIR WORK_DIR
# The Debian packages of SOURCE_DIR's last commit checked as Debian's CI
# checks a package: built by tools/debian-build.sh into WORK_DIR (sbuild in
# a clean chroot for amd64 with the quick suite, and cross for arm64),
# then wrap-and-sort leaves debian/ as it is, lintian --pedantic on both
# .changes has neither error nor warning, blhc finds every hardening flag
# in both build logs, hardening-check says yes for the three programs, the
# installed packages pass their autopkgtests in a clean chroot, and
# piuparts installs and purges each, leaving nothing. Needs Debian's
# archive on the network, as the build does: without it, it fails.
set -euo pipefail
src=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
version=$(cd "$src" && dpkg-parsechangelog -S Version)

start=$SECONDS
"$src/tools/debian-build.sh" "$work" || fail "the packages did not build (why is above; without Debian's archive on the network they cannot)"
built=$((SECONDS - start))
export HOME=$work/home TMPDIR=$work/tmp
checks=$work/checks
mkdir -p "$checks"

# debian/ as wrap-and-sort -ast leaves it, in a copy of the commit's.
mkdir -p "$checks/wrap/as-committed" "$checks/wrap/sorted"
git -C "$src" archive HEAD debian | tar -x -C "$checks/wrap/as-committed"
git -C "$src" archive HEAD debian | tar -x -C "$checks/wrap/sorted"
(cd "$checks/wrap/sorted" && wrap-and-sort -ast && diff -ru ../as-committed .) >"$checks/wrap.log" 2>&1 ||
    { cat "$checks/wrap.log" >&2; fail "wrap-and-sort -ast changes debian/"; }

# The chroot the installed packages are tested in: the smallest Debian 12.
mirror=http://deb.debian.org
base=$work/chroot/bookworm-minbase.tar.gz
mmdebstrap --mode=unshare --variant=minbase bookworm "$base" \
    "deb $mirror/debian bookworm main" "deb $mirror/debian bookworm-updates main" \
    "deb $mirror/debian-security bookworm-security main" >"$checks/minbase.log" 2>&1 ||
    { tail -n 5 "$checks/minbase.log" >&2; fail "could not make the test chroot from Debian's archive at $mirror"; }

# The slow ones in the background, each with its own log.
pids=() names=()
bg() {
    local name=$1
    shift
    "$@" >"$checks/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
}
bg autopkgtest autopkgtest -U --output-dir "$checks/autopkgtest" \
    "$work/amd64/lumova_${version}_amd64.changes" -- unshare --release bookworm --tarball "$base"
for package in lumova lumova-render; do
    bg "piuparts-$package" piuparts -b "$base" -d bookworm --mirror "$mirror/debian main" \
        --extra-repo "deb $mirror/debian bookworm-updates main" \
        --extra-repo "deb $mirror/debian-security bookworm-security main" \
        "$work/amd64/${package}_${version}_amd64.deb"
done

failed=
for arch in amd64 arm64; do
    lintian --pedantic -I -E --show-overrides "$work/$arch/lumova_${version}_$arch.changes" \
        >"$checks/lintian-$arch.log" 2>&1 || true
    if grep -E '^(E|W):' "$checks/lintian-$arch.log" >&2; then failed="$failed lintian-$arch"; fi
    blhc --all --debian --arch="$arch" "$work/$arch/lumova_${version}_$arch.build" >"$checks/blhc-$arch.log" 2>&1 ||
        { cat "$checks/blhc-$arch.log" >&2; failed="$failed blhc-$arch"; }
done
infos=$(cat "$checks"/lintian-*.log | grep -c '^[IPX]:' || true)
overridden=$(cat "$checks"/lintian-*.log | grep -c '^O:' || true)

# Every line yes, but where the file has nothing of that kind to protect
# ("unknown"), or where Debian 12's C library start files lack the
# control-flow note (the flag is there, the line can only say no).
root=$checks/root
for deb in "$work"/amd64/*.deb; do dpkg-deb -x "$deb" "$root"; done
hardening-check "$root/usr/lib/games/lumova/lumova" "$root/usr/bin/lumova-render" \
    "$root/usr/lib/x86_64-linux-gnu/lumova-render/lumova-video.so" >"$checks/hardening-check.log" 2>&1 || true
bad=$(grep -E '^ [A-Z].*: ' "$checks/hardening-check.log" | grep -v ': yes' | grep -v ': unknown, ' |
    grep -v '^ Control flow integrity: no, not found!' | grep -v 'regular shared library (ignored)' |
    grep -v '^ Fortify Source functions: no, only unprotected functions found!' || true)
# The video module's only fortifiable calls are of sizes known at run time
# alone (debian/lumova-render.lintian-overrides): its fortify line may say
# no, the programs' may not.
programs=$(sed -n '/lumova-video.so:$/q;p' "$checks/hardening-check.log" | grep 'Fortify Source functions: no' || true)
[ -z "$bad$programs" ] || { cat "$checks/hardening-check.log" >&2; failed="$failed hardening-check"; }
[ "$(objdump -d "$root/usr/lib/games/lumova/lumova" | grep -c endbr64)" -gt 0 ] ||
    { echo "the demo has no endbr64: -fcf-protection did not reach it" >&2; failed="$failed cf-protection"; }

for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
        tail -n 30 "$checks/${names[$i]}.log" >&2
        failed="$failed ${names[$i]}"
    fi
done
tests=$(grep -cE '^[a-z]+ +PASS$' "$checks/autopkgtest/summary" 2>/dev/null || echo 0)
[ -z "$failed" ] || fail "these checks failed:$failed (logs in $checks)"
echo "Debian packages of $version built by sbuild in ${built} s (amd64 with the quick suite, arm64 cross);" \
    "wrap-and-sort, lintian (${infos} notes, ${overridden} overridden), blhc, hardening-check clean;" \
    "autopkgtest $tests of $tests PASS; piuparts both PASS"
