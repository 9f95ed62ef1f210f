#!/usr/bin/env bash
# Builds and installs the relay, corvanthel-register and corvanthel-client,
# registers the relay with the browsers for the given extension ids and checks
# the result; or takes all of that away again.
#
#   bash scripts/install.sh [--extension-id ID]... [--firefox-id ID]... [--browser NAME]...
#                           [--prefix DIR] [--system] [--with-standin [--force]] [--build DIR]
#   bash scripts/install.sh --uninstall [--prefix DIR] [--system]
#   bash scripts/install.sh --help | --version
#
# --prefix        where bin/ and share/ go (default ~/.local; /usr/local as root or with --system)
# --system        register in the browsers' system folders, for every user; the
#                 prefix must then be a system one, owned by root
# --with-standin  also install the stand-in daemon at /opt/corvanthel/bin/corvanthel
#                 (for development); refused over a daemon that is not the stand-in
#                 or is a package's
# --force         replace what has another owner: with --with-standin whatever is
#                 at the stand-in's path; with --system a package's registration,
#                 and a file in the prefix that this script did not install
# --build         the build folder (default build/install)
# --uninstall     take away what this script did: the files under the prefix listed
#                 in PREFIX/share/corvanthel/install-manifest, the system-wide
#                 manifests that start this prefix's relay (not a package's), and
#                 the stand-in, listed in /opt/corvanthel/standin-install-manifest.
#                 Root's part only from records of root's; never a path outside
#                 the record's folder, never through sudo under a user's prefix
# Safe to run again: it rebuilds, reinstalls and rewrites its own manifests.
# Exit status: 0 done, 1 a problem (said on standard error), 2 a usage error.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
self=$source/scripts/install.sh

prefix=
system=0
standin=0
force=0
uninstall=0
build=build/install
register_args=()
browsers=()
# Any failing command under set -e is a problem (1), whatever its status: 2
# is for the usage errors that usage() says.
usage_said=0
usage() { echo "install.sh: $*" >&2; usage_said=1; exit 2; }
stage=
finish() {
  local status=$?
  [ -z "$stage" ] || rm -rf -- "$stage" "$stage.record"
  if [ "$status" -ne 0 ] && [ "$usage_said" -eq 0 ]; then exit 1; fi
}
trap finish EXIT
while [ $# -gt 0 ]; do
  option=$1
  shift
  value=
  case "$option" in
    --*=*) value=${option#*=}; option=${option%%=*}; [ -n "$value" ] || usage "$option needs a value" ;;
    --prefix|--build|--browser|--extension-id|--firefox-id)
      case "${1:-}" in ''|--*) usage "$option needs a value" ;; esac
      value=$1
      shift ;;
  esac
  case "$option" in
    --prefix) prefix=$value ;;
    --build) build=$value ;;
    --browser) browsers+=(--browser "$value") ;;
    --extension-id|--firefox-id) register_args+=("$option" "$value") ;;
    --system|--with-standin|--force|--uninstall|-h|--help|--version)
      [ -z "$value" ] || usage "$option takes no value"
      case "$option" in
        --system) system=1 ;;
        --with-standin) standin=1 ;;
        --force) force=1 ;;
        --uninstall) uninstall=1 ;;
        --version) echo "install.sh $(sed -n 's/^project(corvanthel_relay VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)"
                   printf '%s\n' "Copyright 2026 corvanthel maintainers" \
                     "License: Apache-2.0 <https://www.apache.org/licenses/LICENSE-2.0>"
                   exit 0 ;;
        *) sed -n '2,/^set -euo/p' "$self" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
      esac ;;
    *) usage "unknown argument $option (see --help)" ;;
  esac
