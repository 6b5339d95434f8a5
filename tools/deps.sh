# Sourced by demo.sh and test.sh: makes sure the Debian packages named in
# "$@" are installed, installing them when run as root. A name ending in
# :arm64 is the arm64 build of a library, installed beside the host's.
# With LUMOVA_NO_INSTALL=1 (their --no-install) nothing is installed: it
# names what is missing, and what needs it fails later in its own words.
lumova_need() {
    local missing=() arch=() p
    local -A seen=()
    for p in "$@"; do
        # The lists share some names; each is asked for once.
        [ -z "${seen[$p]:-}" ] || continue
        seen[$p]=1
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    case " ${missing[*]}" in
        *:arm64*) dpkg --print-foreign-architectures | grep -qx arm64 || arch=(arm64) ;;
    esac
    if [ "${LUMOVA_NO_INSTALL:-}" = 1 ]; then
        echo "Not installed, and left so (--no-install): ${missing[*]}" >&2
        echo "What needs them will fail. To install them, as root:" >&2
        [ ${#arch[@]} -eq 0 ] || echo "dpkg --add-architecture arm64" >&2
        echo "apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}" >&2
        return 0
    fi
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        [ ${#arch[@]} -eq 0 ] || dpkg --add-architecture arm64
        apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || {
            echo "apt-get could not install: ${missing[*]}" >&2
            exit 1
        }
    else
        # A minimal system has no sudo.
        echo "Missing packages. As root:" >&2
        [ ${#arch[@]} -eq 0 ] || echo "dpkg --add-architecture arm64" >&2
        echo "apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
}

LUMOVA_BUILD_PACKAGES=(cmake g++ ninja-build pkg-config libx11-dev libpng-dev libgtest-dev libgmock-dev libbenchmark-dev
    libavformat-dev libavcodec-dev libavutil-dev libswscale-dev)
# The demo without a display: a private X server, xwininfo and xwd to find
# and read its window, ImageMagick's convert for the snapshots.
LUMOVA_DEMO_X_PACKAGES=(xvfb x11-utils x11-apps imagemagick)
# The tests' X servers and key presses; with the demo's, so that the demo
# needs nothing more after the tests' install.
# openbox as the window manager whose close button the tests press (wmctrl),
# and faketime to step the wall clock under the demo.
LUMOVA_X_PACKAGES=("${LUMOVA_DEMO_X_PACKAGES[@]}" xdotool openbox wmctrl faketime)
# The demo's way to a sound server: libaoss, and pacat to talk to the server.
LUMOVA_DEMO_SOUND_PACKAGES=(alsa-oss pulseaudio-utils)
# The tests add the paced pipe and a private server of their own; not on a
# desktop where PipeWire answers for PulseAudio (the two packages conflict).
# libasound2-plugins as on a desktop: ALSA then loads the sound server's
# client library into the demo when the device opens.
LUMOVA_SOUND_PACKAGES=("${LUMOVA_DEMO_SOUND_PACKAGES[@]}" pv libasound2-plugins)
dpkg-query -W -f='${Status}' pipewire-pulse 2>/dev/null | grep -q 'install ok installed' ||
    LUMOVA_SOUND_PACKAGES+=(pulseaudio)
# The other compiler and the cross build, with what runs its programs.
LUMOVA_CLANG_PACKAGES=(clang)
LUMOVA_ARM64_PACKAGES=(g++-aarch64-linux-gnu qemu-user libpng-dev:arm64)
# The packages' test: dpkg-shlibdeps for Depends, their checker, man for the
# pages, the validators of the menu entry and the AppStream data.
LUMOVA_PACKAGE_PACKAGES=(dpkg-dev lintian man-db desktop-file-utils appstream)
# The browser build (Debian's emscripten, with node), and for its proofs the
# page in three engines: Chromium over the DevTools protocol, Firefox over
# WebDriver BiDi (both through python3-websockets), WebKitGTK's MiniBrowser
# over its WebDriver on a private Xvfb; the last two play into a private
# PulseAudio (pactl tells when it answers).
LUMOVA_WEB_BUILD_PACKAGES=(cmake ninja-build emscripten nodejs)
LUMOVA_WEB_PACKAGES=("${LUMOVA_WEB_BUILD_PACKAGES[@]}" chromium firefox-esr webkit2gtk-driver xvfb
    python3-websockets pulseaudio-utils)
dpkg-query -W -f='${Status}' pipewire-pulse 2>/dev/null | grep -q 'install ok installed' ||
    LUMOVA_WEB_PACKAGES+=(pulseaudio)
# The Debian packages as Debian builds them (tools/debian-build.sh): sbuild
# in clean chroots that mmdebstrap makes in unshare mode (uidmap maps the
# ids for a user other than root), dpkg-dev for the source package.
LUMOVA_DEBIAN_BUILD_PACKAGES=(git dpkg-dev sbuild mmdebstrap uidmap)
# Their checks in test.sh (tests/debian): wrap-and-sort and hardening-check
# (devscripts), lintian, blhc, autopkgtest, piuparts, objdump.
LUMOVA_DEBIAN_PACKAGES=("${LUMOVA_DEBIAN_BUILD_PACKAGES[@]}" devscripts lintian blhc autopkgtest piuparts binutils)
# tools/release.sh: the Debian packages and the page.
LUMOVA_RELEASE_PACKAGES=("${LUMOVA_DEBIAN_BUILD_PACKAGES[@]}" "${LUMOVA_WEB_BUILD_PACKAGES[@]}")
# Its proof in test.sh: a later clock, a locale made for the second build,
# the packages' checker, and a private X server, qemu and Debian's arm64
# libraries for the arm64 demo and tool.
LUMOVA_RELEASE_TEST_PACKAGES=(faketime locales lintian xvfb "${LUMOVA_ARM64_PACKAGES[@]}" libx11-dev:arm64
    libstdc++6:arm64 libavformat-dev:arm64 libavcodec-dev:arm64 libavutil-dev:arm64 libswscale-dev:arm64)
# bench/bench_export.sh: FFmpeg's command line, the export's yardstick.
LUMOVA_BENCH_PACKAGES=(ffmpeg)
