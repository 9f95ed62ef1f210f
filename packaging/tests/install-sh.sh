#!/usr/bin/env bash
# install-sh.sh TREE
#   scripts/install.sh for a user in a scratch HOME, --uninstall, compared the
#   same way; its refusals (--system without root, a home prefix for
#   --system, --with-standin over a daemon that is not the stand-in). Its
#   build folder is TREE, the one install-tree.sh built, which each run
#   rebuilds for its prefix, warning-clean.
# Exit status: 0 passed, 1 failed, 2 a usage error, 77 skipped (where what it
# needs is missing).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.bash
. "$(dirname "$0")/lib.bash"
arguments 1 "takes TREE" "$@"


# Runs install.sh as the test user with a scratch HOME and a plain PATH
# without sudo: the user has neither root nor a way to it.
as_user() {
  local home=$1
  shift
  "${user_cmd[@]}" env -i HOME="$home" USER=tester PATH="$tmp/path" LANG=C.UTF-8 \
    bash "$source/scripts/install.sh" "$@"
}

# install.sh --with-standin as root into $prefix (the caller's), its output
# in $tmp/out.
run_install() {
  HOME=$tmp/root-home bash "$source/scripts/install.sh" --prefix "$prefix" --build "$build" \
    --with-standin "$@" >"$tmp/out" 2>&1
}

# What the last install.sh run built: no warning in its log.
built_clean() { no_warnings "$build/install-build.log"; }

# In a private /opt (in_namespace): --with-standin over a daemon that is
# not the stand-in, refused, forced, and taken away again.
standin_in_private_opt() {
  local prefix=$tmp/root-prefix standin_record=/opt/corvanthel/standin-install-manifest in_prefix
  mount -t tmpfs -o mode=0755 tmpfs /opt
  mkdir -p /opt/corvanthel/bin
  printf "#!/bin/sh\necho the real daemon\n" >/opt/corvanthel/bin/corvanthel
  chmod 0755 /opt/corvanthel/bin/corvanthel
  cp /opt/corvanthel/bin/corvanthel "$tmp/foreign"
  if run_install; then fail "--with-standin replaced a foreign daemon: $(cat "$tmp/out")"; fi
  grep -q "is not the stand-in" "$tmp/out" || fail "no reason given: $(cat "$tmp/out")"
  cmp -s "$tmp/foreign" /opt/corvanthel/bin/corvanthel || fail "the foreign daemon was changed"
  [ ! -e "$prefix" ] || fail "installed before refusing"

  run_install --force || fail "--with-standin --force: $(cat "$tmp/out")"
  built_clean
  # The stand-in is root's work: its list is root's, beside it, not the prefix's.
  [ "$(stat -c "%U %a" "$standin_record")" = "root 644" ] || fail "no stand-in record of root's"
  grep -qx "prefix $prefix" "$standin_record" || fail "stand-in record: $(cat "$standin_record")"
  grep -qx "file /opt/corvanthel/bin/corvanthel" "$standin_record" || fail "stand-in record: $(cat "$standin_record")"
  if grep -q " /opt" "$prefix/share/corvanthel/install-manifest"; then fail "/opt in the prefix's record"; fi
  cmp -s "$tmp/foreign" /opt/corvanthel/bin/corvanthel && fail "--force left the foreign daemon"
  /opt/corvanthel/bin/corvanthel --version | holds "(stand-in)" || fail "not the stand-in at /opt"
  # With the stand-in there, a daemon can be started: no next step is due.
  run_install --browser chromium --extension-id "$chrome_id" ||
    fail "--with-standin over its own stand-in: $(cat "$tmp/out")"
  holds "^chromium: ok: " <"$tmp/out" || fail "not registered: $(cat "$tmp/out")"
  if holds "^next: " <"$tmp/out"; then fail "a next step with the stand-in installed: $(cat "$tmp/out")"; fi

  in_prefix=$(find "$prefix" -type f ! -name install-manifest | wc -l)
  HOME=$tmp/root-home bash "$source/scripts/install.sh" --uninstall --prefix "$prefix" >"$tmp/out" 2>&1 ||
    fail "--uninstall: $(cat "$tmp/out")"
  cat "$tmp/out"
  # Each file counted where it was: the prefix's, and the stand-in apart.
  holds -x "removed $in_prefix files installed in $prefix, and the folders the install made" <"$tmp/out" ||
    fail "not $in_prefix files counted in $prefix: $(cat "$tmp/out")"
  holds -x "removed the stand-in daemon at /opt/corvanthel/bin/corvanthel" <"$tmp/out" || fail "the stand-in not said"
  [ ! -e /opt/corvanthel/bin/corvanthel ] || fail "the stand-in stayed"
  [ ! -e "$standin_record" ] || fail "the stand-in record stayed"
  [ -d /opt/corvanthel/bin ] || fail "a folder the install did not make was removed"
  [ ! -e "$prefix" ] || fail "left in the prefix: $(find "$prefix")"
  echo "--with-standin: refused, forced, taken away again"
}

