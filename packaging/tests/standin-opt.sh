#!/usr/bin/env bash
# standin-opt.sh PACKAGES
#   The stand-in's package in a root of its own whose /opt is a plain folder,
#   as base-files makes it (in the other package tests /opt is a mount point,
#   which no removal can take): installed and purged with dpkg --root, /opt
#   stays as it was.
# Exit status: 0 passed, 1 failed, 2 a usage error, 77 skipped (no root or
# no mount namespace).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.bash
. "$(dirname "$0")/lib.bash"
arguments 1 "takes PACKAGES" "$@"

# As root in a private mount namespace (in_namespace): a root with the
# machine's programs for the scripts dpkg runs in it, what the package
# writes in /usr going to a layer of its own.
standin_opt_system() {
  local root=$tmp/sysroot d
  mkdir -p "$root"/{usr,opt,etc,tmp,layer} "$root"/var/lib/dpkg/{info,updates,triggers}
  touch "$root/var/lib/dpkg/status"
  for d in bin lib lib64 sbin; do
    if [ -L "/$d" ]; then ln -s "$(readlink "/$d")" "$root/$d"; fi
  done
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
}

standin_opt_test() {
  packages_in "$1"
  if ! can_unshare; then
    echo "skipped: dpkg --root with a layer over /usr needs root and a mount namespace"
    exit 77
  fi
  standin_deb=$(ls "$tmp"/deb/corvanthel-standin_*.deb)
  export standin_deb
  in_namespace standin_opt_system
}

standin_opt_test "$@"
