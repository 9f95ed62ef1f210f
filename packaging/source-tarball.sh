#!/usr/bin/env bash
# The source tarball the RPM and the Arch package are built from: what
# version control holds in this tree (and new files it does not ignore), as
# corvanthel-relay-VERSION/ in corvanthel-relay-VERSION.tar.gz. The same tree
# gives the same bytes: names sorted, owner root, times those of
# debian/changelog's newest entry, gzip without a name or time stamp.
#
#   bash packaging/source-tarball.sh [--out DIR]
#
# --out DIR  where the tarball goes (default: build/package)
# Prints the tarball's path.
# Exit status: 0 made, 1 a problem, 2 a usage error.
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
. "$source/packaging/source-tree.bash"
out=$source/build/package
usage() { echo "source-tarball.sh: $1 (see --help)" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    --out) [ $# -ge 2 ] && [ -n "$2" ] || usage "--out needs a value"; out=$2; shift 2 ;;
    *) usage "unknown argument $1" ;;
  esac
done
version=$(sed -n 's/^project(corvanthel_relay VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
[ -n "$version" ] || { echo "source-tarball.sh: no project version in CMakeLists.txt" >&2; exit 1; }
when=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Timestamp 2>/dev/null ||
       date -d "$(sed -n '0,/^ -- .*>  /s/^ -- .*>  //p' "$source/debian/changelog")" +%s)
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=corvanthel-relay-$version
copy_source_tree "$source" "$work/$name"
tar -C "$work" --sort=name --mtime="@$when" --owner=0 --group=0 --numeric-owner \
  --pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime -cf - "$name" |
  gzip -9n >"$work/$name.tar.gz"
mv "$work/$name.tar.gz" "$out/"
echo "$out/$name.tar.gz"