# Over overlays of /etc and /usr, on a machine with an earlier install's relay
# in /usr/local/bin (in_namespace, after standin_in_private_opt): install.sh
# --system as root, then --uninstall --system, and nothing left.
system_install() {
  local status f
  rm -rf /opt/corvanthel
  plant_machine_relay
  overlay_system etc usr
  [ ! -e /usr/local/bin/corvanthel-relay ] || fail "the machine's /usr/local is seen"
  system_state >"$tmp/system-before"

  step "install.sh --system over a corvanthel-client it did not install"
  printf "#!/bin/sh\necho not the install's\n" >/usr/local/bin/corvanthel-client
  chmod 0755 /usr/local/bin/corvanthel-client
  cp /usr/local/bin/corvanthel-client "$tmp/planted-client"
  status=0
  HOME=$tmp/root-home bash "$source/scripts/install.sh" --system --build "$build" \
    --extension-id "$chrome_id" --browser chromium >"$tmp/out" 2>"$tmp/err" || status=$?
  [ "$status" -eq 1 ] || fail "replaced a file it did not install (status $status): $(cat "$tmp/out" "$tmp/err")"
  holds -Fx "install.sh: /usr/local/bin/corvanthel-client is there and this script did not install it; left alone (--force replaces it)" \
    <"$tmp/err" || fail "the refusal: $(cat "$tmp/err")"
  cmp -s /usr/local/bin/corvanthel-client "$tmp/planted-client" || fail "the planted corvanthel-client was changed"
  [ ! -e /usr/local/bin/corvanthel-relay ] || fail "installed before refusing"
  rm /usr/local/bin/corvanthel-client
  HOME=$tmp/root-home bash "$source/scripts/install.sh" --system --build "$build" \
    --extension-id "$chrome_id" --firefox-id "$firefox_id" --browser chromium --browser firefox \
    >"$tmp/out" 2>&1 || fail "install.sh --system: $(cat "$tmp/out")"
  built_clean
  # Firefox has two system folders here; the check names each browser once.
  holds -x "== corvanthel-register check --system --browser chromium --browser firefox" <"$tmp/out" ||
    fail "the check command: $(grep "^== " "$tmp/out")"
  for f in /etc/chromium/native-messaging-hosts/org.corvanthel.relay.json \
           /usr/lib/mozilla/native-messaging-hosts/org.corvanthel.relay.json; do
    grep -qF "\"path\": \"/usr/local/bin/corvanthel-relay\"" "$f" || fail "$f: $(cat "$f" 2>&1)"
  done
  HOME=$tmp/root-home bash "$source/scripts/install.sh" --uninstall --system >"$tmp/out" 2>&1 ||
    fail "--uninstall --system: $(cat "$tmp/out")"
  system_state >"$tmp/system-after"
  same_tree "after --uninstall --system" "$tmp/system-before" "$tmp/system-after"
}

standin_and_system() {
  standin_in_private_opt
  step "install.sh --system as root, then --uninstall --system, over overlays of /usr and /etc"
  system_install
}

