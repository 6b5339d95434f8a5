#!/bin/sh
# test_package.sh BUILD_DIR VERSION FRAMES_HASHES SOURCE_DIR VIDEO SERVER_TEST MODULE
# Installs the demo's and the tool's parts (cmake --install, as debian/rules
# does for the two packages) apart, and checks each one's files and the
# desktop validators'; then runs from one scratch root holding both: the
# renderer's frames, video and icons, the manual pages, the launcher's
# --help and --version, the launcher through a link, from another prefix,
# silent without a sound server, and on the private sound server of
# SERVER_TEST. VIDEO is ON when the renderer has --video, from its video
# module MODULE. The packages' fields, lintian and the installed packages
# are the Debian stage's (tests/debian).
set -eu
build=$1 version=$2 hashes=$3 src=$4 video=$5 server_test=$6 module=$7
tmp=$(mktemp -d /tmp/lumova-package-test-XXXXXX)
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
# The validators and the demo write their caches and scratch files
# here, not into the caller's home or /tmp.
mkdir -m 700 "$tmp/home" "$tmp/run" "$tmp/tmp"
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run TMPDIR=$tmp/tmp
unset DISPLAY

# Each part as its package holds it (debian/*.install takes the same
# files from the same install): the demo's and the tool's apart.
for part in demo render; do
    DESTDIR=$tmp/$part cmake --install "$build" --prefix /usr --component $part >"$tmp/install.log" 2>&1 ||
        { cat "$tmp/install.log" >&2; fail "cmake --install --component $part"; }
done

# Each part's files, and nothing else.
files() {
    (cd "$tmp/$1" && find . ! -type d) | sort >"$tmp/files"
    sort >"$tmp/want"
    diff "$tmp/want" "$tmp/files" >&2 || fail "the $1 part holds other files than these"
}
files demo <<LIST
./usr/games/lumova
./usr/lib/games/lumova/lumova
./usr/lib/games/lumova/sound-route
./usr/share/applications/org.example.lumova.desktop
./usr/share/doc/lumova/changelog.gz
./usr/share/doc/lumova/copyright
./usr/share/icons/hicolor/128x128/apps/org.example.lumova.png
./usr/share/icons/hicolor/256x256/apps/org.example.lumova.png
./usr/share/icons/hicolor/48x48/apps/org.example.lumova.png
./usr/share/icons/hicolor/64x64/apps/org.example.lumova.png
./usr/share/man/man6/lumova.6.gz
./usr/share/metainfo/org.example.lumova.metainfo.xml
LIST
{
    cat <<LIST
./usr/bin/lumova-render
./usr/share/doc/lumova-render/changelog.gz
./usr/share/doc/lumova-render/copyright
./usr/share/man/man1/lumova-render.1.gz
LIST
    [ "$video" != ON ] || echo "$module"
} | files render

root=$tmp/root
mkdir "$root"
cp -a "$tmp/demo/." "$tmp/render/." "$root/"

# The menu entry and what software centres read.
entry=$root/usr/share/applications/org.example.lumova.desktop
if command -v desktop-file-validate >/dev/null; then
    said=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $said"
    [ -z "$said" ] || fail "desktop-file-validate: $said"
else
    echo "desktop-file-validate is not installed (Debian: desktop-file-utils); its check is skipped"
fi
if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net "$root/usr/share/metainfo/org.example.lumova.metainfo.xml" >"$tmp/appstream" 2>&1 ||
        { cat "$tmp/appstream" >&2; fail "appstreamcli validate"; }
else
    echo "appstreamcli is not installed (Debian: appstream); its check is skipped"
fi
grep -qx 'Exec=lumova' "$entry" || fail "the entry does not start lumova: $(grep Exec "$entry")"
grep -qx 'Icon=org.example.lumova' "$entry" || fail "the entry names another icon: $(grep Icon "$entry")"

# The icons are what the packaged renderer makes with tools/make-icons.sh,
# each as large as its place says.
mkdir "$tmp/icons"
"$src/tools/make-icons.sh" "$root/usr/bin/lumova-render" "$tmp/icons" || fail "tools/make-icons.sh"
for n in 48 64 128 256; do
    icon=$root/usr/share/icons/hicolor/${n}x$n/apps/org.example.lumova.png
    cmp -s "$icon" "$tmp/icons/lumova-$n.png" || fail "the $n-pixel icon is not what tools/make-icons.sh makes"
    size=$(od --endian=big -An -tu4 -j16 -N8 "$icon" | tr -s ' ')
    [ "$size" = " $n $n" ] || fail "the $n-pixel icon's PNG header gives width and height$size"
