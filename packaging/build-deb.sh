#!/usr/bin/env bash
# Builds the source package and the Debian packages with dpkg-buildpackage,
# from a clean copy of the source tree, which stays as it was.
#
#   bash packaging/build-deb.sh [--out DIR] [--source-only] [--extension-id ID]... [--firefox-id ID]...
#
# --out DIR          where the results go (default: build/package)
# --source-only      the source package alone (dpkg-buildpackage -S), for a
#                    build elsewhere, as a build daemon makes the binaries
# --extension-id ID  a Chromium-family extension id the package's manifests
#                    let in
# --firefox-id ID    a Firefox add-on id they let in
# Either replaces the ids of packaging/extension-ids in the copy the source
# package is made of, so that its .dsc holds them.
# DEB_BUILD_OPTIONS is passed on: nocheck skips the tests, parallel=N sets the
# jobs (default: one per processor).
# Result in DIR: corvanthel-relay_VERSION.dsc and .tar.xz (the source
# package), corvanthel-relay_VERSION_ARCH.deb, corvanthel-standin_VERSION_ARCH.deb,
# their -dbgsym packages, the .buildinfo and the .changes (with --source-only
# the source package and its _source.buildinfo and _source.changes); when the
# build fails, its whole log, build-deb.log.
# Exit status: 0 built, 1 a problem, 2 a usage error.
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
. "$source/packaging/source-tree.bash"
out=$source/build/package
chrome_ids=()
firefox_ids=()
parts=()
usage() { echo "build-deb.sh: $1 (see --help)" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    --source-only) parts=(-S); shift ;;
    --out|--extension-id|--firefox-id)
      [ $# -ge 2 ] && [ -n "$2" ] || usage "$1 needs a value"
      case "$1" in
        --out) out=$2 ;;
        --extension-id) chrome_ids+=("$2") ;;
        --firefox-id) firefox_ids+=("$2") ;;
      esac
      shift 2
      ;;
    *) usage "unknown argument $1" ;;
  esac
done
# As root, the copy keeps the tree's owner, and the tests refuse to run as
# root in another user's folders: said now, not after the whole build.
owner=$(stat -c %u -- "$source")
if [ "$(id -u)" -eq 0 ] && [ "$owner" -ne 0 ]; then
  echo "build-deb.sh: refused: root cannot build in $source, which belongs to uid $owner (its tests refuse another user's folders); run it as that user" >&2
  exit 1
fi
for tool in dpkg-buildpackage dh; do
  command -v "$tool" >/dev/null ||
    { echo "build-deb.sh: $tool is missing: apt-get install dpkg-dev debhelper" >&2; exit 1; }
done
mkdir -p "$out"
out=$(cd "$out" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/corvanthel-relay
copy_source_tree "$source" "$tree"

if [ ${#chrome_ids[@]} -gt 0 ] || [ ${#firefox_ids[@]} -gt 0 ]; then
  { grep '^#' "$source/packaging/extension-ids"
    for id in "${chrome_ids[@]}"; do echo "chromium $id"; done
    for id in "${firefox_ids[@]}"; do echo "firefox $id"; done
  } >"$tree/packaging/extension-ids"
fi

cd "$tree"
if ! dpkg-checkbuilddeps 2>"$work/deps"; then
  cat "$work/deps" >&2
  echo "build-deb.sh: install the build dependencies first: bash scripts/install-deps.sh" >&2
  exit 1
fi
export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-}
case " $DEB_BUILD_OPTIONS " in
  *" parallel="*) ;;
  *) DEB_BUILD_OPTIONS="$DEB_BUILD_OPTIONS parallel=$(nproc)" ;;
esac
if ! dpkg-buildpackage "${parts[@]}" -us -uc >"$work/log" 2>&1; then
  # The work folder goes at exit: the whole log is kept beside the results.
  cp -- "$work/log" "$out/build-deb.log"
  tail -n 60 "$work/log" >&2
  echo "build-deb.sh: dpkg-buildpackage failed (the end of its output is above; the whole log is in $out/build-deb.log)" >&2
  exit 1
fi
find "$work" -maxdepth 1 -type f -name 'corvanthel-*' -exec cp -t "$out" {} +
if [ ${#parts[@]} -eq 0 ]; then
  ls "$out"/corvanthel-relay_*.dsc "$out"/*.deb
else
  ls "$out"/corvanthel-relay_*.dsc
fi
