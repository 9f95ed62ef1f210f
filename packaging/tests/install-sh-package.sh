#!/usr/bin/env bash
# install-sh-package.sh TREE
#   install.sh --system beside a package that registered the relay: refused,
#   forced, and --uninstall takes away only its own manifests; --with-standin
#   over a package's stand-in: refused. The package's programs and install.sh's
#   build come from TREE, the build folder install-tree.sh made.
# Exit status: 0 passed, 1 failed, 2 a usage error, 77 skipped (where what it
# needs is missing).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.bash
. "$(dirname "$0")/lib.bash"
arguments 1 "takes TREE" "$@"
# shellcheck source-path=SCRIPTDIR source=../../scripts/install-build.bash
. "$source/scripts/install-build.bash"

# As root in a private mount namespace (in_namespace), on a machine with an
# earlier install's relay in /usr/local/bin: a package, install.sh beside it,
# both gone again, and the system as it was.
beside_a_package() {
  local status f
  local ids=(--extension-id "$chrome_id" --firefox-id "$firefox_id" --browser chromium --browser firefox)
  local chromium=/etc/chromium/native-messaging-hosts/org.corvanthel.relay.json
  local firefox=/usr/lib/mozilla/native-messaging-hosts/org.corvanthel.relay.json
  plant_machine_relay
  overlay_system etc usr var
  [ ! -e /usr/local/bin/corvanthel-relay ] || fail "the machine's /usr/local is seen"
  mount -t tmpfs -o mode=0755 tmpfs /opt
  system_state >"$tmp/before"

  step "a package of the relay, registered as its postinst does"
  mkdir -p "$tmp/pkg/DEBIAN" "$tmp/pkg/usr/bin"
  cp "$build/corvanthel-relay" "$build/tools/register/corvanthel-register" "$tmp/pkg/usr/bin/"
  printf "Package: corvanthel-relay\nVersion: 0.0.1\nArchitecture: %s\nMaintainer: t <t@example.org>\nDescription: relay\n" \
    "$(dpkg --print-architecture)" >"$tmp/pkg/DEBIAN/control"
  dpkg-deb -b --root-owner-group "$tmp/pkg" "$tmp/pkg.deb" >/dev/null
  dpkg -i "$tmp/pkg.deb" >/dev/null
  /usr/bin/corvanthel-register register --system "${ids[@]}" >/dev/null
  cp "$chromium" "$tmp/chromium.json"
  cp "$firefox" "$tmp/firefox.json"

  step "install.sh --system over the package's registration"
  status=0
  bash "$source/scripts/install.sh" --system --build "$build" "${ids[@]}" >"$tmp/out" 2>"$tmp/err" || status=$?
  cat "$tmp/err"
  [ "$status" -eq 1 ] || fail "replaced the package's registration (status $status): $(cat "$tmp/out" "$tmp/err")"
  [ "$(wc -l <"$tmp/err")" -eq 1 ] || fail "not one line: $(cat "$tmp/err")"
  holds -F "is package corvanthel-relay" <"$tmp/err" || fail "the package not named"
  holds -F "(--force replaces it)" <"$tmp/err" || fail "--force not named"
  if ! cmp -s "$chromium" "$tmp/chromium.json" || ! cmp -s "$firefox" "$tmp/firefox.json"; then
    fail "the package's manifests changed"
  fi
  [ ! -e /usr/local/bin/corvanthel-relay ] || fail "installed before refusing"

  step "install.sh --system --force, then the package registers Firefox again"
  bash "$source/scripts/install.sh" --system --force --build "$build" "${ids[@]}" >"$tmp/out" 2>&1 ||
    fail "--force: $(cat "$tmp/out")"
  for f in "$chromium" "$firefox"; do
    grep -qF "\"path\": \"/usr/local/bin/corvanthel-relay\"" "$f" || fail "--force: $f: $(cat "$f")"
  done
  /usr/bin/corvanthel-register register --system --browser firefox --firefox-id "$firefox_id" >/dev/null
  cp "$firefox" "$tmp/firefox.json"

  step "install.sh --uninstall --system: only what it wrote"
  bash "$source/scripts/install.sh" --uninstall --system >"$tmp/out" 2>&1 ||
    fail "--uninstall --system: $(cat "$tmp/out")"
  cat "$tmp/out"
  [ ! -e "$chromium" ] || fail "its own Chromium manifest stayed"
  cmp -s "$firefox" "$tmp/firefox.json" || fail "the package's Firefox manifest was changed or removed"
  holds -F "left alone: $firefox (it starts /usr/bin/corvanthel-relay, of package corvanthel-relay" <"$tmp/out" ||
    fail "the package's manifest left alone without a word"

  step "install.sh --with-standin over the stand-in of a package"
  mkdir -p "$tmp/standin/DEBIAN" "$tmp/standin/opt/corvanthel/bin"
  printf "#!/bin/sh\necho \"corvanthel (stand-in) 0.0.1\"\n" >"$tmp/standin/opt/corvanthel/bin/corvanthel"
  chmod 0755 "$tmp/standin/opt/corvanthel/bin/corvanthel"
  sed "s/^Package: .*/Package: corvanthel-standin/" "$tmp/pkg/DEBIAN/control" >"$tmp/standin/DEBIAN/control"
  dpkg-deb -b --root-owner-group "$tmp/standin" "$tmp/standin.deb" >/dev/null
  dpkg -i "$tmp/standin.deb" >/dev/null
  status=0
  bash "$source/scripts/install.sh" --with-standin --prefix "$tmp/standin-prefix" --build "$build" \
    >"$tmp/out" 2>"$tmp/err" || status=$?
  cat "$tmp/err"
  [ "$status" -eq 1 ] || fail "replaced the package's stand-in (status $status): $(cat "$tmp/out" "$tmp/err")"
  holds -F "/opt/corvanthel/bin/corvanthel is package corvanthel-standin" <"$tmp/err" || fail "the package not named"
  cmp -s /opt/corvanthel/bin/corvanthel "$tmp/standin/opt/corvanthel/bin/corvanthel" ||
    fail "the package's stand-in was changed"
  [ ! -e "$tmp/standin-prefix" ] || fail "installed before refusing"

  /usr/bin/corvanthel-register unregister --system >/dev/null
  # The purge cannot remove /opt, a mount point here, and says so.
  dpkg --purge corvanthel-relay corvanthel-standin >/dev/null 2>"$tmp/purge" ||
    fail "dpkg --purge: $(cat "$tmp/purge")"
  system_state >"$tmp/after"
  same_tree "after the package and install.sh are gone" "$tmp/before" "$tmp/after"
}

# install.sh --system beside a package of the relay that registered itself
# system-wide: one owner a manifest. As root in a private mount namespace
# with overlays of /usr, /etc and /var (dpkg's database), a tmpfs on /opt.
install_sh_package_test() {
  if ! can_unshare; then
    echo "skipped: installs a package, which takes root and a mount namespace"
    exit 77
  fi
  local build=$1
  [ -f "$build/CMakeCache.txt" ] || fail "no build in $build: the packaging_install_tree test makes it"
  step "the package's programs, built for /usr/local"
  # The tree is shared, and the other test's install.sh runs may leave it set
  # for another prefix: the package's programs are those of the default one.
  install_build "$source" "$build" /usr/local 0 || fail "the build failed"
  export build
  in_namespace beside_a_package
}

install_sh_package_test "$@"
