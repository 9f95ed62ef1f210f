#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: the whole suite in a normal
# build; a release build, warning-clean, with a quick subset; the whole suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer; then the clang
# fuzz targets: their corpus once, and a short run of each. The later trees
# compile, at low priority, while the normal suite runs. After each suite it
# prints its ten slowest tests, and at the end each phase's time, so a slow
# machine shows where its time goes.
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
# Past the arguments, any failure (make's 2, ctest's 8) is a failure: 1
# (the trap below says so, after the phase times).
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# As many jobs as the cores this process may run on (taskset's, not the
# machine's); ctest runs twice as many tests at once, since most of them wait
# on a clock or a peer, and the heavy ones declare what they take.
cores=$(nproc)
tests_at_once=$((2 * cores > 4 ? 2 * cores : 4))
started=$SECONDS
phase_start=$SECONDS
phases=()
phase() {  # name: ends the phase before, if any, and starts this one
  [ ${#phases[@]} -eq 0 ] || phases[-1]+=" $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
  phases+=("$1:")
  echo "== $1"
}
# The ten slowest tests of a ctest log, and the times of the phases so far,
# whether the suite passed or not.
# shellcheck source-path=SCRIPTDIR source=ctest-times.bash
. scripts/ctest-times.bash
slowest() {  # ctest-log
  echo "-- the ten slowest tests:"
  slowest_tests "$1"
}
summary() {
  [ ${#phases[@]} -eq 0 ] || phases[-1]+=" $((SECONDS - phase_start)) s"
  echo "-- phase times on $cores cores (total $((SECONDS - started)) s):"
  printf '   %s\n' "${phases[@]}"
}
prebuild=
trap 'status=$?; [ -z "$prebuild" ] || kill -- "-$prebuild" 2>/dev/null; summary
      [ $status -eq 0 ] || exit 1' EXIT

run_ctest() {  # build-dir, ctest args...
  local dir=$1 status=0 resources
  shift
  resources=$(cd "$dir" && pwd)/test-resources.json
  ctest --test-dir "$dir" -j "$tests_at_once" --resource-spec-file "$resources" \
    --output-on-failure --timeout 600 "$@" \
    2>&1 | tee "$dir/ctest.log" || status=$?
  slowest "$dir/ctest.log"
  return "$status"
}
configure() {  # build-dir, extra cmake args...
  local dir=$1
  shift
  cmake -S . -B "$dir" -DRELAY_WERROR=ON "$@" >/dev/null
}
release_args=(-DCMAKE_BUILD_TYPE=Release)
# The release tree holds the relay and what tests its bytes: the rest of the
# project at -O3 is install.sh's build, which its test holds warning-free.
release_targets=(relay_unit_tests relay_blackbox_tests)
sanitize_args=(-DCMAKE_BUILD_TYPE=Debug -DRELAY_SANITIZE=ON)
fuzz_args=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
           -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_FUZZ=ON)
# The normal suite leaves the cores idle much of its time, even on two of
# them (most tests wait on a clock or a peer; a whole build test has its
# one-job steps), so the later trees compile meanwhile, at low priority so
# that the suite's tests and timings are not swayed: the lowest runs only on a
# core nothing else wants. A machine of one core builds each when its phase
# comes. Either way each phase runs its build again: a no-op when the tree is
# built, and the place a build error is shown.
start_prebuild() {
  [ "$cores" -ge 2 ] || return 0
  mkdir -p build
  set -m  # its own process group, so that a failure ends all of it
  (
    # Low priority for this shell and so for each build it starts; raised
    # again, the builds it starts after that inherit the raised one.
    renice -n 19 -p "$BASHPID" >/dev/null
    configure build/release "${release_args[@]}" &&
      cmake --build build/release -j "$cores" --target "${release_targets[@]}"
    configure build/sanitize "${sanitize_args[@]}" && cmake --build build/sanitize -j "$cores"
    configure build/fuzz "${fuzz_args[@]}" && cmake --build build/fuzz --target fuzz_all -j "$cores"
  ) >build/prebuild.log 2>&1 &
  prebuild=$!
  set +m
}
# What is left of it is then the phase's own work, at normal priority (on a
# busy machine a low-priority build barely moves); where the priority cannot
# be raised (not root), the phases build it themselves.
wait_prebuild() {
  [ -n "$prebuild" ] || return 0
  renice -n 0 -g "$prebuild" >/dev/null 2>&1 || kill -- "-$prebuild" 2>/dev/null || true
  wait "$prebuild" || true
  prebuild=
}
# ctest starts the slowest tests first by its record of their times, which a
# fresh tree lacks: the sanitizer tree starts from the normal suite's.
seed_test_times() {  # from-build-dir, to-build-dir
  local record=Testing/Temporary/CTestCostData.txt
  [ -f "$1/$record" ] && [ ! -f "$2/$record" ] || return 0
  mkdir -p "$2/Testing/Temporary"
  cp "$1/$record" "$2/$record"
}
run_suite() {  # build-dir, extra cmake args...
  local dir=$1
  shift
  configure "$dir" "$@"
  cmake --build "$dir" -j "$cores"
  run_ctest "$dir"
}

phase "normal build"
configure build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/normal -j "$cores"
start_prebuild
run_ctest build/normal
wait_prebuild
phase "release build, as packages and install.sh build the relay: warning-clean at -O3"
configure build/release "${release_args[@]}"
cmake --build build/release -j "$cores" --target "${release_targets[@]}"
# The shipped relay's byte rules, quickly: its unit tests and the browser's frames.
build/release/relay_unit_tests --gtest_brief=1
run_ctest build/release -R '^browser[./]'
phase "sanitizer build"
seed_test_times build/normal build/sanitize
run_suite build/sanitize "${sanitize_args[@]}"
phase "fuzz corpus replay and bounded fuzz runs"
configure build/fuzz "${fuzz_args[@]}"
cmake --build build/fuzz --target fuzz_all -j "$cores"
run_ctest build/fuzz -L fuzz
echo "all tests passed"
