# shellcheck shell=bash
# What the package tests share; each script in this folder sources it first.
# The scripts use these names, so shellcheck, reading this file alone, would
# call them unused.
# shellcheck disable=SC2034

tests=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
here=$(dirname "$tests")       # packaging/
source=$(dirname "$here")      # the source tree
script_name=$(basename "$0")
# shellcheck source-path=SCRIPTDIR source=../source-tree.bash
. "$here/source-tree.bash"

usage() { echo "$script_name: $*" >&2; exit 2; }
# arguments COUNT WHAT "$@": --help prints the calling script's opening
# comment; any count but COUNT is a usage error that says WHAT it takes.
arguments() {
  local count=$1 what=$2
  shift 2
  case "${1:-}" in
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) usage "unknown option $1 (see --help)" ;;
  esac
  [ $# -eq "$count" ] || usage "$what (see --help)"
  [ ${#noise_dirs[@]} -eq 0 ] || start_noise
}

chrome_id=abcdefghijklmnopabcdefghijklmnop
firefox_id=relay-test@corvanthel.org
tmp=$(mktemp -d)
chmod 0755 "$tmp"
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# What every --version says after its first line.
licence_lines="Copyright 2026 corvanthel maintainers
License: Apache-2.0 <https://www.apache.org/licenses/LICENSE-2.0>"
step() { echo "== $*"; }
# grep -q for a whole stream: grep -q stops at the first match, and the writer,
# still writing, would then die of SIGPIPE and fail the pipeline (pipefail).
holds() { local text; text=$(cat); grep -q "$@" <<<"$text"; }

# The FIELD of each of corvanthel-register's --json lines of KIND, one a line:
# the tests ask the tool for values, never read its sentences.
field_of() {  # kind, field
  python3 -c '
import json, sys
for text in sys.stdin:
    try:
        line = json.loads(text)
    except ValueError:
        continue
    if isinstance(line, dict) and line.get("kind") == sys.argv[1]:
        print(line.get(sys.argv[2], ""))
' "$@"
}
# Paths with their type, mode and owner: enough to see anything added or left.
snapshot() { find "$@" -xdev -printf '%p %y %m %u\n' 2>/dev/null | LC_ALL=C sort; }
same_tree() {  # label, before-file, after-file
  if ! diff -u "$2" "$3" >"$tmp/diff"; then
    cat "$tmp/diff" >&2
    fail "$1: the file system differs from before"
  fi
  echo "$1: the file system is as it was ($(wc -l <"$2") paths compared)"
}

can_unshare() { [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; }
# in_namespace FUNCTION [ARG...]: FUNCTION, as root in a private mount
# namespace whose mounts go with it, in a shell that has every function of
# this one, this file's variables and those the caller exported. A named
# function, not a string of code, so that shellcheck reads it like the rest.
in_namespace() {
  local shared
  shared=$(declare -p tests here source script_name chrome_id firefox_id tmp licence_lines dpkg_books noise_dirs)
  unshare --mount --propagation private bash -c "set -euo pipefail; $shared; $(declare -f); \"\$@\"" \
    "$script_name" "$@"
}

# shellcheck source-path=SCRIPTDIR source=overlay.bash
. "$tests/overlay.bash"
# In a private mount namespace: each folder named (etc, usr, ...) gets a
# writable layer of its own under $tmp/layers over the machine's folder
# (overlay_folders), so what a test writes there goes with the namespace;
# /usr/local, where earlier installs leave their programs, is a root the test
# makes (its usual empty folders), never the machine's. What a test changed
# is read from the writable layers alone (changed_system), so files that
# other processes add to the machine's folders meanwhile change no verdict.
overlay_system() {  # folder...
  overlay_folders "$tmp/layers" "$@"
  if [ -d "$tmp/layers/usr" ]; then
    local local_layer=$tmp/layers/usr-local sub
    mkdir -p "$local_layer/lower" "$local_layer/upper" "$local_layer/work"
    for sub in bin etc games include lib man sbin share src; do mkdir -m 0755 "$local_layer/lower/$sub"; done
    mkdir -p /usr/local
    mount -t overlay overlay \
      -o "lowerdir=$local_layer/lower,upperdir=$local_layer/upper,workdir=$local_layer/work" /usr/local
    echo "/usr/local $local_layer" >>"$tmp/layers/list"
  fi
}
# dpkg keeps its own books (status, its log, its locks, backups of its
# databases, debconf's cache); they change by design and are left out of the
# comparisons.
dpkg_books="^/var/(log|cache)/|^/var/lib/dpkg/(status|status-old|available|available-old|diversions-old|statoverride-old|lock|lock-frontend|triggers/|updates/)"
# A machine where an earlier install left its relay in /usr/local/bin, made
# in the namespace (an overlay of /usr): the package tests pass there too,
# since their /usr/local is their own.
plant_machine_relay() {
  mkdir "$tmp/machine"
  mount -t tmpfs tmpfs "$tmp/machine"
  mkdir -p "$tmp/machine/upper/local/bin" "$tmp/machine/work"
  printf '#!/bin/sh\necho an earlier install\n' >"$tmp/machine/upper/local/bin/corvanthel-relay"
  chmod 0755 "$tmp/machine/upper/local/bin/corvanthel-relay"
  mount -t overlay overlay -o "lowerdir=/usr,upperdir=$tmp/machine/upper,workdir=$tmp/machine/work" /usr
  [ -x /usr/local/bin/corvanthel-relay ] || fail "no relay planted in /usr/local/bin"
}
# What the test's own commands changed under the overlaid folders: each entry
# of a writable layer (a file, a link, a removal, a new folder, a folder of
# another mode or owner) as "PATH TYPE MODE OWNER"; folders copied up alike
# are no change. A removal (an overlay whiteout) has type "removed".
changed_system() {
  local mount_point layer type mode owner path
  while read -r mount_point layer; do
    (cd "$layer/upper" && find . -mindepth 1 -printf '%y %m %u %P\n') |
      while read -r type mode owner path; do
        # /usr/local is a layer of its own, not a change of /usr's.
        [ "$mount_point/$path" != /usr/local ] || continue
        if [ "$type" = d ] && [ -d "$layer/lower/$path" ] && [ ! -L "$layer/lower/$path" ] &&
           [ "$(stat -c '%a %U' "$layer/lower/$path")" = "$mode $owner" ]; then
          continue
        fi
        [ "$type" != c ] || type=removed
        echo "$mount_point/$path $type $mode $owner"
      done
  done <"$tmp/layers/list" | LC_ALL=C sort
}
# The system as the test's commands left it: what they changed under the
# overlays, and all of the private /opt; dpkg's books left out.
system_state() {
  noise_seen
  { changed_system; snapshot /opt; } | grep -Ev "$dpkg_books"
}

# The shared packages: a test fails here, never on another's leftovers, when
# the build has not run.
packages_in() {  # PACKAGES
  if ! { [ -f "$1/ids" ] && ls "$1"/corvanthel-relay_*.deb "$1"/corvanthel-standin_*.deb >/dev/null 2>&1; }; then
    fail "no packages in $1: the packaging_build test makes them"
  fi
  cp -r "$1" "$tmp/deb"
}

# A build log free of warnings: install.sh builds at -O3, where warnings of
# their own show, and without -Werror, so none stops its build. Prints each
# with the lines after it.
no_warnings() {  # log
  local found
  found=$(grep -n -A 2 'warning:' -- "$1") || { echo "no warning in $1"; return 0; }
  printf '%s\n' "$found" >&2
  fail "warnings in the build, $1"
}

# $tmp/path: a PATH of links to the system's commands, sudo left out.
user_path() {
  [ ! -d "$tmp/path" ] || return 0
  mkdir "$tmp/path"
  ln -sf -t "$tmp/path" /usr/bin/* /usr/sbin/* 2>/dev/null || true
  rm -f "$tmp/path/sudo"
}

# PACKAGE_TEST_NOISE=1: other processes at work on the machine, made up. All
# through the test a writer outside its namespace makes and removes files and
# folders in the live /usr, /etc and /var (corvanthel-noise-* folders, gone
# at the end), as a package install or rpm's scratch files would. A verdict
# judged by what the test's own commands wrote does not change; one that
# looks at the live folders does. The test fails unless the noise reached
# the views it judged and changed between them.
noise_dirs=()
if [ "${PACKAGE_TEST_NOISE:-0}" = 1 ]; then
  noise_dirs=("/usr/share/corvanthel-noise-$$" "/etc/corvanthel-noise-$$" "/var/tmp/corvanthel-noise-$$")
fi
# A file and a folder a tenth of a second in each noise folder, each gone
# again three rounds later.
noise_writer() {
  local n=0 d
  while :; do
    for d in "${noise_dirs[@]}"; do
      : >"$d/file-$n"
      mkdir "$d/folder-$n"
      rm -rf "$d/file-$((n - 3))" "$d/folder-$((n - 3))"
    done
    n=$((n + 1))
    sleep 0.1
  done
}
start_noise() {
  trap stop_noise EXIT
  mkdir "${noise_dirs[@]}"
  noise_writer </dev/null >/dev/null 2>&1 &
  noise_pid=$!
}
# What the test judged of the noise, each time it took the system's state.
noise_seen() {
  [ ${#noise_dirs[@]} -gt 0 ] || return 0
  snapshot "${noise_dirs[@]}" | md5sum >>"$tmp/noise-seen"
}
stop_noise() {
  local status=$?
  kill "$noise_pid" 2>/dev/null || true
  wait "$noise_pid" 2>/dev/null || true
  rm -rf "${noise_dirs[@]}"
  if [ "$status" -eq 0 ]; then
    local views=0
    [ ! -f "$tmp/noise-seen" ] || views=$(sort -u "$tmp/noise-seen" | wc -l)
    if [ "$views" -lt 2 ]; then
      echo "FAIL: the noise in ${noise_dirs[*]} changed no view of the system the test took ($views)" >&2
      status=1
    else
      echo "noise: ${noise_dirs[*]} changed all through the test ($views views of it, each its own)"
    fi
  fi
  rm -rf "$tmp"
  exit "$status"
}
