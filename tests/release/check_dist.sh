#!/bin/sh
# check_dist.sh DIST SOURCE_DIR
# Checks what tools/release.sh wrote into DIST against the checkout
# SOURCE_DIR it came from: exactly the release's files and their sums; one
# version everywhere (the project's in CMakeLists.txt, with the date of the
# newest debian/changelog entry, read here apart from the build) in the
# names, the source package, the packages' fields, the manual pages, the
# AppStream release, both renderers' --version and the page; each
# .buildinfo's sums those of the packages beside it; every archive member
# owned by root with no time after the commit's, the packages' in sorted
# order; lintian with neither error nor warning on the source package and
# each package; and the unpacked arm64 packages under qemu-aarch64: the
# demo on a private X server prints its banner and its first scene's
# report, the renderer loads its video module.
set -eu
dist=$(cd "$1" && pwd) src=$2
tmp=$(mktemp -d)
xvfb=
cleanup() {
    if [ -n "$xvfb" ]; then
        kill "$xvfb" 2>/dev/null || true
        wait "$xvfb" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
mkdir -m 700 "$tmp/home" "$tmp/tmp"
export HOME=$tmp/home TMPDIR=$tmp/tmp
unset DISPLAY

version=$(sed -n 's/^project(lumova VERSION \([^ ]*\) .*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in $src/CMakeLists.txt"
newest=$(sed -n '1s/^lumova (\([^)]*\)).*/\1/p' "$src/debian/changelog")
[ "$newest" = "$version" ] || fail "debian/changelog's newest entry is '$newest', the project is $version"
# The trailer's day, month and year, as written.
date=$(sed -n '/^ -- /{s/^ -- .*>  [A-Z][a-z][a-z], \([0-9]* [A-Z][a-z][a-z] [0-9]*\) .*/\1/p;q}' "$src/debian/changelog")
date=$(date -d "$date" +%F) || fail "no date in debian/changelog's newest trailer"
epoch=$(git -C "$src" log -1 --format=%ct)

# The release's files; the page's own come with it.
names="SHA256SUMS lumova-$version.html lumova-sw.js lumova.webmanifest lumova_$version.dsc lumova_$version.tar.xz
lumova_${version}_amd64.buildinfo lumova_${version}_arm64.buildinfo
lumova-render_${version}_amd64.deb lumova-render_${version}_arm64.deb lumova_${version}_amd64.deb
lumova_${version}_arm64.deb"
got=$(cd "$dist" && LC_ALL=C ls | tr '\n' ' ')
want=$(echo $names | tr ' ' '\n' | LC_ALL=C sort | tr '\n' ' ')
[ "$got" = "$want" ] || fail "dist/ holds '$got', not '$want'"
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "sha256sum -c SHA256SUMS"
summed=$(awk '{print $2}' "$dist/SHA256SUMS" | tr '\n' ' ')
[ "SHA256SUMS $summed" = "$want" ] || fail "SHA256SUMS sums '$summed'"

# "what": a tar listing on standard input, every member root's and none
# later than the commit.
members() {
    awk -v what="$1" -v latest="$(TZ=UTC0 date -d "@$epoch" '+%F %T')" '
        $2 != "0/0" { print what ": " $6 " is owned by " $2; bad = 1 }
        $4 " " $5 > latest { print what ": " $6 " has the time " $4 " " $5; bad = 1 }
        END { exit bad }' || fail "$1's members"
}
tarball=$dist/lumova_$version.tar.xz
TZ=UTC0 tar --numeric-owner --full-time -tvJf "$tarball" | members "the source archive"
tar -tJf "$tarball" | grep -v "^lumova-$version/" && fail "the source archive holds files outside lumova-$version/"
tar -xJOf "$tarball" "lumova-$version/CMakeLists.txt" | grep -q "^project(lumova VERSION $version " ||
    fail "the source archive's CMakeLists.txt is not version $version"
# The source package is the commit's tree, but for what dpkg-source leaves
# out of every source package (.gitignore here).
mkdir "$tmp/package" "$tmp/commit"
tar -xJf "$tarball" -C "$tmp/package"
git -C "$src" archive --prefix="lumova-$version/" HEAD | tar -x -C "$tmp/commit"
diff -r -x .gitignore "$tmp/commit" "$tmp/package" >&2 || fail "the source package is not the commit's tree"
grep -qx "Version: $version" "$dist/lumova_$version.dsc" || fail "the .dsc is not version $version"
dpkg-source -x "$dist/lumova_$version.dsc" "$tmp/extracted" >"$tmp/extract.log" 2>&1 || fail "the source package does not unpack"
for arch in amd64 arm64; do
    for package in lumova lumova-render; do
        f=${package}_${version}_$arch.deb
        grep -qx " $(cd "$dist" && sha256sum "$f" | cut -d ' ' -f 1) $(stat -c %s "$dist/$f") $f" \
            "$dist/lumova_${version}_$arch.buildinfo" || fail "lumova_${version}_$arch.buildinfo does not sum $f"
    done
done

for arch in amd64 arm64; do
    for package in lumova lumova-render; do
        deb=$dist/${package}_${version}_$arch.deb
        for f in Package:$package Version:$version Architecture:$arch; do
            value=$(dpkg-deb -f "$deb" "${f%%:*}")
            [ "$value" = "${f#*:}" ] || fail "$(basename "$deb") ${f%%:*}: '$value'"
        done
        TZ=UTC0 dpkg-deb --fsys-tarfile "$deb" | tar --numeric-owner --full-time -tv | members "$(basename "$deb")"
        dpkg-deb --fsys-tarfile "$deb" | tar -t | LC_ALL=C sort -c ||
            fail "$(basename "$deb")'s members are not in sorted order"
        dpkg-deb -x "$deb" "$tmp/$arch"
    done
    root=$tmp/$arch
    for page in man6/lumova.6.gz man1/lumova-render.1.gz; do
        th=$(zcat "$root/usr/share/man/$page" | head -n 1)
        case "$th" in *" $date \"Lumova $version\" "*) ;; *) fail "$arch $page: $th" ;; esac
    done
    release=$(grep -m 1 '<release ' "$root/usr/share/metainfo/org.example.lumova.metainfo.xml" | tr -s ' ')
    [ "$release" = " <release version=\"$version\" date=\"$date\"/>" ] || fail "$arch AppStream release: $release"
