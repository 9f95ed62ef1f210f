#!/usr/bin/env bash
# lint-shell.sh SOURCE
#   "shellcheck -x" over every shell script in the tree SOURCE: the package
#   tests (this folder, each namespace body a function it reads) clean of
#   every finding, notes and style among them; the other scripts clean of
#   warnings and errors. Needs no root.
# Exit status: 0 passed, 1 failed, 2 a usage error, 77 skipped (where what it
# needs is missing).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.bash
. "$(dirname "$0")/lib.bash"
arguments 1 "takes SOURCE" "$@"

lint_shell_test() {
  local tree=$1 file
  command -v shellcheck >/dev/null || { echo "skipped: shellcheck is not installed"; exit 77; }
  local -a strict=() others=()
  while IFS= read -r -d '' file; do
    case "$file" in
      packaging/tests/*) strict+=("$file") ;;
      *) others+=("$file") ;;
    esac
  done < <(cd "$tree" && find . \( -name .git -o -name node_modules -o -path './build' -o -path './build-*' \
                                   -o -path './obj-*' -o -path './debian/tmp' \) -prune -o \
                                \( -name '*.sh' -o -name '*.bash' -o -path ./.ci/run \) -type f -printf '%P\0' |
             LC_ALL=C sort -z)
  # This folder's scripts are among them: a find that missed them would pass
  # on nothing.
  [ "${#strict[@]}" -ge 10 ] || fail "only ${#strict[@]} package tests found in $tree/packaging/tests"
  [ "${#others[@]}" -ge 10 ] || fail "only ${#others[@]} other scripts found in $tree"
  local status=0
  (cd "$tree" && shellcheck -x "${strict[@]}") || status=1
  (cd "$tree" && shellcheck -x --severity=warning "${others[@]}") || status=1
  [ "$status" -eq 0 ] || fail "shellcheck found the above"
  echo "shellcheck: ${#strict[@]} package tests clean, ${#others[@]} other scripts clean of warnings"
}

lint_shell_test "$@"
