#!/usr/bin/env bash
# Usage: tools/debian-build.sh DIR
# Builds the Debian packages from the last commit as Debian's build
# machines do: the source package from what git archive holds, then with
# sbuild in clean chroots (unshare mode, made by mmdebstrap from Debian's
# archive, holding build-essential and what debian/control declares) the
# amd64 packages with the quick test suite, and the arm64 ones cross-built,
# both at once. Everything goes into DIR, which it empties first:
#
#   DIR/source/   lumova_VERSION.dsc and lumova_VERSION.tar.xz
#   DIR/amd64/    the source and amd64 packages: .changes, .buildinfo, the
#                 .debs and the build log (.build)
#   DIR/arm64/    the same for arm64, but the source
#   DIR/chroot/   the chroot's tarball, made once for both builds
#
# It needs root (or subordinate ids for the caller, /etc/subuid) and
# Debian's archive; it fails, saying so, where it cannot reach it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 1 ] || { echo "Usage: tools/debian-build.sh DIR" >&2; exit 2; }
umask 022
mkdir -p "$1"
dir=$(cd "$1" && pwd)
rm -rf "${dir:?}"/*
mkdir -p "$dir/source" "$dir/amd64" "$dir/arm64" "$dir/chroot" "$dir/home" "$dir/tmp"
# sbuild and mmdebstrap keep nothing in the caller's home or /tmp. The
# packages' time is the changelog's, which dpkg-buildpackage reads when
# the caller sets none: so the source package alone builds them again.
export HOME=$dir/home TMPDIR=$dir/tmp
unset SOURCE_DATE_EPOCH

# sbuild's unshare mode maps the chroot's users onto the caller's
# subordinate ids; root has none on a fresh system.
user=$(id -un)
if ! grep -q "^$user:" /etc/subuid 2>/dev/null || ! grep -q "^$user:" /etc/subgid 2>/dev/null; then
    if [ "$(id -u)" -eq 0 ]; then
        usermod --add-subuids 100000-165535 --add-subgids 100000-165535 root
    else
        echo "debian-build.sh: $user has no subordinate ids; as root: usermod --add-subuids 100000-165535 --add-subgids 100000-165535 $user" >&2
        exit 1
    fi
fi

cd "$here"
version=$(dpkg-parsechangelog -S Version)
git -c core.autocrlf=false -c core.eol=lf -c tar.umask=0022 archive --prefix="lumova-$version/" HEAD |
    tar -x -C "$dir/source"
(cd "$dir/source" && dpkg-source -b "lumova-$version" >source.log 2>&1) ||
    { cat "$dir/source/source.log" >&2; exit 1; }
rm -rf "$dir/source/lumova-$version" "$dir/source/source.log"
dsc=$dir/source/lumova_$version.dsc

# Debian 12 from the archive this machine installs from, with its updates.
mirror=http://deb.debian.org
if ! mmdebstrap --mode=unshare --variant=buildd bookworm "$dir/chroot/bookworm-amd64.tar" \
    "deb $mirror/debian bookworm main" "deb $mirror/debian bookworm-updates main" \
    "deb $mirror/debian-security bookworm-security main" >"$dir/chroot/mmdebstrap.log" 2>&1; then
    tail -n 5 "$dir/chroot/mmdebstrap.log" >&2
    echo "debian-build.sh: could not make the chroot from Debian's archive at $mirror: is the network there?" >&2
    exit 1
fi

# As Debian's build machines do: an unprivileged build user, one fixed
# build path (it reaches the .buildinfo), no checks of sbuild's own here.
# The chroot is unpacked where sbuild unpacks it, in /tmp, which its
# mapped users can reach whatever the modes of DIR's parents; it is
# removed after the build.
cat >"$dir/sbuild.conf" <<EOF
\$build_user = 'sbuild';
\$build_path = '/build/lumova';
\$run_lintian = 0;
\$run_piuparts = 0;
\$run_autopkgtest = 0;
1;
EOF
export SBUILD_CONFIG=$dir/sbuild.conf
jobs=$(nproc)
# "arch sbuild-options...": one build in DIR/arch, its log beside it.
build() {
    local arch=$1
    shift
    (cd "$dir/$arch" && sbuild --chroot-mode=unshare --chroot="$dir/chroot/bookworm-amd64.tar" -d unstable \
        --arch-any --no-arch-all --nolog -j"$jobs" "$@" "$dsc" >sbuild.out 2>&1)
}
# The quick suite runs in the amd64 build; the arm64 programs cannot run
# on this machine without an emulator, which the chroot does not have.
DEB_BUILD_OPTIONS="noautodbgsym parallel=$jobs" build amd64 --source &
amd64=$!
DEB_BUILD_OPTIONS="noautodbgsym nocheck parallel=$jobs" build arm64 --host=arm64 --profiles=cross,nocheck &
arm64=$!
failed=
wait $amd64 || failed="$failed amd64"
wait $arm64 || failed="$failed arm64"
for arch in amd64 arm64; do
    # --nolog leaves the log on standard output; it is the build log.
    mv "$dir/$arch/sbuild.out" "$dir/$arch/lumova_${version}_$arch.build"
done
if [ -n "$failed" ]; then
    for arch in $failed; do
        log=$dir/$arch/lumova_${version}_$arch.build
        echo "debian-build.sh: the $arch build failed; what failed in $log, and its end:" >&2
        grep -E -A12 '\*\*\*(Failed|Timeout)|^FAILED:|error:' "$log" | head -n 60 >&2 || true
        tail -n 30 "$log" >&2
        # Last, where the callers' tails of this output still reach it:
        # the quick suite's list of failed tests.
        sed -n '/^The following tests FAILED:/,/^[^[:space:]]/p' "$log" | head -n 12 >&2
    done
    exit 1
fi
