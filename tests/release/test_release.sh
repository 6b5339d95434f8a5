#!/bin/sh
# test_release.sh SOURCE_DIR
# The release made twice from SOURCE_DIR's last commit, by tools/release.sh
# in two clones at different paths of a scratch directory, both at once:
# the first with umask 022, UTC and the C.UTF-8 locale; the second with
# umask 077 from the clone on, a time zone 14 hours ahead, an Estonian
# locale (whose collation puts z between s and t) and a clock three days
# later (faketime). Every byte of the two dist/ must agree; check_dist.sh
# then checks the first. Before that, the first clone with a changed file
# must be refused without a dist/.
set -eu
src=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# "clone": what its package build's quick suite said of each failed test,
# which the tails of the release's output cut off and the scratch
# directory takes with it.
suite_said() {
    for log in "$1"/build/dist/debian/*/*.build; do
        [ -f "$log" ] || continue
        grep -E -A40 '\*\*\*(Failed|Timeout|Exception)' "$log" | grep -v '^ *Start ' | head -n 80 >&2 || true
    done
}
mkdir -m 700 "$tmp/home" "$tmp/tmp"
# git, the compilers and lintian keep their caches and scratch files here.
export HOME=$tmp/home TMPDIR=$tmp/tmp
commit=$(git -C "$src" rev-parse HEAD)
a=$tmp/a/lumova
b=$tmp/second/checkout/lumova-b
# "dir": a clone of the commit, with the caller's umask.
clone() {
    git clone -q "$src" "$1" && git -C "$1" checkout -q --detach "$commit"
}
clone "$a"
(umask 077 && clone "$b")
mkdir "$tmp/locale"
localedef -i et_EE -f UTF-8 "$tmp/locale/et_EE.UTF-8" >"$tmp/localedef.log" 2>&1 ||
    { cat "$tmp/localedef.log" >&2; fail "localedef et_EE.UTF-8"; }

echo "# a local change" >>"$a/CMakeLists.txt"
status=0
(cd "$a" && tools/release.sh) >"$tmp/dirty.log" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -q "uncommitted changes" "$tmp/dirty.log" && [ ! -e "$a/dist" ] ||
    fail "a changed tree: status $status, $(ls -d "$a/dist" 2>/dev/null) $(cat "$tmp/dirty.log")"
git -C "$a" checkout -q CMakeLists.txt

start=$(date +%s)
(cd "$a" && umask 022 && TZ=UTC0 LC_ALL=C.UTF-8 tools/release.sh) >"$tmp/a.log" 2>&1 &
first=$!
# Each release runs two package builds at once, the amd64 one with the
# quick suite, whose paced tests want a core of their own: below four
# cores the two releases take turns.
first_status=
if [ "$(nproc)" -lt 4 ]; then
    first_status=0
    wait "$first" || first_status=$?
fi
(cd "$b" && umask 077 && TZ=LINT-14 LOCPATH=$tmp/locale LC_ALL=et_EE.UTF-8 faketime -f +3d tools/release.sh) \
    >"$tmp/b.log" 2>&1 &
second=$!
[ -n "$first_status" ] || { first_status=0; wait "$first" || first_status=$?; }
[ "$first_status" -eq 0 ] || { suite_said "$a"; tail -n 40 "$tmp/a.log" >&2; fail "tools/release.sh in clone a"; }
wait "$second" || { suite_said "$b"; tail -n 40 "$tmp/b.log" >&2; fail "tools/release.sh in clone b"; }
took=$(($(date +%s) - start))

(cd "$a/dist" && LC_ALL=C ls) >"$tmp/a.files"
(cd "$b/dist" && LC_ALL=C ls) >"$tmp/b.files"
cmp -s "$tmp/a.files" "$tmp/b.files" || fail "the two dist/ hold other files: $(diff "$tmp/a.files" "$tmp/b.files")"
differ=
while read -r f; do
    cmp -s "$a/dist/$f" "$b/dist/$f" || differ="$differ $f"
done <"$tmp/a.files"
[ -z "$differ" ] || fail "these differ between the two builds:$differ"
"$here/check_dist.sh" "$a/dist" "$a"
echo "dist/ built twice in ${took} s, at two paths, umasks, time zones, locales and days:" \
    "$(wc -l <"$tmp/a.files") files byte for byte the same"
