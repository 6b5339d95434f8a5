# Sourced by demo.sh and test.sh: makes sure the Debian packages named in
# "$@" are installed, installing them when run as root.
lumova_need() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || {
            echo "apt-get could not install: ${missing[*]}" >&2
            exit 1
        }
    else
        echo "Missing packages. Run:" >&2
        echo "sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
}

LUMOVA_BUILD_PACKAGES=(cmake g++ ninja-build libx11-dev libpng-dev libgtest-dev libgmock-dev libbenchmark-dev)
LUMOVA_X_PACKAGES=(xvfb xdotool x11-apps x11-utils)
LUMOVA_SOUND_PACKAGES=(alsa-oss pv)
