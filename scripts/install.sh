#!/usr/bin/env bash
# Builds and installs the relay and corvanthel-register, then registers the
# relay with the browsers for the given extension ids and checks the result.
#
#   bash scripts/install.sh --extension-id ID [--firefox-id ID]... [--browser NAME]...
#                           [--prefix DIR] [--system] [--with-standin]
#
# --prefix      where bin/ goes (default /usr/local as root, else ~/.local)
# --system      register in the browsers' system folders instead of the user's
# --with-standin  also install the stand-in daemon at /opt/corvanthel/bin/corvanthel
#                 (for development; never over a real daemon)
# Safe to run again: it rebuilds, reinstalls and rewrites its own manifests.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=
system=()
standin=0
register_args=()
browsers=()
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix=${2:?--prefix needs a folder}; shift 2 ;;
    --prefix=*) prefix=${1#*=}; shift ;;
    --system) system=(--system); shift ;;
    --with-standin) standin=1; shift ;;
    --browser) browsers+=("$1" "${2:?$1 needs a value}"); shift 2 ;;
    --browser=*) browsers+=("$1"); shift ;;
    --extension-id|--firefox-id) register_args+=("$1" "${2:?$1 needs a value}"); shift 2 ;;
    --extension-id=*|--firefox-id=*) register_args+=("$1"); shift ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "install.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
if [ -z "$prefix" ]; then
  if [ "$(id -u)" -eq 0 ]; then prefix=/usr/local; else prefix=$HOME/.local; fi
fi
prefix=$(realpath -m "$prefix")

# What the build needs, no more (the tests' packages come with install-deps.sh).
missing=()
for p in cmake g++ make nlohmann-json3-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" </dev/null
fi

build=build/install
targets=(corvanthel-relay corvanthel-register)
[ "$standin" -eq 0 ] || targets+=(corvanthel)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

# Installing where this user cannot write takes root.
install_as=()
mkdir -p "$prefix" 2>/dev/null || true
[ -w "$prefix" ] || install_as=("${as_root[@]}")
"${install_as[@]}" cmake --install "$build" --component relay
if [ "$standin" -eq 1 ]; then
  "${as_root[@]}" cmake --install "$build" --component standin
fi

register=$prefix/bin/corvanthel-register
register_as=()
[ ${#system[@]} -eq 0 ] || register_as=("${as_root[@]}")
if [ ${#register_args[@]} -eq 0 ]; then
  echo "installed in $prefix/bin; no extension id given, so nothing registered. Later:"
  echo "  $register register ${system[*]} --extension-id ID [--firefox-id ID]"
  exit 0
fi
"${register_as[@]}" "$register" register "${system[@]}" "${browsers[@]}" "${register_args[@]}"
echo "== corvanthel-register check ${system[*]} ${browsers[*]}"
"${register_as[@]}" "$register" check "${system[@]}" "${browsers[@]}" || true
