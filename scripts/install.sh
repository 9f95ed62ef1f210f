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
# --force         with --with-standin: replace whatever is at that path
# --build         the build folder (default build/install)
# --uninstall     unregister and remove exactly the files this script installed
#                 under the prefix, as listed in PREFIX/share/corvanthel/install-manifest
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
# A failing command under set -e must not pass for a usage error: 2 is
# reserved for those, said by usage().
usage_said=0
usage() { echo "install.sh: $*" >&2; usage_said=1; exit 2; }
stage=
finish() {
  local status=$?
  [ -z "$stage" ] || rm -rf -- "$stage" "$stage.record"
  if [ "$status" -eq 2 ] && [ "$usage_said" -eq 0 ]; then exit 1; fi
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
        --version) echo "install.sh $(sed -n 's/^project(corvanthel_relay VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)"; exit 0 ;;
        *) sed -n '2,/^set -euo/p' "$self" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
      esac ;;
    *) usage "unknown argument $option (see --help)" ;;
  esac
done
fail() { echo "install.sh: $*" >&2; exit 1; }
if [ "$uninstall" -eq 1 ] && [ $((standin + force + ${#register_args[@]} + ${#browsers[@]})) -gt 0 ]; then
  usage "--uninstall takes only --prefix and --system"
fi
[ "$force" -eq 0 ] || [ "$standin" -eq 1 ] || usage "--force goes with --with-standin"

uid=$(id -u)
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

# What browsers of every user start must be out of reach of every user but root:
# the prefix and each folder above it owned by root, and writable by root only.
if [ "$system" -eq 1 ]; then
  home=$(realpath -m -- "${HOME:-/nonexistent}")
  case "$prefix/" in
    "$home"/*) [ "$home" = / ] || fail "--system needs a system prefix, not $prefix in a home folder" ;;
  esac
  dir=$prefix
  while [ "$dir" != / ]; do
    if [ -e "$dir" ] || [ -L "$dir" ]; then
      [ -d "$dir" ] && [ ! -L "$dir" ] || fail "--system: $dir is not a folder"
      read -r owner mode < <(stat -c '%u %a' -- "$dir")
      [ "$owner" -eq 0 ] || fail "--system needs a prefix owned by root; $dir is not"
      [ $((8#$mode & 8#022)) -eq 0 ] || fail "--system: $dir is writable by others than root"
    fi
    dir=$(dirname -- "$dir")
  done
fi

# The nearest folder that exists decides whether this user can write the prefix.
writable_prefix() {
  local dir=$prefix
  while [ ! -e "$dir" ]; do dir=$(dirname -- "$dir"); done
  [ -w "$dir" ]
}
install_as=()
writable_prefix || { need_root "installing in $prefix"; install_as=("${as_root[@]}"); }
register_as=()
[ "$system" -eq 0 ] || { need_root "--system"; register_as=("${as_root[@]}"); }

record_dir=$prefix/share/corvanthel
record=$record_dir/install-manifest
daemon=/opt/corvanthel/bin/corvanthel

# The record is trusted only when a stranger could not have written it.
trusted() {  # path
  [ -f "$1" ] && [ ! -L "$1" ] || return 1
  local owner mode
  read -r owner mode < <(stat -c '%u %a' -- "$1")
  { [ "$owner" -eq "$uid" ] || [ "$owner" -eq 0 ]; } && [ $((8#$mode & 8#022)) -eq 0 ]
}

# A path the record may name: the prefix, a path under it or the stand-in's
# own, with no .. in it and no symbolic link among its folders.
removable() {  # path
  case "$1" in
    "$prefix"|"$prefix"/*|"$daemon"|/opt/corvanthel|/opt/corvanthel/bin) ;;
    *) return 1 ;;
  esac
  case "/$1/" in */../*|*/./*) return 1 ;; esac
  local parent
  parent=$(dirname -- "$1")
  [ "$(realpath -e -- "$parent" 2>/dev/null)" = "$parent" ]
}

if [ "$uninstall" -eq 1 ]; then
  if [ ! -e "$record" ] && [ ! -L "$record" ]; then
    echo "install.sh: nothing installed in $prefix by this script (no $record)" >&2
    exit 1
  fi
  trusted "$record" || fail "$record is not a plain file of this user or root, writable by them only; left alone"
  mapfile -t files < <(sed -n 's/^file //p' "$record")
  mapfile -t dirs < <(sed -n 's/^dir //p' "$record" | awk '{ print gsub("/", "/"), $0 }' |
                      sort -k1,1nr | cut -d' ' -f2-)
  remove_as=()
  for f in "${files[@]}" "$record"; do
    if [ -e "$f" ] && [ ! -w "$(dirname -- "$f")" ]; then need_root "removing $f"; remove_as=("${as_root[@]}"); fi
  done
  register=$prefix/bin/corvanthel-register
  if [ -x "$register" ]; then
    if grep -qx 'registered system' "$record"; then
      need_root "unregistering system-wide"
      "${as_root[@]}" "$register" unregister --system
    fi
    if grep -qx 'registered user' "$record"; then "$register" unregister; fi
  fi
  removed=0
  for f in "${files[@]}"; do
    removable "$f" || { echo "left alone: $f (not a path this script installs)"; continue; }
    if [ -e "$f" ] || [ -L "$f" ]; then
      "${remove_as[@]}" rm -f -- "$f"
      removed=$((removed + 1))
    fi
  done
  "${remove_as[@]}" rm -f -- "$record"
  for d in "${dirs[@]}"; do
    removable "$d" || continue
    [ -d "$d" ] && [ ! -L "$d" ] && "${remove_as[@]}" rmdir -- "$d" 2>/dev/null || true
  done
  echo "removed $removed files installed in $prefix, and the folders the install made"
  exit 0
fi

# What the build needs, no more (the tests' packages come with install-deps.sh).
bash scripts/install-deps.sh --build

[ "$standin" -eq 0 ] || need_root "--with-standin"
targets=(corvanthel-relay corvanthel-register corvanthel-client packaging_documents)
[ "$standin" -eq 0 ] || targets+=(corvanthel)
echo "building in $build"
mkdir -p "$build"
log=$build/install-build.log
if ! { cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
         -DCMAKE_INSTALL_PREFIX="$prefix" &&
       cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"; } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  fail "the build failed; the whole log is in $log"
fi

components=(relay)
[ "$standin" -eq 0 ] || components+=(standin)

# A rehearsal in a scratch folder names every file and folder the install
# writes, so the folders it is about to create can be recorded and taken away.
stage=$(mktemp -d)
for c in "${components[@]}"; do
  DESTDIR=$stage cmake --install "$build" --component "$c" --strip >/dev/null
done
new_dirs=()
while IFS= read -r d; do
  [ -e "$d" ] || new_dirs+=("$d")
done < <(cd "$stage" && find . -mindepth 1 -type d | sed 's|^\.||' | sort)
[ -e "$record_dir" ] || new_dirs+=("$record_dir")

# The stand-in replaces only itself: the same bytes as this one, or a file that
# says it is the stand-in. It is read, never run: a stranger's program is not
# run as root.
if [ "$standin" -eq 1 ] && [ "$force" -eq 0 ] && { [ -e "$daemon" ] || [ -L "$daemon" ]; }; then
  if [ -L "$daemon" ] ||
     { ! cmp -s -- "$daemon" "$stage$daemon" && ! grep -qaF 'corvanthel (stand-in) ' -- "$daemon"; }; then
    fail "$daemon is there and is not the stand-in; left alone (--force replaces it)"
  fi
fi

if [ "$standin" -eq 1 ] && [ "$force" -eq 1 ] && { [ -L "$daemon" ] || [ -e "$daemon" ]; }; then
  "${as_root[@]}" rm -f -- "$daemon"  # a link goes itself, its target stays
fi
# cmake --install says each file: only what is not "-- Installing" is shown.
install_component() {  # component, then the command that runs it as whom
  local component=$1 said
  shift
  said=$("$@" cmake --install "$build" --component "$component" --strip 2>&1) ||
    { printf '%s\n' "$said" >&2; fail "installing $component failed"; }
  grep -v '^-- ' <<<"$said" || true
}
install_component relay "${install_as[@]}"
[ "$standin" -eq 0 ] || install_component standin "${as_root[@]}"

# The record: what this install wrote, with what earlier runs wrote.
lines=$stage.record
{
  if trusted "$record"; then grep -E '^(file|dir|registered) ' "$record" || true; fi
  for c in "${components[@]}"; do awk '{ print "file " $0 }' "$build/install_manifest_$c.txt"; done
  printf 'dir %s\n' "${new_dirs[@]}"
  if [ ${#register_args[@]} -gt 0 ]; then
    if [ "$system" -eq 1 ]; then echo 'registered system'; else echo 'registered user'; fi
  fi
} | awk '!seen[$0]++' >"$lines"
"${install_as[@]}" mkdir -p -m 0755 -- "$record_dir"
[ -d "$record_dir" ] && [ ! -L "$record_dir" ] && trusted_dir_owner=$(stat -c %u -- "$record_dir") &&
  { [ "$trusted_dir_owner" -eq "$uid" ] || [ "$trusted_dir_owner" -eq 0 ]; } ||
  fail "$record_dir is not a folder of this user or root; the install is not recorded"
tmp_record=$("${install_as[@]}" mktemp -- "$record_dir/.install-manifest.XXXXXX")
"${install_as[@]}" cp -- "$lines" "$tmp_record"
"${install_as[@]}" chmod 0644 -- "$tmp_record"
"${install_as[@]}" mv -f -T -- "$tmp_record" "$record"
echo "installed in $prefix (the list is in $record)"
[ "$standin" -eq 0 ] || echo "installed the stand-in daemon at $daemon"

register=$prefix/bin/corvanthel-register
system_flag=()
[ "$system" -eq 0 ] || system_flag=(--system)
if [ ${#register_args[@]} -eq 0 ]; then
  echo "no extension id given, so nothing registered. Later:"
  echo "  $register register${system_flag[*]:+ ${system_flag[*]}} --extension-id ID [--firefox-id ID]"
else
  registered=$("${register_as[@]}" "$register" register "${system_flag[@]}" "${browsers[@]}" \
    "${register_args[@]}" 2>&1) || status=$?
  sed 's/[[:blank:]]*$//' <<<"$registered"
  [ "${status:-0}" -eq 0 ] || fail "registration failed (status $status)"
  # Check what was registered; a browser skipped for want of an id of its kind
  # was not asked for, which is no fault.
  checked=()
  while IFS= read -r name; do checked+=(--browser "$name"); done \
    < <(sed -n 's/^\([^ :]*\): wrote .*/\1/p' <<<"$registered" | awk '!seen[$0]++')
  echo "== corvanthel-register check${system_flag[*]:+ ${system_flag[*]}}${checked[*]:+ ${checked[*]}}"
  report=$("${register_as[@]}" "$register" check "${system_flag[@]}" "${checked[@]}" 2>&1) || true
  sed 's/[[:blank:]]*$//' <<<"$report"
  sed -n 's/^\([^ :]*\): skipped (no \(--[a-z-]*\) given)$/\1: not asked for (no \2 given)/p' <<<"$registered"
  # Only a daemon that can neither be reached nor started needs a next step.
  if [ "$standin" -eq 0 ] && grep -q '^daemon: problem: not running' <<<"$report"; then
    echo "next: start the corvanthel daemon; for development, the stand-in:"
    echo "  bash scripts/install.sh --with-standin${system_flag[*]:+ ${system_flag[*]}} ${register_args[*]}"
  fi
fi
case ":$PATH:" in
  *":$prefix/bin:"*) ;;
  *) echo "note: $prefix/bin is not on PATH; add it, e.g. in ~/.profile: PATH=\"$prefix/bin:\$PATH\"" ;;
esac
