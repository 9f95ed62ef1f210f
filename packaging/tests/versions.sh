#!/usr/bin/env bash
# versions.sh BUILD_DIR
#   the package version of debian/changelog, the RPM and the Arch recipe:
#   the relay's own version (its stamp) and the same package revision, a
#   version newer than the entry before. Needs no root.
# Exit status: 0 passed, 1 failed, 2 a usage error, 77 skipped (where what it
# needs is missing).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.bash
. "$(dirname "$0")/lib.bash"
arguments 1 "takes BUILD_DIR" "$@"


# One rule for the package version: the relay's version, as it stamps its
# replies (project(VERSION)), then "+N" in debian/changelog, Release N in the
# RPM and pkgrel=N in the Arch recipe, N counting the packages of that
# version (the first has no suffix). Each packaging change is a new
# version: a second package of 0.1.78 is never 0.1.78 again.
versions_test() {
  local build=$1 top previous upstream revision stamp
  top=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
  previous=$(dpkg-parsechangelog -l "$source/debian/changelog" -o 1 -c 1 -S Version)
  upstream=${top%%+*}
  revision=1
  [ "$upstream" = "$top" ] || revision=${top#*+}
  [[ "$top" =~ ^[0-9]+(\.[0-9]+)*(\+[1-9][0-9]*)?$ ]] || fail "debian/changelog: $top is not VERSION or VERSION+N"
  [ "$revision" != 1 ] || [ "$upstream" = "$top" ] || fail "debian/changelog: $top (the first package has no +1)"
  # The stamp: what the built programs say, which is what the relay puts in
  # every reply.
  stamp=$("$build/tools/register/corvanthel-register" --version | awk 'NR == 1 {print $2}')
  [ "$stamp" = "$upstream" ] || fail "debian/changelog is at $top, the programs' version at $stamp"
  grep -q "^project(corvanthel_relay VERSION $upstream " "$source/CMakeLists.txt" || fail "project(VERSION) is not $upstream"
  dpkg --compare-versions "$top" gt "$previous" || fail "debian/changelog: $top is not newer than $previous"
  # Versions already published with other contents: 49ec1ce's CPack packages
  # were 0.1.78, so no package of different contents may be 0.1.78 again.
  local version published=(0.1.78)
  for version in "${published[@]}"; do
    dpkg --compare-versions "$top" gt "$version" ||
      fail "debian/changelog: $top, but $version is published with other contents"
  done
  local recipe=$here/rpm/corvanthel-relay.spec pkgbuild=$here/arch/PKGBUILD
  [ "$(sed -n 's/^Version: *//p' "$recipe")" = "$upstream" ] || fail "the RPM recipe's Version: $(grep '^Version:' "$recipe")"
  [ "$(sed -n 's/^Release: *\([^%]*\).*/\1/p' "$recipe")" = "$revision" ] || fail "the RPM recipe's Release: $(grep '^Release:' "$recipe")"
  sed -n '/^%changelog/,$p' "$recipe" | sed -n 2p | holds -E -- "- $upstream-$revision\$" ||
    fail "the RPM recipe's newest %changelog entry is not $upstream-$revision"
  [ "$(sed -n 's/^pkgver=//p' "$pkgbuild")" = "$upstream" ] || fail "the PKGBUILD's pkgver: $(grep '^pkgver=' "$pkgbuild")"
  [ "$(sed -n 's/^pkgrel=//p' "$pkgbuild")" = "$revision" ] || fail "the PKGBUILD's pkgrel: $(grep '^pkgrel=' "$pkgbuild")"
  echo "package version $top: the relay's $upstream, package $revision in debian/changelog, the RPM and the PKGBUILD"
}

versions_test "$@"
