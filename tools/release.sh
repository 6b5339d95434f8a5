#!/usr/bin/env bash
# Writes dist/ from the last commit: the Debian source package, the demo's
# and the tool's packages for amd64 and arm64 as sbuild builds them in
# clean chroots (tools/debian-build.sh), their .buildinfo, the page with
# its app manifest and service worker, and SHA256SUMS over them. Two runs
# on the same commit write the same bytes, wherever the checkout is,
# whoever runs it and whenever: debhelper and dpkg-source give the
# packages the changelog's time, fixed owners, modes and order, and the
# build paths are mapped out of what is compiled.
#
#   tools/release.sh    refuses uncommitted changes to tracked files
#
# Builds from scratch in build/dist/ (tools/debian-build.sh into
# build/dist/debian, the preset dist-web); as root it installs what it
# needs, as others it says what. It needs Debian's archive on the network.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
    "") ;;
    -h | --help)
        sed -n '2,14s/^# \{0,1\}//p' "$0"
        exit 0
        ;;
    *)
        echo "release.sh: no arguments (try --help)" >&2
        exit 2
        ;;
esac

git rev-parse --verify -q HEAD >/dev/null ||
    { echo "release.sh: $PWD is no git checkout with a commit; a release is made from one" >&2; exit 1; }
changes=$(git status --porcelain --untracked-files=no)
if [ -n "$changes" ]; then
    echo "release.sh: tracked files have uncommitted changes, and a release is made from the commit alone;" >&2
    echo "commit or stash them first:" >&2
    printf '%s\n' "$changes" >&2
    exit 1
fi

. tools/deps.sh
lumova_need "${LUMOVA_RELEASE_PACKAGES[@]}"

start=$SECONDS
# What differs between machines and people stays out: the clock (the
# page's build reads the commit's time; the packages take the changelog's,
# tools/debian-build.sh), the caller's compilers and flags, and the umask,
# which reaches the source package's members (dpkg-buildpackage sets its
# own). Time zone and locale are left as they are: nothing here depends on
# them.
commit_time=$(git log -1 --format=%ct)
umask 022
unset CC CXX CFLAGS CXXFLAGS CPPFLAGS LDFLAGS DEB_BUILD_OPTIONS DEB_BUILD_PROFILES SOURCE_DATE_EPOCH
rm -rf dist build/dist
mkdir -p build/dist/tmp build/dist/out
# The compilers' scratch files stay in the build.
export TMPDIR=$PWD/build/dist/tmp

# "step log command...": runs in the background, its output in the log.
pids=()
logs=()
step() {
    local log=build/dist/$1.log
    shift
    "$@" >"$log" 2>&1 &
    pids+=($!)
    logs+=("$log")
}
# Waits for every step; one that failed shows the end of its log.
steps_done() {
    local i failed=0
    for i in "${!pids[@]}"; do
        if ! wait "${pids[$i]}"; then
            echo "release.sh: failed, the end of ${logs[$i]}:" >&2
            tail -n 30 "${logs[$i]}" >&2
            failed=1
        fi
    done
    pids=()
    logs=()
    [ "$failed" -eq 0 ] || exit 1
}
build() { SOURCE_DATE_EPOCH=$commit_time cmake --preset "$1" && SOURCE_DATE_EPOCH=$commit_time cmake --build --preset "$1"; }

version=$(dpkg-parsechangelog -S Version)
echo "Building Lumova $version: the Debian packages in clean chroots and the page, in build/dist/ ..."
step debian tools/debian-build.sh build/dist/debian
step web build dist-web
steps_done

out=build/dist/out
deb=build/dist/debian
# The source package as the amd64 build's .changes names it.
cp "$deb/amd64/lumova_$version.dsc" "$deb/amd64/lumova_$version.tar.xz" "$out/"
for arch in amd64 arm64; do
    for package in lumova lumova-render; do
        f=$deb/$arch/${package}_${version}_$arch.deb
        [ -f "$f" ] || { echo "release.sh: the $arch build made no $(basename "$f")" >&2; exit 1; }
        cp "$f" "$out/"
    done
    # A .buildinfo records the build's environment, and its Build-Date the
    # clock; the release's carries the time the packages' files carry (the
    # changelog's) in its place, so that it is the same from any run. The
    # build log keeps the real one.
    when=$(LC_ALL=C date -u -d "@$(dpkg-parsechangelog -S Timestamp)" '+%a, %d %b %Y %T %z')
    sed "s/^Build-Date: .*/Build-Date: $when/" "$deb/$arch/lumova_${version}_$arch.buildinfo" \
        >"$out/lumova_${version}_$arch.buildinfo"
done

# The page; served, it is an app with these two beside it, and the
# manifest names it.
cp build/dist/web/lumova.html "$out/lumova-$version.html"
sed 's/"start_url": "lumova.html"/"start_url": "lumova-'"$version"'.html"/' build/dist/web/lumova.webmanifest \
    >"$out/lumova.webmanifest"
cp build/dist/web/lumova-sw.js "$out/"

(cd "$out" && LC_ALL=C ls | grep -vx SHA256SUMS | LC_ALL=C sort | xargs sha256sum -- >SHA256SUMS)

mv "$out" dist
rm -rf build/dist/tmp
echo "dist/, Lumova $version of commit $(git rev-parse --short HEAD), in $((SECONDS - start)) s:"
(cd dist && LC_ALL=C ls -l --time-style=+ | awk 'NR > 1 {printf "  %-34s %9d bytes\n", $NF, $5}')
