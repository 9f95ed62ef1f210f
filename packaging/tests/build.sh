#!/usr/bin/env bash
# build.sh PACKAGES "CONFIGURED REGISTER ARGS"
#   the source package and the two .deb files, built once by
#   packaging/build-deb.sh into PACKAGES (with the configured ids, else test
#   ids) for every package test that takes them from there.
# Exit status: 0 passed, 1 failed, 2 a usage error, 77 skipped (where what it
# needs is missing).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.bash
. "$(dirname "$0")/lib.bash"
arguments 2 "takes PACKAGES and the configured register arguments" "$@"


# The one build of the packages that the tests share, in a known setting
# (the reproducibility test's second build differs from it in all of it).
# PACKAGES/ids keeps the register arguments the postinst was given.
build_packages() {
  local out=$1 configured=$2
  local ids=$configured
  [ -n "$ids" ] || ids="--extension-id $chrome_id --firefox-id $firefox_id"
  rm -rf "$out"
  mkdir -p "$out"
  step "dpkg-buildpackage (packaging/build-deb.sh) into $out"
  # shellcheck disable=SC2086  # ids is a list of options
  if ! (umask 022; TZ=UTC LC_ALL=C.UTF-8 DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
          bash "$here/build-deb.sh" --out "$out" $ids >"$tmp/log" 2>&1); then
    cat "$tmp/log" >&2
    fail "build-deb.sh failed"
  fi
  printf '%s\n' "$ids" >"$out/ids"
  ls "$out"
}

build_packages "$@"
