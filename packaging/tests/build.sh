#!/usr/bin/env bash
# build.sh PACKAGES "CONFIGURED REGISTER ARGS"
#   the packages every package test takes, built once into PACKAGES (with the
#   ids of packaging/extension-ids, else test ids): the source package by
#   packaging/build-deb.sh --source-only, then its binary packages as a build
#   daemon builds them, tests on (tests/buildd.sh). Without root, which that
#   root takes, build-deb.sh builds them all here, tests off.
# Exit status: 0 passed, 1 failed, 2 a usage error, 77 skipped (where what it
# needs is missing).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.bash
. "$(dirname "$0")/lib.bash"
arguments 2 "takes PACKAGES and the configured register arguments" "$@"


# The one build of the packages that the tests share, in a known setting
# (the reproducibility test's second build differs from it in all of it).
# PACKAGES/ids keeps the ids the packages were built with, as register options.
build_packages() {
  local out=$1 configured=$2
  local ids=$configured parts=()
  [ -n "$ids" ] || ids="--extension-id $chrome_id --firefox-id $firefox_id"
  rm -rf "$out"
  mkdir -p "$out"
  if can_unshare; then
    parts=(--source-only)
    step "the source package (packaging/build-deb.sh --source-only) into $out"
  else
    step "not root: all the packages built here (packaging/build-deb.sh), tests off, into $out"
  fi
  # shellcheck disable=SC2086  # ids is a list of options
  if ! (umask 022; TZ=UTC LC_ALL=C.UTF-8 DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
          bash "$here/build-deb.sh" "${parts[@]}" --out "$out" $ids >"$tmp/log" 2>&1); then
    cat "$tmp/log" >&2
    fail "build-deb.sh failed"
  fi
  if [ ${#parts[@]} -gt 0 ]; then
    bash "$tests/buildd.sh" "$out" || fail "the build daemon's build failed"
  fi
  printf '%s\n' "$ids" >"$out/ids"
  ls "$out"
}

build_packages "$@"
