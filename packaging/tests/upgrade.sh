#!/usr/bin/env bash
# upgrade.sh BUILD_DIR PACKAGES
#   builds 49ec1ce's packages with that commit's own command (kept in
#   BUILD_DIR/released-49ec1ce, so a second run does not build them again);
#   then, as root in a private mount namespace with overlays of /usr, /etc
#   and /var and a tmpfs on /opt: installs them and registers with ids,
#   upgrades to the packages in PACKAGES, downgrades back (running the
#   command it gives for the manifests the released package does not write
#   again), upgrades again, then the relay to a later version, removes and
#   purges. Each registration keeps its ids and names the package's relay
#   throughout; the removal keeps the configuration files; at the end
#   nothing of either version stays.
# Exit status: 0 passed, 1 failed, 2 a usage error, 77 skipped (without root
# and a mount namespace, or outside a git checkout).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.bash
. "$(dirname "$0")/lib.bash"
arguments 2 "takes BUILD_DIR and PACKAGES" "$@"

released=49ec1ce
other_id=ponmlkjihgfedcbaponmlkjihgfedcba
other_firefox_id=other-test@corvanthel.org
chromium=/etc/chromium/native-messaging-hosts/org.corvanthel.relay.json
firefox=/usr/lib/mozilla/native-messaging-hosts/org.corvanthel.relay.json
firefox64=/usr/lib64/mozilla/native-messaging-hosts/org.corvanthel.relay.json