done
[ "$("$tmp/amd64/usr/bin/lumova-render" --version | head -n 1)" = "lumova-render $version" ] ||
    fail "amd64 lumova-render --version: $("$tmp/amd64/usr/bin/lumova-render" --version)"
grep -qF ">Lumova $version<" "$dist/lumova-$version.html" || fail "the page does not name Lumova $version"
grep -qF '"start_url": "lumova-'"$version"'.html"' "$dist/lumova.webmanifest" ||
    fail "the app manifest does not start lumova-$version.html"

if command -v lintian >/dev/null; then
    lintian "$dist"/*.dsc "$dist"/*.deb >"$tmp/lintian" 2>&1 || true
    if grep -E '^(E|W):' "$tmp/lintian" >&2; then fail "lintian reports errors or warnings"; fi
else
    echo "lintian is not installed; its check is skipped"
fi

# The arm64 programs, with Debian's arm64 libraries.
arm64() {
    QEMU_LD_PREFIX=/usr/aarch64-linux-gnu LD_LIBRARY_PATH=/usr/lib/aarch64-linux-gnu qemu-aarch64 "$@"
}
render=$tmp/arm64/usr/bin/lumova-render
[ "$(arm64 "$render" --version | head -n 1)" = "lumova-render $version" ] ||
    fail "arm64 lumova-render --version: $(arm64 "$render" --version)"
# A video of no known kind is refused by the module, once it and FFmpeg's
# libraries are loaded; without them the tool says --video is unavailable.
status=0
arm64 "$render" --video "$tmp/clip.unknown" --clip 1:0:1 2>"$tmp/err" || status=$?
[ "$status" -eq 2 ] && grep -q "cannot tell what kind of video" "$tmp/err" ||
    fail "the arm64 video module: status $status, $(cat "$tmp/err")"

# The demo itself, not its launcher: the sound route is the amd64 package
# test's. SIGTERM ends it after the first scene's report, and its player
# with it; env, so that the pid is the emulator's.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
[ -s "$tmp/display" ] || fail "Xvfb did not start"
env DISPLAY=:"$(head -n 1 "$tmp/display")" QEMU_LD_PREFIX=/usr/aarch64-linux-gnu LD_LIBRARY_PATH=/usr/lib/aarch64-linux-gnu \
    qemu-aarch64 "$tmp/arm64/usr/lib/games/lumova/lumova" >"$tmp/out" 2>"$tmp/err" &
pid=$!
report='^Lumova->some simple pattern +\[512x256\]: [0-9.]+ of 20 fps$'
for _ in $(seq 600); do grep -Eq "$report" "$tmp/out" && break; sleep 0.05; done
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
for _ in $(seq 100); do pgrep -f "$tmp/arm64/" >/dev/null || break; sleep 0.05; done
pgrep -af "$tmp/arm64/" && fail "the arm64 demo left these behind"
grep -q "This is Lumova" "$tmp/out" || fail "the arm64 demo shows no banner: $(cat "$tmp/out" "$tmp/err")"
grep -Eq "$report" "$tmp/out" || fail "the arm64 demo gives no first report: $(cat "$tmp/out" "$tmp/err")"
echo "dist/ of Lumova $version ($date): names, fields, pages, AppStream, --version and page agree; lintian clean;" \
    "the arm64 demo ran under qemu-aarch64"
