#!/usr/bin/env bash
# The stand-in's package in a root of its own whose /opt is a plain folder,
# as base-files makes it (in the other package tests /opt is a mount point,
# which no removal can take): installed and purged, /opt stays.
#
#   standin-opt.sh PACKAGES
# Exit status: 0 passed, 1 failed, 2 a usage error, 77 skipped (no root or
# no mount namespace).
set -euo pipefail
. "$(dirname "$0")/lib.bash"
[ $# -eq 1 ] || usage "takes PACKAGES"
packages_in "$1"
if ! can_unshare; then
  echo "skipped: dpkg --root with a private /usr needs root and a mount namespace"
  exit 77
fi
standin_deb=$(ls "$tmp"/deb/corvanthel-standin_*.deb)
export tmp standin_deb
export -f fail step
unshare --mount --propagation private bash -euo pipefail -c '
  root=$tmp/sysroot
  mkdir -p "$root"/{usr,opt,etc,tmp,layer} "$root"/var/lib/dpkg/{info,updates,triggers}
  touch "$root/var/lib/dpkg/status"
  for d in bin lib lib64 sbin; do [ ! -L "/$d" ] || ln -s "$(readlink "/$d")" "$root/$d"; done
  # The machine'"'"'s programs, for the scripts dpkg runs in the root; what the
  # package writes in /usr goes to a layer of its own.
  mount -t tmpfs tmpfs "$root/layer"
  mkdir "$root/layer/upper" "$root/layer/work"
  mount -t overlay overlay -o "lowerdir=/usr,upperdir=$root/layer/upper,workdir=$root/layer/work" "$root/usr"
  stat -c "%a %U" "$root/opt" >"$tmp/opt-before"

  step "dpkg --root: the stand-in installed, then purged"
  dpkg --root="$root" --force-depends -i "$standin_deb" >"$tmp/out" 2>&1 || fail "dpkg -i: $(cat "$tmp/out")"
  [ -x "$root/opt/corvanthel/bin/corvanthel" ] || fail "no stand-in in /opt/corvanthel/bin"
  dpkg --root="$root" -P corvanthel-standin >"$tmp/out" 2>&1 || fail "dpkg -P: $(cat "$tmp/out")"
  [ -d "$root/opt" ] || fail "the purge took /opt"
  [ "$(stat -c "%a %U" "$root/opt")" = "$(cat "$tmp/opt-before")" ] || fail "/opt is now $(stat -c "%a %U" "$root/opt")"
  [ -z "$(ls -A "$root/opt")" ] || fail "left in /opt: $(ls -A "$root/opt")"
  echo "the stand-in came and went; /opt stayed"
'
