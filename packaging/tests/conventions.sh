#!/usr/bin/env bash
# conventions.sh BUILD_DIR
#   --help, usage errors and --version of every script and command. Needs no
#   root (as root, the scripts run as nobody).
# Exit status: 0 passed, 1 failed, 2 a usage error, 77 skipped (where what it
# needs is missing).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.bash
. "$(dirname "$0")/lib.bash"
arguments 1 "takes BUILD_DIR" "$@"

# The shell's own complaints, which no usage message should be.
shell_error() { holds -E 'line [0-9]+:|unbound variable|command not found|parameter null or not set'; }

conventions_test() {
  local build=$1 version
  version=$("$build/tools/register/corvanthel-register" --version | awk 'NR == 1 {print $2}')
  [ -n "$version" ] || fail "no version from corvanthel-register"
  # kind | command line. help: stdout, status 0. usage: one line on stderr,
  # status 2. version: "NAME VERSION". A script that would do anything else
  # is cut short by timeout, and as root runs as nobody without sudo, so that
  # a usage error taken for an install installs nothing.
  local -a runner=(env -i HOME="$tmp/home" PATH=/usr/bin:/bin LANG=C.UTF-8)
  if [ "$(id -u)" -eq 0 ]; then
    user_path
    runner=(setpriv --reuid=65534 --regid=65534 --clear-groups env -i HOME="$tmp/home"
            PATH="$tmp/path" LANG=C.UTF-8)
  fi
  local rows=(
    "help|scripts/install.sh --help"
    "help|scripts/install-deps.sh --help"
    "help|scripts/demo.sh --help"
    "help|scripts/test.sh --help"
    "help|packaging/build-deb.sh --help"
    "help|packaging/source-tarball.sh --help"
    "version|scripts/install.sh --version"
    "usage|scripts/install.sh --prefix"
    "usage|scripts/install.sh --prefix="
    "usage|scripts/install.sh --extension-id --system"
    "usage|scripts/install.sh --system=yes"
    "usage|scripts/install.sh --bogus"
    "usage|scripts/install.sh --uninstall --with-standin"
    "usage|scripts/install.sh --force"
    "usage|scripts/install-deps.sh --bogus"
    "usage|scripts/demo.sh --bogus"
    "usage|scripts/test.sh --bogus"
    "usage|packaging/tests/deb.sh"
    "usage|packaging/tests/deb.sh $tmp"
    "usage|packaging/tests/commands.sh"
    "usage|packaging/tests/install-sh.sh"
    "usage|packaging/build-deb.sh --bogus"
    "usage|packaging/build-deb.sh --out"
    "usage|packaging/source-tarball.sh --bogus"
    "usage|packaging/source-tarball.sh --out"
    "tool-usage|$build/tools/register/corvanthel-register --bogus"
    "tool-usage|$build/tools/register/corvanthel-register register --extension-id"
    "tool-usage|$build/tools/client/corvanthel-client --bogus"
    "tool-usage|$build/standin-daemon/corvanthel --bogus"
  )
  # Each package test: its help, and an option it does not take.
  local script
  for script in "$tests"/*.sh; do
    rows+=("help|packaging/tests/${script##*/} --help" "usage|packaging/tests/${script##*/} --bogus")
  done
  local row kind line name status
  local -a words
  for row in "${rows[@]}"; do
    IFS='|' read -r kind line <<<"$row"
    read -r -a words <<<"$line"
    [ "${words[0]#/}" != "${words[0]}" ] || words[0]=$source/${words[0]}
    name=$(basename "${words[0]}")
    status=0
    case "$name" in
      *.sh) timeout 30 "${runner[@]}" bash "${words[@]}" </dev/null >"$tmp/out" 2>"$tmp/err" || status=$? ;;
      *) timeout 30 "${runner[@]}" "${words[@]}" </dev/null >"$tmp/out" 2>"$tmp/err" || status=$? ;;
    esac
    ! shell_error <"$tmp/err" || fail "$line: the shell's own error: $(cat "$tmp/err")"
    case "$kind" in
      help)
        [ "$status" -eq 0 ] || fail "$line: status $status"
        if [ ! -s "$tmp/out" ] || [ -s "$tmp/err" ]; then fail "$line: help not on standard output alone"; fi
        holds -i '^exit status' <"$tmp/out" || fail "$line: no exit status in the help" ;;
      version)
        [ "$status" -eq 0 ] || fail "$line: status $status"
        [ "$(cat "$tmp/out")" = "$name $version"$'\n'"$licence_lines" ] ||
          fail "$line: $(cat "$tmp/out") (not $name $version and the licence)"
        [ ! -s "$tmp/err" ] || fail "$line wrote on stderr: $(cat "$tmp/err")" ;;
      usage|tool-usage)
        [ "$status" -eq 2 ] || fail "$line: status $status, not 2: $(cat "$tmp/err")"
        [ ! -s "$tmp/out" ] || fail "$line: wrote on stdout: $(cat "$tmp/out")"
        head -n 1 "$tmp/err" | holds "^$name: [^ ]" || fail "$line: not a message of $name: $(cat "$tmp/err")"
        # Scripts and tools alike: one line, the usage only with --help.
        [ "$(wc -l <"$tmp/err")" -eq 1 ] || fail "$line: more than one line: $(cat "$tmp/err")" ;;
    esac
    echo "$kind: $line"
  done

  # A command that fails inside a script is the script's problem (1), never a
  # usage error nor the command's own status: here dpkg-query fails (2), so
  # every package is missing, and sudo, in for apt-get, fails as apt-get does
  # (100).
  mkdir "$tmp/failing"
  printf '#!/bin/sh\nexit 2\n' >"$tmp/failing/dpkg-query"
  printf '#!/bin/sh\nexit 100\n' >"$tmp/failing/sudo"
  chmod 0755 "$tmp/failing/dpkg-query" "$tmp/failing/sudo"
  local -a failing=(env -i HOME="$tmp/home" PATH="$tmp/failing:/usr/bin:/bin" LANG=C.UTF-8)
  [ "$(id -u)" -ne 0 ] || failing=(setpriv --reuid=65534 --regid=65534 --clear-groups "${failing[@]}")
  local script
  for script in scripts/install-deps.sh scripts/demo.sh scripts/test.sh scripts/install.sh; do
    status=0
    timeout 60 "${failing[@]}" bash "$source/$script" </dev/null >"$tmp/out" 2>&1 || status=$?
    [ "$status" -eq 1 ] || fail "$script with a failing command: status $status: $(cat "$tmp/out")"
    echo "failure: $script (1)"
  done

  # Here the recorded corvanthel-register refuses its arguments (2).
  local prefix=$tmp/prefix
  mkdir -p "$prefix/bin" "$prefix/share/corvanthel"
  printf '#!/bin/sh\nexit 2\n' >"$prefix/bin/corvanthel-register"
  chmod 0755 "$prefix/bin/corvanthel-register"
  echo "registered user" >"$prefix/share/corvanthel/install-manifest"
  status=0
  bash "$source/scripts/install.sh" --uninstall --prefix "$prefix" >"$tmp/out" 2>&1 || status=$?
  [ "$status" -eq 1 ] || fail "a failing corvanthel-register made install.sh exit $status: $(cat "$tmp/out")"
  echo "install.sh: a command that exits 2 is a problem (1)"
}

conventions_test "$@"
