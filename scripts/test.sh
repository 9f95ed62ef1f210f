#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: the whole suite in a normal
# build; a release build, warning-clean, with a quick subset; the whole suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer; then the clang
# fuzz targets: their corpus once, and a short run of each.
#
#   bash scripts/test.sh
#
# Exit status: 0 every test passed, 1 a failure, 2 a usage error.
set -euo pipefail
if [ $# -gt 0 ]; then
  case "$1" in
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  esac
  echo "test.sh: unknown argument $1 (it takes none; see --help)" >&2
  exit 2
fi
# Past the arguments, any failure (make's 2, ctest's 8) is a failure: 1.
trap '[ $? -eq 0 ] || exit 1' EXIT
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

run_suite() {  # build-dir, extra cmake args...
  local dir=$1
  shift
  cmake -S . -B "$dir" -DRELAY_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
  ctest --test-dir "$dir" -j 8 --output-on-failure --timeout 600
}

echo "== normal build"
run_suite build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== release build, as packages and install.sh build the relay: warning-clean at -O3"
cmake -S . -B build/release -DRELAY_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
# The shipped relay's byte rules, quickly: its unit tests and the browser's frames.
build/release/relay_unit_tests --gtest_brief=1
ctest --test-dir build/release -j 8 -R '^browser[./]' --output-on-failure
echo "== sanitizer build"
run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DRELAY_SANITIZE=ON
echo "== fuzz corpus replay and bounded fuzz runs"
cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_FUZZ=ON -DRELAY_WERROR=ON >/dev/null
cmake --build build/fuzz --target fuzz_all -j "$(nproc)"
ctest --test-dir build/fuzz -L fuzz -j 8 --output-on-failure --timeout 600
echo "all tests passed"
