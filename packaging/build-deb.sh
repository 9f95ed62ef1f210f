#!/usr/bin/env bash
# Builds the Debian packages from what ships only (no tests), in build/package,
# and leaves the source tree as it was.
#   bash packaging/build-deb.sh [CMAKE ARGS...]
#   e.g. -DRELAY_CHROME_EXTENSION_IDS=ID1,ID2 -DRELAY_FIREFOX_EXTENSION_IDS=name@domain
# Result: build/package/corvanthel-relay_VERSION_ARCH.deb and
#         build/package/corvanthel-standin_VERSION_ARCH.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --build
command -v dpkg-shlibdeps >/dev/null ||
  { echo "build-deb.sh: dpkg-shlibdeps is missing: apt-get install dpkg-dev" >&2; exit 1; }
build=build/package
# Debian's hardening flags, as a package built by dpkg-buildpackage gets them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
(cd "$build" && cpack --config CPackConfig.cmake >/dev/null)
ls "$PWD/$build"/*.deb
