#!/usr/bin/env bash
# What tools/deps.sh's lists cost on a fresh Debian 12: packages, download
# and disk, for each run of the scripts. Nothing is installed or fetched:
# apt-get simulates the install against the package state of a fresh
# system (the packages of priority "required" and apt, with what they
# depend on, as a minimal image holds them), from this machine's apt lists
# (apt-get update first; arm64 must be a foreign architecture of dpkg).
#
#   tools/install-cost.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
apt-cache dumpavail >"$work/avail"
: >"$work/empty"
mkdir -p "$work/cache/partial"

# The fresh system: the required packages, apt, and their dependencies.
required=$(awk -v RS= '/\nPriority: required\n/ && /\nArchitecture: (amd64|all)\n/' "$work/avail" |
    sed -n 's/^Package: //p' | sort -u)
apt-get -s --no-install-recommends -o Dir::State::status="$work/empty" -o APT::Architectures::=amd64 \
    install $required apt 2>/dev/null | sed -n 's/^Inst \([^ ]*\) .*/\1/p' | sort -u >"$work/fresh"
python3 - "$work" <<'EOF'
import re, sys
work = sys.argv[1]
names = set(open(f"{work}/fresh").read().split())
out = {}
for r in open(f"{work}/avail").read().split("\n\n"):
    m, a = re.search(r"^Package: (.*)$", r, re.M), re.search(r"^Architecture: (.*)$", r, re.M)
    if m and a and m.group(1) in names and a.group(1) in ("amd64", "all") and m.group(1) not in out:
        keep = [l for l in r.split("\n") if not l.startswith(("Filename:", "Size:", "MD5sum:", "SHA256:"))]
        out[m.group(1)] = "\n".join(keep[:1] + ["Status: install ok installed"] + keep[1:])
open(f"{work}/status", "w").write("\n\n".join(out.values()) + "\n\n")
print(f"a fresh Debian 12: {len(out)} packages")
EOF

opts=(-o Dir::State::status="$work/status" -o Dir::Cache::archives="$work/cache"
    -o APT::Architectures::=amd64 -o APT::Architectures::=arm64)
# "name LIST...": what installing the lists adds to the fresh system.
cost() {
    local name=$1 l
    shift
    local pk=()
    for l in "$@"; do
        local -n list=$l
        pk+=("${list[@]}")
    done
    mapfile -t pk < <(printf '%s\n' "${pk[@]}" | sort -u)
    apt-get -s --no-install-recommends "${opts[@]}" install "${pk[@]}" 2>/dev/null | grep '^Inst' >"$work/inst"
    apt-get -qq --print-uris --no-install-recommends "${opts[@]}" install "${pk[@]}" 2>/dev/null >"$work/uris"
    python3 - "$work" "$name" <<'EOF'
import re, subprocess, sys
work, name = sys.argv[1], sys.argv[2]
inst = [re.match(r"Inst (\S+) \((\S+) .*\[(\S+)\]\)", l).groups() for l in open(f"{work}/inst")]
want = {(n.split(":")[0], v, a) for n, v, a in inst}
size = {}
for r in open(f"{work}/avail").read().split("\n\n"):
    g = lambda k: (re.search(rf"^{k}: (.*)$", r, re.M) or [None, None])[1]
    key = (g("Package"), g("Version"), g("Architecture"))
    if key in want and key not in size:
        size[key] = int(g("Installed-Size") or 0)
for k in want - set(size):  # the foreign architecture's, which dumpavail leaves out
    shown = subprocess.run(["apt-cache", "show", f"{k[0]}:{k[2]}={k[1]}"], capture_output=True, text=True).stdout
    m = re.search(r"^Installed-Size: (\d+)", shown, re.M)
    size[k] = int(m.group(1)) if m else 0
download = sum(int(l.split()[2]) for l in open(f"{work}/uris") if l.startswith("'"))
print(f"{name}: {len(inst)} packages, {download / 1e6:.0f} MB to download, {sum(size.values()) * 1024 / 1e9:.1f} GB on disk")
EOF
}

# The lists as test.sh and demo.sh ask for them: a change there belongs here.
cost "./test.sh" LUMOVA_BUILD_PACKAGES LUMOVA_X_PACKAGES LUMOVA_SOUND_PACKAGES LUMOVA_PACKAGE_PACKAGES \
    LUMOVA_CLANG_PACKAGES LUMOVA_ARM64_PACKAGES LUMOVA_WEB_PACKAGES LUMOVA_DEBIAN_PACKAGES \
    LUMOVA_RELEASE_PACKAGES LUMOVA_RELEASE_TEST_PACKAGES
cost "./test.sh --quick" LUMOVA_BUILD_PACKAGES LUMOVA_X_PACKAGES LUMOVA_SOUND_PACKAGES LUMOVA_PACKAGE_PACKAGES
cost "./demo.sh without a display" LUMOVA_BUILD_PACKAGES LUMOVA_DEMO_SOUND_PACKAGES LUMOVA_DEMO_X_PACKAGES
cost "the web stage's packages alone" LUMOVA_WEB_PACKAGES

# The Debian stage fetches more at each run, into its clean chroots: the
# source package's build dependencies, natively and for the arm64 cross
# build (on top of each chroot's own base system).
for arch in amd64 arm64; do
    apt-get -qq --print-uris --no-install-recommends "${opts[@]}" -a "$arch" build-dep "$PWD" 2>/dev/null |
        awk -v a="$arch" '$1 ~ /^\047/ { n++; s += $3 }
            END { printf "the Debian stage, build dependencies for %s: %d packages, %.0f MB to download\n", a, n, s / 1e6 }'
done