install_sh_test() {
  local tree=$1
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: runs install.sh as another user in a scratch HOME, which takes root"
    exit 77
  fi
  user_cmd=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  "${user_cmd[@]}" test -r "$source/scripts/install.sh" ||
    { echo "skipped: the source tree cannot be read by nobody"; exit 77; }
  [ -f "$tree/CMakeCache.txt" ] || fail "no build in $tree: the packaging_install_tree test makes it"
  # The tree is nobody's, but install.sh as root (here after the user's runs,
  # and in install-sh-package.sh, which may run first) rebuilds in it as root.
  # CMake and the compiler replace root's files in nobody's folders, but a
  # folder root made (CMake makes CMakeFiles/pkgRedirects afresh) is closed to
  # nobody: all of it handed back before the user's runs.
  chown -R 65534:65534 "$tree"
  "${user_cmd[@]}" test -w "$tree" || { echo "skipped: nobody cannot reach $tree"; exit 77; }
  user_path
  local home=$tmp/home build=$tree empty=$tmp/empty-build
  # Chromium and Firefox have been used here: their folders make them the
  # browsers found.
  mkdir -p "$home/.config/chromium" "$home/.mozilla" "$empty"
  chown -R 65534:65534 "$home" "$empty"
  snapshot "$home" >"$tmp/home-before"

  step "install.sh --system without root or sudo"
  # A folder of its own, empty, so that one built in shows.
  if as_user "$home" --system --build "$empty" --extension-id "$chrome_id" >"$tmp/out" 2>&1; then
    fail "--system as a user succeeded: $(cat "$tmp/out")"
  fi
  grep -q "needs root" "$tmp/out" || fail "no reason given: $(cat "$tmp/out")"
  [ -z "$(ls -A "$empty")" ] || fail "--system as a user built before refusing"
  snapshot "$home" >"$tmp/home-now"
  same_tree "refused --system" "$tmp/home-before" "$tmp/home-now"

  step "install.sh --system --prefix in a home, as root"
  if HOME=$home bash "$source/scripts/install.sh" --system --prefix "$home/.local" --build "$build" \
       --extension-id "$chrome_id" >"$tmp/out" 2>&1; then
    fail "--system with a home prefix succeeded: $(cat "$tmp/out")"
  fi
  grep -q "needs a system prefix, not $home/.local in a home folder" "$tmp/out" || fail "no reason given: $(cat "$tmp/out")"
  snapshot "$home" >"$tmp/home-now"
  same_tree "refused home prefix" "$tmp/home-before" "$tmp/home-now"

  step "install.sh for a user over a corvanthel-client of the user's own"
  mkdir -p "$home/.local/bin"
  printf '#!/bin/sh\necho mine\n' >"$home/.local/bin/corvanthel-client"
  chown -R 65534:65534 "$home/.local"
  cp "$home/.local/bin/corvanthel-client" "$tmp/own-client"
  local status=0
  as_user "$home" --build "$build" --extension-id "$chrome_id" >"$tmp/out" 2>"$tmp/err" || status=$?
  [ "$status" -eq 1 ] || fail "replaced the user's own file (status $status): $(cat "$tmp/out" "$tmp/err")"
  holds -Fx "install.sh: $home/.local/bin/corvanthel-client is there and this script did not install it; left alone (install in another --prefix)" \
    <"$tmp/err" || fail "the refusal: $(cat "$tmp/err")"
  cmp -s "$home/.local/bin/corvanthel-client" "$tmp/own-client" || fail "the user's corvanthel-client was changed"
  [ "$(ls -A "$home/.local/bin")" = corvanthel-client ] || fail "installed before refusing: $(ls -A "$home/.local/bin")"
  built_clean
  rm -r "$home/.local"

  step "install.sh for a user (no Firefox id, no daemon, ~/.local/bin not on PATH)"
  as_user "$home" --build "$build" --extension-id "$chrome_id" \
    >"$tmp/out" 2>&1 || fail "install.sh: $(cat "$tmp/out")"
  cat "$tmp/out"
  built_clean
  grep -n '[[:blank:]]$' "$tmp/out" && fail "output lines with trailing blanks"
  grep -qx "firefox: not asked for (no --firefox-id given)" "$tmp/out" || fail "firefox not reported as not asked for"
  grep -q "^next: " "$tmp/out" || fail "no next step without a daemon"
  grep -q "^note: $home/.local/bin is not on PATH" "$tmp/out" || fail "no PATH hint"
  local bin=$home/.local/bin
  for f in corvanthel-relay corvanthel-register corvanthel-client; do
    [ -x "$bin/$f" ] || fail "$f not installed"
    file "$bin/$f" | holds ', stripped' || fail "$f not stripped: $(file "$bin/$f")"
  done
  grep -qF "\"path\": \"$bin/corvanthel-relay\"" \
    "$home/.config/chromium/NativeMessagingHosts/org.corvanthel.relay.json" || fail "not registered"
  local record=$home/.local/share/corvanthel/install-manifest
  [ "$(stat -c '%U %a' "$record")" = "nobody 644" ] || fail "record: $(stat -c '%U %a' "$record")"
  grep -qx "file $bin/corvanthel-relay" "$record" || fail "record lacks the relay: $(cat "$record")"

  step "install.sh again, then --uninstall"
  as_user "$home" --build "$build" --extension-id "$chrome_id" >/dev/null 2>&1 ||
    fail "second install.sh"
  as_user "$home" --uninstall >"$tmp/out" 2>&1 || fail "--uninstall: $(cat "$tmp/out")"
  cat "$tmp/out"
  snapshot "$home" >"$tmp/home-after"
  same_tree "after uninstall" "$tmp/home-before" "$tmp/home-after"

  if ! can_unshare; then
    echo "skipped: --with-standin needs a private /opt (root and a mount namespace)"
    exit 77
  fi
  step "install.sh --with-standin over a daemon that is not the stand-in, in a private /opt"
  export build
  in_namespace standin_and_system
}

install_sh_test "$@"