# The released packages into CACHE, built as that commit's README says, from
# what the commit holds alone, with ids (its postinst registers for them);
# left as they are when CACHE holds them, built with these arguments.
released_packages() {  # cache
  local cache=$1
  local -a args=("-DRELAY_CHROME_EXTENSION_IDS=$chrome_id" "-DRELAY_FIREFOX_EXTENSION_IDS=$firefox_id")
  if [ "$(cat "$cache/args" 2>/dev/null)" = "${args[*]}" ] &&
     ls "$cache"/corvanthel-relay_*.deb "$cache"/corvanthel-standin_*.deb >/dev/null 2>&1; then
    step "$released's packages, built before, from $cache"
    return
  fi
  step "$released's packages: bash packaging/build-deb.sh ${args[*]}"
  mkdir "$tmp/released"
  git -C "$source" archive "$released" | tar -x -C "$tmp/released"
  if ! (cd "$tmp/released" && umask 022 && TZ=UTC LC_ALL=C.UTF-8 \
          bash packaging/build-deb.sh "${args[@]}" >"$tmp/build.log" 2>&1); then
    cat "$tmp/build.log" >&2
    fail "$released's build-deb.sh failed"
  fi
  rm -rf "$cache" "$cache.new"
  mkdir -p "$cache.new"
  cp "$tmp"/released/build/package/*.deb "$cache.new/"
  printf '%s\n' "${args[*]}" >"$cache.new/args"
  mv "$cache.new" "$cache"
  rm -rf "$tmp/released"
}

# The relay a manifest names.
path_in() { sed -n 's/^ *"path": "\(.*\)",*$/\1/p' "$1"; }
# dpkg -i, its output kept in $tmp/out.
dpkg_i() {  # label, .deb...
  local label=$1
  shift
  dpkg -i "$@" >"$tmp/out" 2>&1 || fail "$label: dpkg -i: $(cat "$tmp/out")"
}
# Every manifest the packages and their scripts left (in the writable
# layers) names an executable relay that the relay package holds; the two
# registered keep their ids, Firefox's those given too.
works() {  # label, Firefox id...
  local manifest path count=0 id
  while read -r manifest; do
    path=$(path_in "$manifest")
    [ -f "$path" ] || fail "$1: $manifest names $path, no file: $(cat "$manifest")"
    [ -x "$path" ] || fail "$1: $manifest names $path, no executable"
    dpkg -S "$path" 2>/dev/null | holds "^corvanthel-relay: " ||
      fail "$1: $manifest names $path, not the relay package's"
    count=$((count + 1))
  done < <(changed_system | grep -E '/org\.corvanthel\.relay\.json f ' | cut -d' ' -f1)
  for id in "chrome-extension://$chrome_id/" "chrome-extension://$other_id/"; do
    grep -qF "\"$id\"" "$chromium" || fail "$1: $chromium lacks $id: $(cat "$chromium")"
  done
  for id in "$firefox_id" "${@:2}"; do
    grep -qF "\"$id\"" "$firefox" || fail "$1: $firefox lacks $id: $(cat "$firefox")"
  done
  echo "$1: $count manifests name the package's relay and keep their ids"
}
# What this build writes for Firefox is /usr/lib/mozilla alone: the released
# folder is gone, with its record and the folders made for it.
no_former_folder() {  # label
  [ ! -e /usr/lib64/mozilla ] || fail "$1: left in /usr/lib64/mozilla: $(find /usr/lib64/mozilla)"
}

# As root in a private mount namespace (in_namespace): the released packages
# and these, each over the other, over overlays of /etc, /usr and /var and a
# private /opt, the system compared with before at the end.
upgrade_system() {  # released relay, released stand-in, relay, stand-in, later relay
  local old_relay=$1 old_standin=$2 new_relay=$3 new_standin=$4 later_relay=$5 f
  overlay_system etc usr var
  mount -t tmpfs -o mode=0755 tmpfs /opt
  # Where the released register wrote both Firefox folders.
  [ -d /usr/lib64 ] || mkdir /usr/lib64
  [ ! -L /usr/lib64 ] || fail "/usr/lib64 is a link here: the released register wrote one Firefox folder"
  # man-db's trigger rebuilds its index (in /var/cache, which no verdict
  # reads) after every dpkg run, nine tenths of this test's time: off here,
  # as man-db/auto-update false sets it.
  rm -f /var/lib/man-db/auto-update
  system_state >"$tmp/before"
  export DEBIAN_FRONTEND=noninteractive

  step "dpkg -i the released packages ($released), register with ids"
  dpkg_i released "$old_relay" "$old_standin"
  corvanthel-register register --system --browser chromium --browser firefox \
    --extension-id "$chrome_id" --extension-id "$other_id" --firefox-id "$firefox_id" >"$tmp/out" 2>&1 ||
    fail "the released register: $(cat "$tmp/out")"
  for f in "$firefox" "$firefox64" "${firefox64%/*}/.org.corvanthel.relay.folders"; do
    [ -f "$f" ] || fail "the released register did not write $f: $(cat "$tmp/out")"
  done
  # An id added in the released folder alone goes on with the upgrade.
  corvanthel-register register --system --dir "${firefox64%/*}" --family firefox \
    --firefox-id "$other_firefox_id" >"$tmp/out" 2>&1 || fail "the released register: $(cat "$tmp/out")"
  grep -qF "\"$other_firefox_id\"" "$firefox64" || fail "$firefox64 lacks $other_firefox_id: $(cat "$firefox64")"
  works released

  step "dpkg -i these packages over them"
  dpkg_i upgrade "$new_relay" "$new_standin"
  works upgraded "$other_firefox_id"
  no_former_folder upgraded

  step "dpkg -i the released packages again: a downgrade, and the command it gives"
  dpkg_i downgrade "$old_relay" "$old_standin"
  # The released postinst refreshes what it finds, and the manifests under
  # /usr/lib were these packages' files: Firefox's is gone until the
  # command said is run.
  [ ! -e "$firefox" ] || fail "downgraded: $firefox stayed: $(cat "$firefox")"
  local fix
  fix=$(sed -n 's/^corvanthel-relay: .* run: //p' "$tmp/out")
  [ -n "$fix" ] || fail "downgraded: no command for the manifests under /usr/lib: $(cat "$tmp/out")"
  sh -c "$fix" >"$tmp/fix" 2>&1 || fail "downgraded: $fix: $(cat "$tmp/fix")"
  works downgraded "$other_firefox_id"

  step "dpkg -i these packages again"
  dpkg_i "second upgrade" "$new_relay" "$new_standin"
  works "upgraded again" "$other_firefox_id"
  no_former_folder "upgraded again"

  step "dpkg -i a later relay package over these: the ids added under /usr stay"
  dpkg_i later "$later_relay"
  works later "$other_firefox_id"
  [ ! -e /var/lib/corvanthel-relay ] || fail "later: the hand-over stayed: $(find /var/lib/corvanthel-relay)"

  step "the released register, run from its package beside these, writes both Firefox folders again; dpkg -r"
  dpkg-deb -x "$old_relay" "$tmp/released-root"
  "$tmp/released-root/usr/bin/corvanthel-register" register --system --browser firefox \
    --firefox-id "$firefox_id" --relay "$(path_in "$firefox")" \
    >"$tmp/out" 2>&1 || fail "the released register: $(cat "$tmp/out")"
  [ -f "$firefox64" ] || fail "the released register did not write $firefox64: $(cat "$tmp/out")"
  dpkg -r corvanthel-relay corvanthel-standin >"$tmp/out" 2>&1 || fail "dpkg -r: $(cat "$tmp/out")"
  [ ! -e "$firefox" ] || fail "dpkg -r left $firefox"
  # Chromium's manifest is a configuration file of the package: dpkg -r
  # keeps it (with its ids, for a reinstall) until the purge.
  dpkg-query -W -f='${Conffiles}\n' corvanthel-relay | holds -F " $chromium " ||
    fail "dpkg -r left $chromium, no configuration file of the package"
  no_former_folder removed
  rm -r "$tmp/released-root"

  step "dpkg -P"
  dpkg -P corvanthel-relay corvanthel-standin >"$tmp/out" 2>&1 || fail "dpkg -P: $(cat "$tmp/out")"
  system_state >"$tmp/after"
  same_tree "after purge" "$tmp/before" "$tmp/after"
}

upgrade_test() {
  local build=$1 packages=$2
  if ! can_unshare; then
    echo "skipped: dpkg install, upgrade and purge need root and a mount namespace"
    exit 77
  fi
  if ! git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
    echo "skipped: $source is no git checkout, so it holds no $released to build"
    exit 77
  fi
  git -C "$source" cat-file -e "$released^{commit}" 2>/dev/null ||
    fail "$released is not in $source's history (a shallow clone?): git fetch --unshallow"
  packages_in "$packages"
  released_packages "$build/released-$released"
  local old_relay old_standin new_relay new_standin
  old_relay=$(ls "$build/released-$released"/corvanthel-relay_*.deb)
  old_standin=$(ls "$build/released-$released"/corvanthel-standin_*.deb)
  new_relay=$(ls "$tmp"/deb/corvanthel-relay_*.deb)
  new_standin=$(ls "$tmp"/deb/corvanthel-standin_*.deb)
  dpkg --compare-versions "$(dpkg-deb -f "$new_relay" Version)" gt "$(dpkg-deb -f "$old_relay" Version)" ||
    fail "$(dpkg-deb -f "$new_relay" Version) is no upgrade of $(dpkg-deb -f "$old_relay" Version)"
  # The relay package at a later version: the same files.
  local later_relay=$tmp/later/corvanthel-relay_later.deb
  mkdir "$tmp/later"
  dpkg-deb -R "$new_relay" "$tmp/later/tree"
  sed -i 's/^Version: .*/&.1/' "$tmp/later/tree/DEBIAN/control"
  dpkg-deb -b --root-owner-group "$tmp/later/tree" "$later_relay" >/dev/null
  export released other_id other_firefox_id chromium firefox firefox64
  in_namespace upgrade_system "$old_relay" "$old_standin" "$new_relay" "$new_standin" "$later_relay"
}

upgrade_test "$@"
