#!/usr/bin/env bash
# handover.sh PACKAGES
#   The system-wide manifests as files of the relay's package, and the
#   upgrade that hands over those an older package's postinst wrote. The .deb
#   in PACKAGES (packaging_build's): a manifest in every system folder
#   corvanthel-register writes but /etc/opt, with the bytes it writes, those
#   under /etc configuration files, the relay in /usr/libexec/corvanthel;
#   then, as root in a private mount namespace with overlays of /usr, /etc
#   and /var, a tmpfs on /opt and dpkg's own settings (no --force-confold):
#   the package as 0.1.78+2 made it (its postinst writes the manifests, an
#   id is added by hand), this one unpacked and configured over it, with no
#   question from dpkg and a manifest naming a relay that is there at each
#   step, then removed and purged: nothing stays.
# Exit status: 0 passed, 1 failed, 2 a usage error, 77 skipped (no root or
# no mount namespace).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.bash
. "$(dirname "$0")/lib.bash"
arguments 1 "takes PACKAGES" "$@"

relay=/usr/libexec/corvanthel/corvanthel-relay
old_relay=/usr/bin/corvanthel-relay
chromium=/etc/chromium/native-messaging-hosts/org.corvanthel.relay.json
# Chrome's, in /etc/opt, stays corvanthel-register's.
chrome=/etc/opt/chrome/native-messaging-hosts/org.corvanthel.relay.json

names() {  # manifest, relay
  grep -qxF "  \"path\": \"$2\"," "$1" || fail "$1 does not name $2: $(cat "$1" 2>&1)"
}

# The package as 0.1.78+2 built it, from this one: the relay in /usr/bin, no
# manifest of its own, and the postinst and prerm that wrote and removed them.
old_package() {  # tree, deb
  local old=$1 family file
  mkdir -p "$old"
  dpkg-deb -R "$relay_deb" "$old"
  while read -r family file; do rm "$old$file"; done <"$tmp/expected"
  mv "$old$relay" "$old$old_relay"
  find "$old/etc" "$old/usr" -depth -type d -empty -delete 2>/dev/null || true
  rm -f "$old/DEBIAN/conffiles" "$old/DEBIAN/preinst" "$old/DEBIAN/postrm"
  sed -i 's/^Version: .*/Version: 0.1.78+2/' "$old/DEBIAN/control"
  (cd "$old" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
    >"$old/DEBIAN/md5sums"
  cat >"$old/DEBIAN/postinst" <<'END'
#!/bin/sh
set -e
ids="IDS"
register=/usr/bin/corvanthel-register
relay=/usr/bin/corvanthel-relay

if [ "$1" = configure ]; then
  "$register" register --refresh --system --relay "$relay" ||
    echo "corvanthel-relay: registrations not refreshed; see: corvanthel-register check --system" >&2
  if [ -n "$ids" ]; then
    "$register" register --system --relay "$relay" $ids ||
      echo "corvanthel-relay: registration incomplete; see: corvanthel-register check --system" >&2
    echo "corvanthel-relay: for a browser installed later, run: dpkg-reconfigure corvanthel-relay"
  fi
fi
exit 0
END
  sed -i "s/^ids=\"IDS\"/ids=\"$(cat "$tmp/deb/ids")\"/" "$old/DEBIAN/postinst"
  cat >"$old/DEBIAN/prerm" <<'END'
#!/bin/sh
set -e
case "$1" in
  remove|deconfigure) /usr/bin/corvanthel-register unregister --system || true ;;
esac
exit 0
END
  chmod 0755 "$old/DEBIAN/postinst" "$old/DEBIAN/prerm"
  dpkg-deb -b --root-owner-group "$old" "$2" >/dev/null
}

