#!/usr/bin/env bash
# recipes.sh PACKAGES
#   the RPM (packaging/rpm) and the Arch package (packaging/arch) beside the
#   .deb files in PACKAGES: rpmlint, each installed into a scratch root with the same
#   files, and each build stopped by a version not debian/changelog's.
# Exit status: 0 passed, 1 failed, 2 a usage error, 77 skipped (where what it
# needs is missing).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.bash
. "$(dirname "$0")/lib.bash"
arguments 1 "takes PACKAGES" "$@"


# The steps of recipes_test, in its locals: the version, the RPM recipe, the
# tarball, nobody (makepkg's command as nobody) and the ids.

# Both built at once: the RPMs from the tarball, the Arch package from its
# source package alone.
build_both() {
  step "rpmbuild -ta on the tarball, and the Arch source package built alone, at once"
  local jobs
  jobs=$(nproc)
  # rpm's scriptlet files go to the test's own folder, not /var/tmp.
  mkdir -p "$tmp/rpm/tmp"
  (rpmbuild -ta --nodeps --nocheck --define "_topdir $tmp/rpm" --define "_tmppath $tmp/rpm/tmp" \
     --define "_smp_mflags -j$jobs" \
     --define "chrome_ids $chrome_ids" --define "firefox_ids $firefox_ids" \
     "$tarball" >"$tmp/rpm/log" 2>&1) &
  local rpm_job=$!
  (cd "$tmp/arch/scratch/corvanthel-relay" &&
     "${nobody[@]}" "MAKEFLAGS=-j$jobs" \
       RELAY_CHROME_EXTENSION_IDS="$chrome_ids" RELAY_FIREFOX_EXTENSION_IDS="$firefox_ids" \
       makepkg --nodeps --nocheck --noconfirm >"$tmp/arch/log" 2>&1) &
  local arch_job=$!
  wait "$rpm_job" || { tail -40 "$tmp/rpm/log" >&2; fail "rpmbuild -ta failed"; }
  wait "$arch_job" || { tail -40 "$tmp/arch/log" >&2; fail "makepkg failed"; }
  # The distribution's flags, and immediate binding, reach the compiler and
  # the linker; CMake's own Release flags (-O3) do not come after them.
  holds -e '-Wl,-z,now' <"$tmp/rpm/log" || fail "the RPM's link had no -z now"
  holds -e ' -O3 ' <"$tmp/rpm/log" && fail "the RPM's build used -O3 over the distribution's flags"
  echo "built: the RPMs and the Arch package"
}

lint_rpm() {
  step "rpmlint on the RPM recipe, the SRPM and the RPMs"
  rpmlint -c "$here/rpm/rpmlint.toml" "$recipe" "$tmp"/rpm/SRPMS/*.src.rpm "$tmp"/rpm/RPMS/*/*.rpm \
    >"$tmp/rpmlint" 2>&1 || true
  cat "$tmp/rpmlint"
  # It checked each: the RPM recipe, the SRPM and the two packages.
  holds -E ' 3 packages and 1 specfiles checked; 0 errors, 0 warnings' <"$tmp/rpmlint" ||
    fail "rpmlint reports errors or warnings, or did not check all"
}

