#!/usr/bin/env bash
# Installs the Debian packages a task needs, only those missing. Safe to run
# again and again.
#
#   bash scripts/install-deps.sh [--build | --bench]
#
# --build   what builds the relay, the stand-in daemon and the tools (the demo)
# --bench   that, plus what the benchmarks need
# (none)    everything: the build, the benchmarks and every test
# Exit status: 0 done, 1 a problem (said on standard error), 2 a usage error.
set -euo pipefail

# The relay, the stand-in daemon, the client and the registration command.
build_packages=(
  cmake g++ make pkg-config
  nlohmann-json3-dev
  # install.sh reads check's JSON report for its next step.
  python3
)
# Google Benchmark for the byte rules; strace counts the relay's system calls.
bench_packages=(
  libbenchmark-dev strace
)
# The tests: unit tests, the fuzz toolchain, leak checks, real browsers and
# the package checks.
test_packages=(
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  python3
  valgrind
  # The check report's JSON against its schema; the register tool's
  # complexity, function by function.
  python3-jsonschema pmccabe
  # Every shell script of the tree, the package tests' namespace bodies among them.
  shellcheck
  chromium firefox-esr bubblewrap lintian dpkg-dev file
  # A private session bus with test services owning the portal's and the
  # proxy's names, and dbus-send, which check asks the bus with.
  dbus-daemon dbus-bin python3-gi
  # flatpak's own override store, which register writes and check reads.
  flatpak
  # The source package and its reproducibility, the RPM and the Arch package.
  debhelper faketime rpm rpmlint makepkg pacman-package-manager libarchive-tools
)
# Taken without what they recommend: diffoscope's would bring hundreds of
# format tools, and a difference between two .deb builds needs none of them.
lean_test_packages=(
  diffoscope-minimal
)

lean=()
case "${1:-}" in
  --build) packages=("${build_packages[@]}") ;;
  --bench) packages=("${build_packages[@]}" "${bench_packages[@]}") ;;
  "")
    packages=("${build_packages[@]}" "${bench_packages[@]}" "${test_packages[@]}")
    lean=("${lean_test_packages[@]}")
    # The browser tests run on Node (20 or later); Debian's is the fallback.
    command -v node >/dev/null || packages+=(nodejs npm)
    ;;
  -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  *)
    echo "install-deps.sh: unknown argument $1 (see --help)" >&2
    exit 2
    ;;
esac
[ $# -le 1 ] || { echo "install-deps.sh: one of --build or --bench, not more (see --help)" >&2; exit 2; }
# Past the arguments, any failure (apt-get's 100, say) is a problem: 1.
trap '[ $? -eq 0 ] || exit 1' EXIT

missing_of() {  # name of the result array, packages...
  local -n out=$1
  shift
  out=()
  local p
  for p in "$@"; do
    [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || out+=("$p")
  done
}
missing=() missing_lean=()
missing_of missing "${packages[@]}"
missing_of missing_lean ${lean[@]+"${lean[@]}"}
[ ${#missing[@]} -eq 0 ] && [ ${#missing_lean[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "installing ${missing[*]} needs root, and sudo is not installed: run it as root" >&2
    exit 1
  fi
  as_root=(sudo)
fi
echo "installing: ${missing[*]} ${missing_lean[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
[ ${#missing[@]} -eq 0 ] || "${as_root[@]}" apt-get install -y -qq "${missing[@]}" </dev/null
[ ${#missing_lean[@]} -eq 0 ] ||
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing_lean[@]}" </dev/null
