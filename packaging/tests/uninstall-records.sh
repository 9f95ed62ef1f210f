#!/usr/bin/env bash
# uninstall-records.sh
#   install.sh --uninstall as a user, with records planted in its prefix that
#   name paths outside it and root's work: none of it is done.
# Exit status: 0 passed, 1 failed, 2 a usage error, 77 skipped (where what it
# needs is missing).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.bash
. "$(dirname "$0")/lib.bash"
arguments 0 "takes no arguments" "$@"


# --uninstall with planted records, run as a user (nobody) whose PATH has a
# sudo that only notes that it was asked. Root's work is never done for what
# a user could have written, and nothing outside the prefix is removed.
uninstall_records_test() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: plants records of another user and of root, which takes root"
    exit 77
  fi
  local user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  "${user[@]}" test -r "$source/scripts/install.sh" ||
    { echo "skipped: the source tree cannot be read by nobody"; exit 77; }
  user_path
  mkdir "$tmp/sudo-path"
  cp -P "$tmp"/path/* "$tmp/sudo-path/"
  printf '#!/bin/sh\necho "sudo $*" >>%s/sudo.log\nexit 1\n' "$tmp" >"$tmp/sudo-path/sudo"
  chmod 0755 "$tmp/sudo-path/sudo"
  touch "$tmp/sudo.log" "$tmp/register.log"
  chmod 0666 "$tmp/sudo.log" "$tmp/register.log"
  local owner
  for owner in nobody root; do
    step "--uninstall as a user, with a record of $owner's planted in the user's prefix"
    local home=$tmp/$owner-home
    local prefix=$home/.local outside=$tmp/$owner-outside
    mkdir -p "$prefix/bin" "$prefix/share/corvanthel" "$prefix/share/man/man8" "$outside" "${prefix}x"
    echo beside >"${prefix}x/kept"
    echo relay >"$prefix/bin/corvanthel-relay"
    printf '#!/bin/sh\necho "$*" >>%s/register.log\n' "$tmp" >"$prefix/bin/corvanthel-register"
    chmod 0755 "$prefix/bin/corvanthel-register"
    echo outside >"$outside/kept"
    echo escaped >"$home/escaped"
    ln -s "$outside" "$prefix/through-link"
    echo page >"$prefix/share/man/man8/corvanthel.8.gz"
    # Each line that asks for something this user's uninstall must not do.
    local planted=(
      "file $outside/kept"                       # outside the prefix
      "file ${prefix}x/kept"                     # beside it, its name a prefix of this one
      "file $prefix/../escaped"                  # out of it through ..
      "file $prefix/through-link/kept"           # out of it through a link
      "file /opt/corvanthel/bin/corvanthel"      # root's, outside the prefix
      "file $prefix/share/man/man8/corvanthel.8.gz"  # root's, under the prefix
      "registered system"                        # root's
    )
    {
      echo "file $prefix/bin/corvanthel-relay"
      echo "file $prefix/bin/corvanthel-register"
      printf '%s\n' "${planted[@]}"
      echo "registered user"
      echo "dir $prefix/bin"
    } >"$prefix/share/corvanthel/install-manifest"
    chown -R 65534:65534 "$home" "$outside"
    chown -R 0:0 "$prefix/share/man/man8"
    [ "$owner" = nobody ] || chown 0:0 "$prefix/share/corvanthel/install-manifest"
    : >"$tmp/sudo.log"
    : >"$tmp/register.log"
    local status=0
    "${user[@]}" env -i HOME="$home" USER=tester PATH="$tmp/sudo-path" LANG=C.UTF-8 \
      bash "$source/scripts/install.sh" --uninstall >"$tmp/out" 2>"$tmp/err" || status=$?
    cat "$tmp/out" "$tmp/err"
    [ ! -s "$tmp/sudo.log" ] || fail "sudo was asked: $(cat "$tmp/sudo.log")"
    [ "$(cat "$tmp/register.log")" = unregister ] ||
      fail "corvanthel-register was run as: $(cat "$tmp/register.log")"
    [ "$status" -eq 1 ] || fail "status $status with lines left alone"
    holds "left alone: the system-wide registration" <"$tmp/err" || fail "the system-wide entry not said"
    for f in "$outside/kept" "${prefix}x/kept" "$home/escaped" "$prefix/share/man/man8/corvanthel.8.gz"; do
      [ -e "$f" ] || fail "removed $f"
    done
    local line
    for line in "${planted[@]}"; do
      [ "${line#file }" = "$line" ] || holds -F "left alone: ${line#file } (" <"$tmp/err" ||
        fail "$line: left alone without a word"
    done
    [ ! -e "$prefix/bin/corvanthel-relay" ] || fail "the relay, the user's own, stayed"
    echo "$owner's record: nothing outside the prefix, nothing as root"
  done

  step "--uninstall as root, with a record of root's in a user's prefix"
  local home=$tmp/root-run-home
  local prefix=$home/.local
  mkdir -p "$prefix/bin" "$prefix/share/corvanthel"
  printf '#!/bin/sh\necho "$*" >>%s/register.log\n' "$tmp" >"$prefix/bin/corvanthel-register"
  chmod 0755 "$prefix/bin/corvanthel-register"
  echo "registered user" >"$prefix/share/corvanthel/install-manifest"
  chown -R 65534:65534 "$home"
  chown 0:0 "$prefix/share/corvanthel/install-manifest"
  : >"$tmp/register.log"
  status=0
  HOME=$home bash "$source/scripts/install.sh" --uninstall --prefix "$prefix" >"$tmp/out" 2>"$tmp/err" || status=$?
  cat "$tmp/out" "$tmp/err"
  [ ! -s "$tmp/register.log" ] || fail "root ran the user's corvanthel-register: $(cat "$tmp/register.log")"
  [ "$status" -eq 1 ] || fail "status $status with the registration left alone"
  holds -F "left alone: the registration for root" <"$tmp/err" || fail "the registration left without a word"
  echo "root's uninstall: no program a user could have replaced is run as root"
}

uninstall_records_test