done
fail() { echo "install.sh: $*" >&2; exit 1; }
if [ "$uninstall" -eq 1 ] && [ $((standin + force + ${#register_args[@]} + ${#browsers[@]})) -gt 0 ]; then
  usage "--uninstall takes only --prefix and --system"
fi
[ "$force" -eq 0 ] || [ "$standin" -eq 1 ] || [ "$system" -eq 1 ] ||
  usage "--force goes with --with-standin or --system"

uid=$(id -u)
umask 022
as_root=()
if [ "$uid" -ne 0 ]; then
  if command -v sudo >/dev/null; then as_root=(sudo); else as_root=(no_root); fi
fi
no_root() { fail "this needs root, and sudo is not installed: run it as root"; }
# Fails now, before anything is changed, when root is needed and cannot be had.
need_root() {
  [ "${as_root[*]}" != no_root ] || fail "$1 needs root, and sudo is not installed: run it as root"
}

if [ -z "$prefix" ]; then
  if [ "$uid" -eq 0 ] || [ "$system" -eq 1 ]; then prefix=/usr/local; else prefix=$HOME/.local; fi
fi
prefix=$(realpath -m -- "$prefix")
[ "$prefix" != / ] || fail "refusing / as the prefix"

# Whether a path and every folder above it that exists are root's alone:
# owned by root, writable by no one else (or, for a folder above, sticky:
# what root keeps in /tmp is root's), no symbolic link among them. Sets why
# when not.
why=
root_only() {  # path
  local path=$1 owner mode above=0
  while :; do
    if [ -L "$path" ]; then why="$path is a symbolic link"; return 1; fi
    if [ -e "$path" ]; then
      read -r owner mode < <(stat -c '%u %a' -- "$path")
      [ "$owner" -eq 0 ] || { why="$path is not owned by root"; return 1; }
      [ $((8#$mode & 8#022)) -eq 0 ] || { [ "$above" -eq 1 ] && [ -d "$path" ] && [ $((8#$mode & 8#1000)) -ne 0 ]; } ||
        { why="$path is writable by others than root"; return 1; }
    fi
    above=1
    [ "$path" != / ] || return 0
    path=$(dirname -- "$path")
  done
}

# What browsers of every user start must be out of reach of every user but root.
if [ "$system" -eq 1 ]; then
  home=$(realpath -m -- "${HOME:-/nonexistent}")
  case "$prefix/" in
    "$home"/*) [ "$home" = / ] || fail "--system needs a system prefix, not $prefix in a home folder" ;;
  esac
  [ ! -e "$prefix" ] || [ -d "$prefix" ] || fail "--system: $prefix is not a folder"
  root_only "$prefix" || fail "--system needs a prefix of root's alone: $why"
fi

# The nearest folder that exists decides whether this user can write the prefix.
writable_prefix() {
  local dir=$prefix
  while [ ! -e "$dir" ]; do dir=$(dirname -- "$dir"); done
  [ -w "$dir" ]
}

record_dir=$prefix/share/corvanthel
record=$record_dir/install-manifest
relay=$prefix/bin/corvanthel-relay
register=$prefix/bin/corvanthel-register
# The stand-in is root's, whoever's the prefix: root keeps its list beside it.
standin_dir=/opt/corvanthel
daemon=$standin_dir/bin/corvanthel
standin_record=$standin_dir/standin-install-manifest

# A record is trusted only when a stranger could not have written it.
trusted() {  # path
  [ -f "$1" ] && [ ! -L "$1" ] || return 1
  local owner mode
  read -r owner mode < <(stat -c '%u %a' -- "$1")
  { [ "$owner" -eq "$uid" ] || [ "$owner" -eq 0 ]; } && [ $((8#$mode & 8#022)) -eq 0 ]
}

under() {  # path, folder
  case "$1" in "$2"|"$2"/*) return 0 ;; esac
  return 1
}

# A path a record may name: its own folder or a path under it, with no .. in
# it and no symbolic link among its folders.
removable() {  # path, the record's folder; sets why when not
  under "$1" "$2" || { why="not under $2"; return 1; }
  case "/$1/" in */../*|*/./*) why="a path through . or .."; return 1 ;; esac
  local parent
  parent=$(dirname -- "$1")
  [ "$(realpath -e -- "$parent" 2>/dev/null)" = "$parent" ] || { why="a symbolic link on the way"; return 1; }
}

# The package that owns a path (dpkg, rpm or pacman), or nothing.
package_of() {  # path
  local path=$1 alias='' line owner
  # With merged /usr, /bin/x is /usr/bin/x, and a package may name either.
  case "$path" in
    /usr/bin/*|/usr/sbin/*|/usr/lib/*|/usr/lib64/*) alias=${path#/usr} ;;
    /bin/*|/sbin/*|/lib/*|/lib64/*) alias=/usr$path ;;
  esac
  [ -z "$alias" ] || [ "$(dirname -- "$alias")" -ef "$(dirname -- "$path")" ] || alias=
  # The system's own package database only (Debian's rpm, say, keeps one in
  # the home, which it would create).
  if command -v dpkg-query >/dev/null && [ -f /var/lib/dpkg/status ]; then
    while IFS= read -r line; do
      case "$line" in "diversion by "*) continue ;; esac
      if [ "${line#*: }" = "$path" ] || { [ -n "$alias" ] && [ "${line#*: }" = "$alias" ]; }; then
        echo "${line%%: *}"
        return
      fi
    done < <(dpkg-query -S -- "$path" ${alias:+"$alias"} 2>/dev/null || true)
  elif command -v rpm >/dev/null && [ -d /var/lib/rpm ] &&
       owner=$(rpm -qf --qf '%{NAME}\n' -- "$path" 2>/dev/null); then
    echo "${owner%%$'\n'*}"
  elif command -v pacman >/dev/null && [ -d /var/lib/pacman/local ] &&
       owner=$(pacman -Qqo -- "$path" 2>/dev/null); then
    echo "${owner%%$'\n'*}"
  fi
}

# The relay a manifest starts: its "path", as corvanthel-register writes it.
manifest_relay() {  # manifest
  sed -n 's/^[[:blank:]]*"path":[[:blank:]]*"\(.*\)"[[:blank:]]*,\{0,1\}[[:blank:]]*$/\1/; T; s/\\\([\\"/]\)/\1/g; p; q' \
    -- "$1" 2>/dev/null || true
}

# The fields given (joined by a tab) of each line that corvanthel-register
# --json wrote on standard input whose kind is one of those given (of every
# line, with no kind given).
from_json() {  # fields (comma-separated), kind...
  python3 -c '
import json, sys
fields, kinds = sys.argv[1].split(","), sys.argv[2:]
for text in sys.stdin:
    try:
        line = json.loads(text)
    except ValueError:
        continue
    if isinstance(line, dict) and (not kinds or line.get("kind") in kinds):
        print("\t".join(str(line.get(field, "")) for field in fields))
' "$@"
}

# The system-wide manifests corvanthel-register wrote for the browsers named
# (every known one when none is), each once; fails when it cannot list them
# (a command from before --json takes it as a usage error).
system_manifests() {  # corvanthel-register, --browser NAME...
  local tool=$1 lines listed=0
  shift
  lines=$("$tool" unregister --system --dry-run --json "$@" 2>/dev/null) || listed=$?
  [ "$listed" -le 1 ] || return 1
  from_json path would_remove <<<"$lines" | awk '!seen[$0]++'
}

if [ "$uninstall" -eq 1 ]; then
  if [ ! -e "$record" ] && [ ! -L "$record" ]; then
    echo "install.sh: nothing installed in $prefix by this script (no $record)" >&2
    exit 1
  fi
  trusted "$record" || fail "$record is not a plain file of this user or root, writable by them only; left alone"
  status=0
  problem() { echo "install.sh: $*" >&2; status=1; }
  # Root's work (sudo, system-wide registrations) only for a record of root's
  # in folders of root's alone, with a corvanthel-register of root's: what a
  # user could have written asks for nothing as root, and what lies under a
  # user's prefix is removed as that user or left.
  rooted=0
  if [ "$(stat -c %u -- "$record")" -eq 0 ] && root_only "$record" &&
     { [ ! -e "$register" ] || root_only "$register"; }; then
    rooted=1
  fi
  mapfile -t files < <(sed -n 's/^file //p' "$record")
  mapfile -t dirs < <(sed -n 's/^dir //p' "$record" | awk '{ print gsub("/", "/"), $0 }' |
                      sort -k1,1nr | cut -d' ' -f2-)
  remove_as=()
  if [ "$rooted" -eq 1 ]; then
    for f in "${files[@]}" "$record"; do
      if [ -e "$f" ] && [ ! -w "$(dirname -- "$f")" ]; then need_root "removing $f"; remove_as=("${as_root[@]}"); fi
    done
  fi
  standin_ours=0
  if [ -e "$standin_record" ] && [ "$(stat -c %u -- "$standin_record")" -eq 0 ] &&
     root_only "$standin_record" && [ "$(sed -n 's/^prefix //p' "$standin_record")" = "$prefix" ]; then
    standin_ours=1
    need_root "removing the stand-in at $daemon"
  fi
  if grep -qx 'registered system' "$record"; then
    if [ "$rooted" -eq 0 ]; then
      problem "left alone: the system-wide registration in $record (a record or a corvanthel-register that others than root could have written asks for nothing as root)"
    elif [ -x "$register" ]; then
      need_root "unregistering system-wide"
      manifests=$(system_manifests "$register") ||
        problem "left alone: the system-wide registration in $record ($register cannot list the manifests it wrote)"
      # Only the manifests that start this prefix's relay: one that a package
      # or another install wrote since is theirs.
      while IFS= read -r manifest; do
        [ -n "$manifest" ] || continue
        named=$(manifest_relay "$manifest")
        if [ "$named" != "$relay" ]; then
          owner=$(package_of "$named")
          echo "left alone: $manifest (it starts $named${owner:+, of package $owner}, not $relay)"
          continue
        fi
        family=chromium
        if grep -q '"allowed_extensions"' -- "$manifest"; then family=firefox; fi
        folder=$(dirname -- "$manifest")
        said=$("${as_root[@]}" "$register" unregister --system --dir "$folder" --family "$family" 2>&1) ||
          problem "could not unregister $manifest: $said"
        [ -z "$said" ] || printf '%s\n' "${said//"$folder: "/}"
      done <<<"$manifests"
    fi
  fi
  if grep -qx 'registered user' "$record" && [ -x "$register" ]; then
    if [ "$uid" -eq 0 ] && ! root_only "$register"; then
      problem "left alone: the registration for root in $record ($register is not root's alone: $why, and is not run as root)"
    else
      "$register" unregister || problem "corvanthel-register unregister failed (status $?)"
    fi
  fi
  removed=0
  for f in "${files[@]}"; do
    removable "$f" "$prefix" || { problem "left alone: $f ($why)"; continue; }
    [ -e "$f" ] || [ -L "$f" ] || continue
    owner=$(package_of "$f")
    [ -z "$owner" ] || { echo "left alone: $f (package $owner's)"; continue; }
    if "${remove_as[@]}" rm -f -- "$f" 2>/dev/null && [ ! -e "$f" ] && [ ! -L "$f" ]; then
      removed=$((removed + 1))
    else
      problem "left alone: $f (this user cannot remove it)"
    fi
  done
  "${remove_as[@]}" rm -f -- "$record" || problem "could not remove $record"
  for d in "${dirs[@]}"; do
    removable "$d" "$prefix" || continue
    [ ! -d "$d" ] || [ -L "$d" ] || "${remove_as[@]}" rmdir -- "$d" 2>/dev/null || true
  done
  echo "removed $removed files installed in $prefix, and the folders the install made"
  if [ "$standin_ours" -eq 1 ]; then
    mapfile -t files < <(sed -n 's/^file //p' "$standin_record")
    mapfile -t dirs < <(sed -n 's/^dir //p' "$standin_record" | awk '{ print gsub("/", "/"), $0 }' |
                        sort -k1,1nr | cut -d' ' -f2-)
    for f in "${files[@]}"; do
      removable "$f" "$standin_dir" || { problem "left alone: $f ($why)"; continue; }
      [ -e "$f" ] || [ -L "$f" ] || continue
      owner=$(package_of "$f")
      [ -z "$owner" ] || { echo "left alone: $f (package $owner's)"; continue; }
      "${as_root[@]}" rm -f -- "$f" && echo "removed the stand-in daemon at $f"
    done
    "${as_root[@]}" rm -f -- "$standin_record"
    for d in "${dirs[@]}"; do
      removable "$d" "$standin_dir" || continue
      [ ! -d "$d" ] || [ -L "$d" ] || "${as_root[@]}" rmdir -- "$d" 2>/dev/null || true
    done
  fi
  exit "$status"
fi

install_as=()
writable_prefix || { need_root "installing in $prefix"; install_as=("${as_root[@]}"); }
register_as=()
[ "$system" -eq 0 ] || { need_root "--system"; register_as=("${as_root[@]}"); }

# What the build needs, no more (the tests' packages come with install-deps.sh).
bash scripts/install-deps.sh --build

[ "$standin" -eq 0 ] || need_root "--with-standin"
echo "building in $build"
# shellcheck source-path=SCRIPTDIR source=install-build.bash
. scripts/install-build.bash
install_build "$source" "$build" "$prefix" "$standin" ||
  fail "the build failed; the whole log is in $build/install-build.log"

components=(relay)
[ "$standin" -eq 0 ] || components+=(standin)

# The install is a rehearsal in a scratch folder, copied into place: it names
# every file and folder written, and lets the stand-in go in as root while
# what goes under a user's prefix is written as that user.
stage=$(mktemp -d)
for c in "${components[@]}"; do
  DESTDIR=$stage cmake --install "$build" --component "$c" --strip >/dev/null
done
mapfile -t staged < <(cd "$stage" && find . ! -type d | sed 's|^\.||' | LC_ALL=C sort)
prefix_files=()
standin_files=()
for f in "${staged[@]}"; do
  if under "$f" "$prefix"; then prefix_files+=("$f")
  elif [ "$standin" -eq 1 ] && under "$f" "$standin_dir"; then standin_files+=("$f")
  else fail "the build installs $f, outside $prefix"
  fi
done
prefix_dirs=()
standin_dirs=()
while IFS= read -r d; do
  [ ! -e "$d" ] || continue
  if under "$d" "$prefix"; then prefix_dirs+=("$d")
  elif under "$d" "$standin_dir"; then standin_dirs+=("$d")
  fi
done < <(cd "$stage" && find . -mindepth 1 -type d | sed 's|^\.||' | LC_ALL=C sort)
[ -e "$record_dir" ] || prefix_dirs+=("$record_dir")

# One owner a file: what a package installed is not replaced by this script.
for f in "${prefix_files[@]}"; do
  [ -e "$f" ] || [ -L "$f" ] || continue
  owner=$(package_of "$f")
  [ -z "$owner" ] || fail "$f is package $owner's; left alone (install in another --prefix)"
done
# Nor is one that this script's record does not name (an earlier install of
# another kind, the user's own): it is not replaced without --force, and so
# never removed by --uninstall.
if [ "$force" -eq 0 ]; then
  for f in "${prefix_files[@]}"; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    trusted "$record" && grep -qxF -- "file $f" "$record" && continue
    if [ "$system" -eq 1 ] || [ "$standin" -eq 1 ]; then
      fail "$f is there and this script did not install it; left alone (--force replaces it)"
    fi
    fail "$f is there and this script did not install it; left alone (install in another --prefix)"
  done
fi

# The stand-in replaces only itself: the same bytes as this one, or a file that
# says it is the stand-in, and not a package's. It is read, never run: a
# stranger's program is not run as root.
if [ "$standin" -eq 1 ] && [ "$force" -eq 0 ] && { [ -e "$daemon" ] || [ -L "$daemon" ]; }; then
  if [ -L "$daemon" ] ||
     { ! cmp -s -- "$daemon" "$stage$daemon" && ! grep -qaF 'corvanthel (stand-in) ' -- "$daemon"; }; then
    fail "$daemon is there and is not the stand-in; left alone (--force replaces it)"
  fi
  owner=$(package_of "$daemon")
  [ -z "$owner" ] || fail "$daemon is package $owner's; left alone (--force replaces it)"
fi

# One owner a system-wide manifest: one that starts a package's relay is that
# package's registration.
if [ "$system" -eq 1 ] && [ ${#register_args[@]} -gt 0 ]; then
  manifests=$(system_manifests "$build/tools/register/corvanthel-register" "${browsers[@]}") ||
    fail "the built corvanthel-register cannot list the system-wide manifests"
  while IFS= read -r manifest; do
    [ -n "$manifest" ] || continue
    named=$(manifest_relay "$manifest")
    [ -n "$named" ] && [ "$named" != "$relay" ] || continue
    owner=$(package_of "$named")
    [ -n "$owner" ] || continue
    [ "$force" -eq 1 ] ||
      fail "$manifest is package $owner's registration (it starts $named); left alone (--force replaces it)"
    echo "replacing package $owner's registration $manifest (--force)"
  done <<<"$manifests"
fi

# Writes a record: its lines in a new file, renamed into place.
write_record() {  # record, lines file, then the command that runs it as whom
  local path=$1 lines=$2 folder owner tmp_record
  shift 2
  folder=$(dirname -- "$path")
  "$@" mkdir -p -m 0755 -- "$folder"
  [ -d "$folder" ] && [ ! -L "$folder" ] && owner=$(stat -c %u -- "$folder") &&
    { [ "$owner" -eq "$uid" ] || [ "$owner" -eq 0 ]; } ||
    fail "$folder is not a folder of this user or root; the install is not recorded"
  tmp_record=$("$@" mktemp -- "$folder/.install-manifest.XXXXXX")
  "$@" cp -- "$lines" "$tmp_record"
  "$@" chmod 0644 -- "$tmp_record"
  "$@" mv -f -T -- "$tmp_record" "$path"
}

# Puts a staged file in place: a new file beside it, renamed over it, so a
# running program is replaced whole.
place() {  # path, then the command that runs it as whom
  local path=$1 folder new
  shift
  folder=$(dirname -- "$path")
  "$@" mkdir -p -m 0755 -- "$folder"
  new=$("$@" mktemp -- "$folder/.install.XXXXXX")
  "$@" cp -- "$stage$path" "$new"
  "$@" chmod "$(stat -c %a -- "$stage$path")" -- "$new"
  "$@" mv -f -T -- "$new" "$path"
}

# The records come first, so that an install cut short can still be undone;
# each keeps what earlier runs wrote.
{
  if trusted "$record"; then
    while IFS= read -r line; do
      case "$line" in
        "registered "*) echo "$line" ;;
        "file "*|"dir "*) if under "${line#* }" "$prefix"; then echo "$line"; fi ;;
      esac
    done <"$record"
  fi
  printf 'file %s\n' "${prefix_files[@]}"
  [ ${#prefix_dirs[@]} -eq 0 ] || printf 'dir %s\n' "${prefix_dirs[@]}"
  if [ ${#register_args[@]} -gt 0 ]; then
    if [ "$system" -eq 1 ]; then echo 'registered system'; else echo 'registered user'; fi
  fi
} | awk '!seen[$0]++' >"$stage.record"
write_record "$record" "$stage.record" "${install_as[@]}"
if [ "$standin" -eq 1 ]; then
  {
    echo "prefix $prefix"
    if [ -e "$standin_record" ] && [ "$(stat -c %u -- "$standin_record")" -eq 0 ] &&
       root_only "$standin_record"; then
      sed -n 's/^dir //p' "$standin_record" | while IFS= read -r d; do
        if under "$d" "$standin_dir"; then echo "dir $d"; fi
      done
    fi
    printf 'file %s\n' "${standin_files[@]}"
    [ ${#standin_dirs[@]} -eq 0 ] || printf 'dir %s\n' "${standin_dirs[@]}"
  } | awk '!seen[$0]++' >"$stage.record"
  "${as_root[@]}" mkdir -p -m 0755 -- "$standin_dir"
  write_record "$standin_record" "$stage.record" "${as_root[@]}"
fi

for f in "${prefix_files[@]}"; do place "$f" "${install_as[@]}"; done
if [ "$standin" -eq 1 ]; then
  # A link goes itself, its target stays.
  if [ -L "$daemon" ]; then "${as_root[@]}" rm -f -- "$daemon"; fi
  for f in "${standin_files[@]}"; do place "$f" "${as_root[@]}"; done
fi
echo "installed in $prefix (the list is in $record)"
[ "$standin" -eq 0 ] || echo "installed the stand-in daemon at $daemon (its list, root's: $standin_record)"

system_flag=()
[ "$system" -eq 0 ] || system_flag=(--system)
if [ ${#register_args[@]} -eq 0 ]; then
  echo "no extension id given, so nothing registered. Later:"
  echo "  $register register${system_flag[*]:+ ${system_flag[*]}} --extension-id ID [--firefox-id ID]"
else
  # Its lines as JSON, each said as its text; what it says on standard error
  # goes straight through.
  registered=$("${register_as[@]}" "$register" register --json "${system_flag[@]}" "${browsers[@]}" \
    "${register_args[@]}") || status=$?
  from_json text <<<"$registered" | sed 's/[[:blank:]]*$//'
  [ "${status:-0}" -eq 0 ] || fail "registration failed (status $status)"
  # Check what was registered; a browser skipped for want of an id of its kind
  # was not asked for, which is no fault.
  checked=()
  while IFS= read -r name; do checked+=(--browser "$name"); done \
    < <(from_json browser wrote <<<"$registered" | awk '!seen[$0]++')
  echo "== corvanthel-register check${system_flag[*]:+ ${system_flag[*]}}${checked[*]:+ ${checked[*]}}"
  report=$("${register_as[@]}" "$register" check "${system_flag[@]}" "${checked[@]}" 2>&1) || true
  sed 's/[[:blank:]]*$//' <<<"$report"
  while IFS=$'\t' read -r name option; do
    echo "$name: not asked for (no $option given)"
  done < <(from_json browser,option no_ids <<<"$registered")
  # Only a daemon that can neither be reached nor started needs a next step:
  # check --json names it by its kind, and its fix is the next step, word for
  # word: one answer, which works as whoever ran this (never root's command to
  # a user without sudo).
  report_json=
  [ "$standin" -eq 1 ] || report_json=$("${register_as[@]}" "$register" check --json \
    "${system_flag[@]}" "${checked[@]}" 2>/dev/null) || true
  next=$(python3 -c '
import json, sys
def lines(node):
    if isinstance(node, dict):
        if node.get("kind") == "daemon_missing": yield node
        for value in node.values(): yield from lines(value)
    elif isinstance(node, list):
        for value in node: yield from lines(value)
try:
    report = json.loads(sys.stdin.read())
except ValueError:
    sys.exit(0)
for line in lines(report):
    print(line.get("fix", "")); break
' <<<"$report_json")
  if [ -n "$next" ]; then
    echo "next: $next"
  fi
fi
case ":$PATH:" in
  *":$prefix/bin:"*) ;;
  *) echo "note: $prefix/bin is not on PATH; add it, e.g. in ~/.profile: PATH=\"$prefix/bin:\$PATH\"" ;;
esac