# Each installed into a scratch root: the same files and modes as the .deb
# files', and the ids and Firefox folder of each.
compare_roots() {
  step "each installed into a scratch root"
  local root
  mkdir "$tmp/roots"
  for f in "$tmp"/deb/corvanthel-relay_*.deb "$tmp"/deb/corvanthel-standin_*.deb; do
    dpkg-deb -x "$f" "$tmp/roots/deb"
  done
  mkdir -p "$tmp/roots/rpm"
  rpm --root "$tmp/roots/rpm" --dbpath /var/lib/rpm --initdb
  rpm --root "$tmp/roots/rpm" --dbpath /var/lib/rpm -i --nodeps --noscripts \
    "$tmp"/rpm/RPMS/*/corvanthel-*.rpm 2>&1 | grep -v '^rpm: ' || true
  mkdir -p "$tmp/roots/arch/var/lib/pacman"
  pacman -U --root "$tmp/roots/arch" --dbpath "$tmp/roots/arch/var/lib/pacman" --noconfirm -dd \
    --noscriptlet "$tmp"/arch/out/corvanthel-*.pkg.tar.* >/dev/null
  # Files and links with their modes, without each package manager's books.
  for root in deb rpm arch; do
    (cd "$tmp/roots/$root" && find . \( -type f -o -type l \) -printf '%P %m\n' |
       grep -Ev '^var/lib/(rpm|pacman)/' | LC_ALL=C sort) >"$tmp/$root.files"
    echo "$root: $(wc -l <"$tmp/$root.files") files"
  done
  [ -s "$tmp/deb.files" ] || fail "nothing installed from the .deb files"
  local binary
  for binary in corvanthel-register corvanthel-client; do
    readelf -d "$tmp/roots/rpm/usr/bin/$binary" | holds -E 'BIND_NOW|FLAGS.*NOW' ||
      fail "the RPM's $binary: no immediate binding"
  done
  # What differs by design: lintian's overrides are Debian's; rpm links each
  # binary's build id under /usr/lib/.build-id; pacman has no place for
  # build-time ids in its install script, so they ship in a file; the licence
  # text is where each distribution keeps licences (Debian's own copy is
  # /usr/share/common-licenses/Apache-2.0, which the copyright file names).
  # rpm files a subpackage's licence under the source package's name, and
  # both packages own it; pacman's are one a package.
  local -A licences=(
    [rpm]="usr/share/licenses/corvanthel-relay/LICENSE 644"
    [arch]="usr/share/licenses/corvanthel-relay/LICENSE 644
usr/share/licenses/corvanthel-standin/LICENSE 644"
  )
  grep -v '^usr/share/lintian/overrides/' "$tmp/deb.files" >"$tmp/common.files"
  rpm -qlp "$tmp"/rpm/RPMS/*/corvanthel-standin-*.rpm | holds -x /usr/share/licenses/corvanthel-relay/LICENSE ||
    fail "the stand-in's RPM has no licence file"
  for root in rpm arch; do
    [ "$(grep '^usr/share/licenses/' "$tmp/$root.files")" = "${licences[$root]}" ] ||
      fail "$root: the licence files: $(grep '^usr/share/licenses/' "$tmp/$root.files")"
    cmp -s "$tmp/roots/$root/usr/share/licenses/corvanthel-relay/LICENSE" "$source/LICENSE" ||
      fail "$root: the licence file is not LICENSE"
  done
  grep -v '^usr/lib/\.build-id/\|^usr/share/licenses/' "$tmp/rpm.files" >"$tmp/rpm.common" || true
  [ "$(grep -c '^usr/lib/\.build-id/' "$tmp/rpm.files")" -eq 4 ] || fail "the RPM's build-id links: $(cat "$tmp/rpm.files")"
  diff -u "$tmp/common.files" "$tmp/rpm.common" || fail "the RPM's files are not the .deb's"
  grep -v '^usr/share/corvanthel-relay/register-args 644$\|^usr/share/licenses/' "$tmp/arch.files" \
    >"$tmp/arch.common" || true
  diff -u "$tmp/common.files" "$tmp/arch.common" || fail "the Arch package's files are not the .deb's"
  echo "the .deb, the RPM and the Arch package install the same files with the same modes"

  # Each registers its build's ids, and its Firefox folder is its distribution's
  # (a dry run, with a relay of root's: the scratch roots are under /tmp).
  rpm -qp --scripts "$tmp"/rpm/RPMS/*/corvanthel-relay-*.rpm >"$tmp/scriptlets"
  holds -F -- "/usr/bin/corvanthel-register register --system --relay /usr/bin/corvanthel-relay $deb_ids" \
    <"$tmp/scriptlets" || fail "the RPM's %post: $(cat "$tmp/scriptlets")"
  # Every maintainer script runs the package's own programs by path, never
  # whichever is first on PATH (the .deb's are run so in the deb test).
  for f in "$tmp/scriptlets" "$here/arch/corvanthel-relay.install"; do
    grep -v '^ *\(#\|echo \)' "$f" | holds -E '(^|[^/])corvanthel-register ' &&
      fail "$(basename "$f") runs corvanthel-register from PATH: $(grep -E '(^|[^/])corvanthel-register ' "$f")"
    holds -F -- "--refresh --system --relay /usr/bin/corvanthel-relay" <"$f" ||
      fail "$(basename "$f"): the refresh is not of the package's relay"
  done
  [ "$(cat "$tmp/roots/arch/usr/share/corvanthel-relay/register-args")" = "$deb_ids" ] ||
    fail "the Arch package's ids"
  local row name lib other said
  for row in "deb lib lib64" "rpm lib64 lib" "arch lib lib64"; do
    read -r name lib other <<<"$row"
    said=$("$tmp/roots/$name/usr/bin/corvanthel-register" register --system --dry-run --json --browser firefox \
             --firefox-id "$firefox_id" --relay /usr/bin/true) ||
      fail "$name: register --dry-run: $said"
    said=$(field_of would_write path <<<"$said")
    holds -Fx "/usr/$lib/mozilla/native-messaging-hosts/org.corvanthel.relay.json" <<<"$said" || fail "$name: $said"
    holds -F "/usr/$other/mozilla/" <<<"$said" && fail "$name writes /usr/$other/mozilla: $said"
    echo "$name: Firefox's folder is /usr/$lib/mozilla"
  done
}

# A version that is not debian/changelog's stops cmake, rpmbuild and makepkg.
version_mismatch() {
  step "a version that is not debian/changelog's stops each build"
  copy_source_tree "$source" "$tmp/mismatch-tree/corvanthel-relay-$version"
  sed -i "1s/(${version}[^)]*)/(9.9.9)/" "$tmp/mismatch-tree/corvanthel-relay-$version/debian/changelog"
  if cmake -S "$tmp/mismatch-tree/corvanthel-relay-$version" -B "$tmp/mismatch" -DBUILD_TESTING=OFF \
       >"$tmp/out" 2>&1; then
    fail "cmake configured with debian/changelog at 9.9.9"
  fi
  holds -F "debian/changelog is at 9.9.9, project(VERSION) at $version" <"$tmp/out" || fail "cmake: $(cat "$tmp/out")"
  mkdir -p "$tmp/rpm/SOURCES" "$tmp/arch/mismatch"
  tar -C "$tmp/mismatch-tree" -czf "$tmp/rpm/SOURCES/corvanthel-relay-$version.tar.gz" "corvanthel-relay-$version"
  if rpmbuild -bp --nodeps --define "_topdir $tmp/rpm" --define "_tmppath $tmp/rpm/tmp" "$recipe" \
       >"$tmp/out" 2>&1; then
    fail "rpmbuild -bp went on with debian/changelog at 9.9.9"
  fi
  holds -F "Version $version, but debian/changelog is at 9.9.9" <"$tmp/out" || fail "rpmbuild: $(tail "$tmp/out")"
  # The recipe as it is in the tree, beside the mismatched tarball.
  cp "$here/arch/PKGBUILD" "$here/arch/corvanthel-relay.install" "$tmp/rpm/SOURCES/corvanthel-relay-$version.tar.gz" \
    "$tmp/arch/mismatch/"
  sed -i "s/^sha256sums=.*/sha256sums=('SKIP')/" "$tmp/arch/mismatch/PKGBUILD"
  rm -rf "$tmp/arch/build"/*
  chown -R 65534:65534 "$tmp/arch"
  if (cd "$tmp/arch/mismatch" && "${nobody[@]}" makepkg --nodeps --nobuild >"$tmp/out" 2>&1); then
    fail "makepkg --nobuild went on with debian/changelog at 9.9.9"
  fi
  holds -F "pkgver $version, but debian/changelog is at 9.9.9" <"$tmp/out" || fail "makepkg: $(tail "$tmp/out")"
  echo "cmake, rpmbuild and makepkg each stop on a version that is not debian/changelog's"
}

# The RPM and the Arch package beside the .deb files, from the tree's own
# source tarball (packaging/source-tarball.sh): rpmbuild -ta makes the SRPM
# and the RPMs from the tarball alone; makepkg --source makes the Arch source
# package, which then builds alone in a scratch folder. Each is installed into
# a scratch root and its files and modes compared with the Debian packages'.
# Neither rpmbuild nor makepkg resolves build dependencies here (Debian has no
# RPM or pacman database of them): --nodeps; and the tests are the suite's
# own, run elsewhere: --nocheck.
recipes_test() {
  local tool
  for tool in rpmbuild rpmlint makepkg pacman bsdtar; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: makepkg runs as nobody here, which takes root"
    exit 77
  fi
  local version recipe=$here/rpm/corvanthel-relay.spec tarball
  version=$(sed -n 's/^project(corvanthel_relay VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
  packages_in "$1"
  mkdir -p "$tmp/rpm" "$tmp/src" "$tmp/arch/pkg" "$tmp/arch/scratch" "$tmp/arch/build" "$tmp/arch/out"
  tarball=$(bash "$here/source-tarball.sh" --out "$tmp/src") || fail "source-tarball.sh failed"
  [ "$(basename "$tarball")" = "corvanthel-relay-$version.tar.gz" ] || fail "the tarball: $tarball"
  # The Arch source package: the recipe, its install script and the tarball,
  # with the tarball's checksum as makepkg computes it.
  cp "$here/arch/PKGBUILD" "$here/arch/corvanthel-relay.install" "$tarball" "$tmp/arch/pkg/"
  chown -R 65534:65534 "$tmp/arch"
  local -a nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups env -i HOME="$tmp/arch" PATH=/usr/bin:/bin
                   BUILDDIR="$tmp/arch/build" PKGDEST="$tmp/arch/out")
  local sums
  sums=$(cd "$tmp/arch/pkg" && "${nobody[@]}" makepkg -g 2>/dev/null) || fail "makepkg -g failed"
  holds -x "sha256sums=('$(sha256sum "$tarball" | cut -d' ' -f1)')" <<<"$sums" || fail "makepkg -g: $sums"
  sed -i "s/^sha256sums=.*/$sums/" "$tmp/arch/pkg/PKGBUILD"
  (cd "$tmp/arch/pkg" && "${nobody[@]}" makepkg --source >"$tmp/arch/source.log" 2>&1) ||
    { cat "$tmp/arch/source.log" >&2; fail "makepkg --source failed"; }
  local srcpkg
  srcpkg=$(ls "$tmp"/arch/pkg/corvanthel-relay-*.src.tar.gz) || fail "no source package from makepkg --source"
  bsdtar -tf "$srcpkg" | LC_ALL=C sort | tr '\n' ' ' |
    holds -Fx "corvanthel-relay/ corvanthel-relay/.SRCINFO corvanthel-relay/PKGBUILD corvanthel-relay/corvanthel-relay-$version.tar.gz corvanthel-relay/corvanthel-relay.install " ||
    fail "the source package holds: $(bsdtar -tf "$srcpkg" | tr '\n' ' ')"
  "${nobody[@]}" bsdtar -C "$tmp/arch/scratch" -xf "$srcpkg"

  # The .deb files are the shared ones: the RPM and the Arch package get the
  # same ids (the test's own, unless the build was configured with others).
  local deb_ids chrome_ids="" firefox_ids="" option value
  deb_ids=$(cat "$tmp/deb/ids")
  # shellcheck disable=SC2086  # a list of options
  set -- $deb_ids
  while [ $# -ge 2 ]; do
    option=$1 value=$2
    shift 2
    case "$option" in
      --extension-id) chrome_ids+=${chrome_ids:+,}$value ;;
      --firefox-id) firefox_ids+=${firefox_ids:+,}$value ;;
      *) fail "the shared packages' ids: $deb_ids" ;;
    esac
  done
  build_both
  lint_rpm
  compare_roots
  version_mismatch
}

recipes_test "$@"