# As root in a private mount namespace (in_namespace): the old package, an
# id added by hand, this one unpacked and configured over it, removed, purged.
handover_system() {
  local f other_id=ponmlkjihgfedcbaponmlkjihgfedcba
  overlay_system etc usr var
  mount -t tmpfs -o mode=0755 tmpfs /opt
  # dpkg as Debian sets it up: a question about a configuration file is
  # asked, and with no terminal it fails the command.
  mount -t tmpfs tmpfs /etc/dpkg/dpkg.cfg.d
  system_state >"$tmp/before"
  # Chrome installed (in this private /opt): the old postinst registers it too.
  mkdir -p /opt/google/chrome
  printf "#!/bin/sh\n" >/opt/google/chrome/chrome
  chmod 0755 /opt/google/chrome/chrome

  step "the package as 0.1.78+2 built it, with an id added by hand"
  dpkg -i "$tmp/old.deb" </dev/null >"$tmp/out" 2>&1 || fail "dpkg -i: $(cat "$tmp/out")"
  { cut -d" " -f2 "$tmp/expected"; echo "$chrome"; } | while read -r f; do
    [ ! -e "$f" ] || echo "$f"
  done >"$tmp/old-written"
  grep -qxF "$chromium" "$tmp/old-written" || fail "the old postinst wrote no $chromium: $(cat "$tmp/out")"
  grep -qxF "$chrome" "$tmp/old-written" || fail "the old postinst wrote nothing for Chrome"
  while read -r f; do
    names "$f" "$old_relay"
    if dpkg -S "$f" >/dev/null 2>&1; then fail "$f is a package's already"; fi
  done <"$tmp/old-written"
  /usr/bin/corvanthel-register register --system --browser chromium --extension-id "$other_id" >/dev/null

  step "dpkg --unpack this package: no question, and each manifest names a relay that is there"
  dpkg --unpack "$relay_deb" </dev/null >"$tmp/out" 2>"$tmp/err" || fail "dpkg --unpack: $(cat "$tmp/out" "$tmp/err")"
  [ ! -s "$tmp/err" ] || fail "dpkg --unpack wrote on stderr: $(cat "$tmp/err")"
  # What a browser finds while an upgrade of many packages is between
  # unpacking and configuring.
  while read -r f; do names "$f" "$relay"; done <"$tmp/old-written"
  if [ ! -x "$relay" ] || [ -e "$old_relay" ]; then fail "the relay is not where the manifests say"; fi

  step "dpkg --configure: no question, nothing said, the ids added by hand kept"
  dpkg --configure corvanthel-relay </dev/null >"$tmp/out" 2>&1 || fail "dpkg --configure: $(cat "$tmp/out")"
  if holds -e "Configuration file" -e "corvanthel-relay:" <"$tmp/out"; then fail "dpkg --configure said: $(cat "$tmp/out")"; fi
  cut -d" " -f2 "$tmp/expected" | while read -r f; do
    dpkg -S "$f" | holds "^corvanthel-relay: $f\$" || fail "$f is not the package's"
    names "$f" "$relay"
    # Beside it only it: no .dpkg-dist, no record of folders (the package's now).
    [ "$(ls -A "${f%/*}")" = org.corvanthel.relay.json ] || fail "beside $f: $(ls -A "${f%/*}")"
  done
  grep -qF "chrome-extension://$other_id/" "$chromium" || fail "the id added by hand is gone: $(cat "$chromium")"
  names "$chrome" "$relay"
  # The one file changed since the package made it: the one the id was added to.
  [ "$(dpkg --verify corvanthel-relay | awk '{print $NF}')" = "$chromium" ] ||
    fail "dpkg --verify: $(dpkg --verify corvanthel-relay)"
  [ ! -e /var/lib/corvanthel-relay ] || fail "the hand-over left /var/lib/corvanthel-relay"

  step "dpkg -i this package again: no question"
  dpkg -i "$relay_deb" </dev/null >"$tmp/out" 2>&1 || fail "dpkg -i again: $(cat "$tmp/out")"
  grep -qF "chrome-extension://$other_id/" "$chromium" || fail "the id added by hand is gone"

  step "dpkg -r keeps the configuration files; dpkg -P leaves nothing"
  dpkg -r corvanthel-relay </dev/null >/dev/null
  [ ! -e /usr/lib/mozilla/native-messaging-hosts/org.corvanthel.relay.json ] || fail "Firefox's manifest stayed"
  [ -e "$chromium" ] || fail "dpkg -r took a configuration file"
  dpkg -P corvanthel-relay </dev/null >/dev/null
  rm -r /opt/google
  system_state >"$tmp/after"
  same_tree "after the upgrade and the purge" "$tmp/before" "$tmp/after"
}

handover_test() {
  packages_in "$1"
  relay_deb=$(ls "$tmp"/deb/corvanthel-relay_*.deb)
  dpkg-deb -x "$relay_deb" "$tmp/root"
  dpkg-deb -e "$relay_deb" "$tmp/control"
  local register=$tmp/root/usr/bin/corvanthel-register family file

  step "the package's manifests"
  [ -x "$tmp/root$relay" ] || fail "no relay at $relay"
  [ ! -e "$tmp/root$old_relay" ] || fail "the relay is still in /usr/bin"
  # The ids the package was built with, by family.
  local -A ids=([chromium]="" [firefox]="")
  # shellcheck disable=SC2046  # a list of options
  set -- $(cat "$tmp/deb/ids")
  while [ $# -ge 2 ]; do
    case "$1" in
      --extension-id) ids[chromium]+=" --extension-id $2" ;;
      --firefox-id) ids[firefox]+=" --firefox-id $2" ;;
      *) fail "the shared packages' ids: $(cat "$tmp/deb/ids")" ;;
    esac
    shift 2
  done
  # Every system folder the package's corvanthel-register writes, for each
  # family it has ids of (Debian's Firefox reads /usr/lib alone), but
  # /etc/opt, where a Debian package puts nothing.
  for family in chromium firefox; do
    [ -n "${ids[$family]}" ] || continue
    # shellcheck disable=SC2086  # a list of options
    "$register" register --system --dry-run --json --browser all ${ids[$family]} --relay /usr/bin/true |
      field_of would_write path | grep -v '^/etc/opt/' | sed "s|^|$family |"
  done | LC_ALL=C sort -u >"$tmp/expected"
  [ "$(wc -l <"$tmp/expected")" -ge 2 ] || fail "no system folders: $(cat "$tmp/expected")"
  (cd "$tmp/root" && find . -name org.corvanthel.relay.json | sed 's|^\.||') | LC_ALL=C sort >"$tmp/shipped"
  diff -u <(cut -d' ' -f2 "$tmp/expected") "$tmp/shipped" || fail "the package's manifests are not one a system folder"
  # The bytes corvanthel-register writes for those ids and that relay, so
  # that the postinst's refresh leaves each as dpkg has it.
  while read -r family file; do
    mkdir -p "$tmp/written/$family"
    # shellcheck disable=SC2086  # a list of options
    "$register" register --dir "$tmp/written/$family" --family "$family" ${ids[$family]} \
      --relay "$tmp/root$relay" >/dev/null || fail "register --dir for $family"
    sed "s|\"$tmp/root$relay\"|\"$relay\"|" "$tmp/written/$family/org.corvanthel.relay.json" >"$tmp/want.json"
    cmp -s "$tmp/want.json" "$tmp/root$file" || { diff -u "$tmp/want.json" "$tmp/root$file" >&2; fail "$file"; }
  done <"$tmp/expected"
  diff -u <(grep ' /etc/' "$tmp/expected" | cut -d' ' -f2) <(LC_ALL=C sort "$tmp/control/conffiles" 2>/dev/null) ||
    fail "the configuration files are not the manifests under /etc"
  echo "$(wc -l <"$tmp/shipped") manifests, each what corvanthel-register writes, those under /etc configuration files"

  step "a build with no id in packaging/extension-ids: no manifest, no hand-over"
  copy_source_tree "$source" "$tmp/no-ids"
  grep '^#' "$source/packaging/extension-ids" >"$tmp/no-ids/packaging/extension-ids"
  cmake -S "$tmp/no-ids" -B "$tmp/no-ids-build" -DBUILD_TESTING=OFF -DRELAY_MOZILLA_LIB=lib \
    -DRELAY_HELPER_DIR=libexec/corvanthel >"$tmp/out" 2>&1 || fail "cmake: $(tail "$tmp/out")"
  DESTDIR=$tmp/no-ids-root cmake --install "$tmp/no-ids-build" --component manifests >/dev/null
  [ ! -e "$tmp/no-ids-root" ] || fail "installed with no id: $(find "$tmp/no-ids-root" -type f)"
  [ ! -s "$tmp/no-ids-build/packaging/manifests.list" ] || fail "manifests with no id"
  if holds -E '^ +hand_over [a-z]' <"$tmp/no-ids-build/packaging/deb/preinst"; then fail "a hand-over with no manifest"; fi

  if ! can_unshare; then
    echo "skipped: dpkg install, upgrade and purge need root and a mount namespace"
    exit 77
  fi
  old_package "$tmp/old" "$tmp/old.deb"
  export relay_deb relay old_relay chromium chrome
  in_namespace handover_system
}

handover_test "$@"
