#!/usr/bin/env bash
# Writes dist/ from the last commit: the source, the demo's and the tool's
# Debian packages for amd64 and arm64, the page with its app manifest and
# service worker, and SHA256SUMS over them.
# Two runs on the same commit write the same bytes, wherever the checkout
# is, whoever runs it and whenever: time is the commit's, paths are mapped
# out of what is compiled, archives have fixed owners, modes and order.
#
#   tools/release.sh    refuses uncommitted changes to tracked files
#
# Builds from scratch in build/dist/ (presets dist-amd64, dist-arm64,
# dist-web); as root it installs what it needs, as others it says what.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
    "") ;;
    -h | --help)
        sed -n '2,12s/^# \{0,1\}//p' "$0"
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
# What differs between machines and people stays out: the clock (CMake,
# CPack and the compilers read the commit's time from here), the caller's
# compilers and flags, and the umask, which reaches the packages' directory
# and member modes (dpkg-buildpackage sets the same). Time zone and locale
# are left as they are: nothing here depends on them.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
umask 022
unset CC CXX CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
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
build() { cmake --preset "$1" && cmake --build --preset "$1"; }
pack() { cpack -G DEB --config "build/dist/$1/CPackConfig.cmake" -B "build/dist/$1-deb"; }

echo "Building amd64, arm64 and the page in build/dist/ ..."
for target in amd64 arm64 web; do
    step "$target" build "dist-$target"
done
steps_done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/dist/amd64/CMakeCache.txt)
[ -n "$version" ] || { echo "release.sh: no project version in build/dist/amd64" >&2; exit 1; }

echo "Packaging Lumova $version ..."
for target in amd64 arm64; do
    step "$target-deb" pack "$target"
done
out=build/dist/out
# What git archive holds, whatever the caller's settings for line ends and
# modes; gzip without the name and time.
git -c core.autocrlf=false -c core.eol=lf -c tar.umask=0022 \
    archive --format=tar --prefix="lumova-$version/" HEAD | gzip -9n >"$out/lumova-$version.tar.gz"
cp build/dist/web/lumova.html "$out/lumova-$version.html"
# Served, the page is an app with these two beside it; the manifest names it.
sed 's/"start_url": "lumova.html"/"start_url": "lumova-'"$version"'.html"/' build/dist/web/lumova.webmanifest \
    >"$out/lumova.webmanifest"
cp build/dist/web/lumova-sw.js "$out/"
steps_done
for target in amd64 arm64; do
    for package in lumova lumova-render; do
        deb=build/dist/$target-deb/${package}_${version}_$target.deb
        [ -f "$deb" ] || { echo "release.sh: CPack made no $deb" >&2; exit 1; }
        cp "$deb" "$out/"
    done
done
(cd "$out" && LC_ALL=C ls | grep -vx SHA256SUMS | LC_ALL=C sort | xargs sha256sum -- >SHA256SUMS)

mv "$out" dist
rm -rf build/dist/tmp
echo "dist/, Lumova $version of commit $(git rev-parse --short HEAD), in $((SECONDS - start)) s:"
(cd dist && LC_ALL=C ls -l --time-style=+ | awk 'NR > 1 {printf "  %-34s %9d bytes\n", $NF, $5}')
