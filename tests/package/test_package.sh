#!/bin/sh
# test_package.sh BUILD_DIR VERSION FRAMES_HASHES
# Makes the package with CPack, checks its control fields and lintian's
# verdict, unpacks it with dpkg-deb -x into a scratch root and runs both
# programs and both manual pages from there.
set -eu
build=$1 version=$2 hashes=$3
tmp=$(mktemp -d /tmp/lumova-package-test-XXXXXX)
# What the tools keep for themselves (lintian's caches in TMPDIR among it)
# goes with the scratch directory.
mkdir -m 700 "$tmp/home" "$tmp/run"
export TMPDIR="$tmp" HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run"
xvfb=
cleanup() {
    [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log" >&2; fail "cpack"; }
deb=$tmp/pkg/lumova_${version}_amd64.deb
[ -f "$deb" ] || fail "no $deb; made: $(ls "$tmp/pkg")"

# Control fields: the section, and Depends from the shared libraries.
[ "$(dpkg-deb -f "$deb" Section)" = games ] || fail "Section: $(dpkg-deb -f "$deb" Section)"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libx11-6 libpng16-16 libstdc++6; do
    case "$depends" in *"$lib"*) ;; *) fail "Depends lacks $lib: $depends" ;; esac
done

# The programs, their pages and documents, and nothing else.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$tmp/files"
cat >"$tmp/want" <<LIST
./usr/bin/lumova-render
./usr/games/lumova
./usr/share/doc/lumova/changelog.gz
./usr/share/doc/lumova/copyright
./usr/share/lintian/overrides/lumova
./usr/share/man/man1/lumova-render.1.gz
./usr/share/man/man6/lumova.6.gz
LIST
diff "$tmp/want" "$tmp/files" >&2 || fail "the package holds other files"

if command -v lintian >/dev/null; then
    lintian "$deb" >"$tmp/lintian" 2>&1 || true
    if grep '^E:' "$tmp/lintian" >&2; then fail "lintian reports errors"; fi
else
    echo "lintian is not installed; its check is skipped"
fi

root=$tmp/root
dpkg-deb -x "$deb" "$root"

# The pages, as man reads them, with every groff warning.
for page in "$root/usr/share/man/man6/lumova.6.gz" "$root/usr/share/man/man1/lumova-render.1.gz"; do
    warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page: $warnings"
done

# The renderer: every option of its --help in its manual, its version, and
# the exact frames.
render=$root/usr/bin/lumova-render
man -l "$root/usr/share/man/man1/lumova-render.1.gz" 2>/dev/null >"$tmp/page"
for opt in $("$render" --help | grep -o -- '--[a-z]*' | sort -u); do
    grep -q -- "$opt" "$tmp/page" || fail "lumova-render's manual lacks $opt"
done
[ "$("$render" --version | head -n 1)" = "lumova-render $version" ] || fail "--version: $("$render" --version)"
"$render" --hashes >"$tmp/hashes" || fail "lumova-render --hashes"
cmp -s "$tmp/hashes" "$hashes" || fail "the packaged renderer's frames differ from $hashes"

# The demo, in a private X server: it shows its banner, and SIGTERM ends it
# in order with status 0.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
[ -s "$tmp/display" ] || fail "Xvfb did not start"
DISPLAY=:$(head -n 1 "$tmp/display") "$root/usr/games/lumova" >"$tmp/out" 2>"$tmp/err" &
demo=$!
for _ in $(seq 100); do grep -q "This is Lumova" "$tmp/out" && break; sleep 0.05; done
kill -TERM "$demo"
status=0
wait "$demo" || status=$?
grep -q "This is Lumova" "$tmp/out" || fail "no banner: $(cat "$tmp/out" "$tmp/err")"
grep -q "Bis bald!" "$tmp/out" || fail "no farewell: $(cat "$tmp/out" "$tmp/err")"
[ "$status" -eq 0 ] || fail "lumova ended with status $status: $(cat "$tmp/err")"
echo "package $(basename "$deb"): unpacked and ran"