done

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
if [ "$video" = ON ]; then
    "$render" --video "$tmp/clip.mkv" --clip 9:0:2 || fail "lumova-render --video"
    [ -s "$tmp/clip.mkv" ] || fail "lumova-render --video wrote nothing"
fi

# Whether process $1 is the X server or one of its own: at each reset (the
# last client gone) it runs the keymap compiler, which a busy machine keeps
# going for seconds.
of_xserver() {
    q=$1
    while [ -n "$q" ] && [ "$q" -gt 1 ]; do
        [ "$q" = "$xvfb" ] && return 0
        q=$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$q/status" 2>/dev/null)
    done
    return 1
}
# Every process that carries the scratch directory in its environment, but
# for the X server's.
left() {
    for e in /proc/[0-9]*/environ; do
        p=${e#/proc/}
        p=${p%/environ}
        [ "$p" != $$ ] && grep -qsF "$tmp" "$e" && ! of_xserver "$p" && cat "/proc/$p/cmdline" | tr '\0' ' ' && echo
    done
    return 0
}

# The launcher's own answers, in the GNU form, with the demo left alone.
launcher=$root/usr/games/lumova
"$launcher" --version >"$tmp/out" 2>&1 || fail "lumova --version: $(cat "$tmp/out")"
[ "$(head -n 1 "$tmp/out")" = "lumova $version" ] || fail "lumova --version: $(cat "$tmp/out")"
"$launcher" --help >"$tmp/out" 2>&1 || fail "lumova --help: $(cat "$tmp/out")"
head -n 1 "$tmp/out" | grep -q '^Usage: lumova ' && grep -q 'man 6 lumova' "$tmp/out" &&
    grep -q -- '--version' "$tmp/out" && ! grep -q Farbtiefe "$tmp/out" || fail "lumova --help: $(cat "$tmp/out")"

# The launcher finds the program from its own place: through a link, and
# installed under another prefix. Without a display the program says so and
# ends with status 1, which reaches the caller.
mkdir "$tmp/bin"
ln -s "$root/usr/games/lumova" "$tmp/bin/lumova"
cmake --install "$build" --prefix "$tmp/prefix" --component demo >/dev/null || fail "cmake --install"
for launcher in "$tmp/bin/lumova" "$tmp/prefix/games/lumova"; do
    status=0
    PULSE_SERVER=unix:$tmp/no-server "$launcher" >"$tmp/out" 2>"$tmp/err" || status=$?
    [ "$status" -eq 1 ] && grep -q "Fehler: Farbtiefe ist -1, nicht 24" "$tmp/err" ||
        fail "$launcher without a display: status $status, $(cat "$tmp/out" "$tmp/err")"
done

# Silent: no sound server answers, and no /dev/dsp here. The launcher says
# so, and the demo runs: it shows its banner, and SIGTERM ends it in order
# with status 0, leaving no process behind.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
[ -s "$tmp/display" ] || fail "Xvfb did not start"
DISPLAY=:$(head -n 1 "$tmp/display") PULSE_SERVER=unix:$tmp/no-server "$root/usr/games/lumova" >"$tmp/out" 2>"$tmp/err" &
pid=$!
for _ in $(seq 100); do grep -q "This is Lumova" "$tmp/out" && break; sleep 0.05; done
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
grep -q "This is Lumova" "$tmp/out" || fail "no banner: $(cat "$tmp/out" "$tmp/err")"
grep -q "Bis bald!" "$tmp/out" || fail "no farewell: $(cat "$tmp/out" "$tmp/err")"
[ "$status" -eq 0 ] || fail "lumova ended with status $status: $(cat "$tmp/err")"
if [ ! -e /dev/dsp ]; then
    head -n 1 "$tmp/err" | grep -qx "Silent: there is no /dev/dsp, and no PulseAudio or PipeWire server answers (pactl info)." ||
        fail "the launcher does not say why it is silent: $(cat "$tmp/err")"
fi
for _ in $(seq 60); do [ -z "$(left)" ] && break; sleep 0.05; done
[ -z "$(left)" ] || fail "left behind: $(left)"

# On a sound server: the desktop-sound test, with the unpacked launcher.
LUMOVA_TEST_LAUNCHER=$root/usr/games/lumova "$server_test" >"$tmp/server" 2>&1 ||
    { cat "$tmp/server" >&2; fail "the unpacked launcher on a private sound server"; }
grep -A1 '^\[  SKIPPED' "$tmp/server" || true
echo "the demo and the tool, installed as their packages hold them: ran"
