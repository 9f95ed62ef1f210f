#!/usr/bin/env bash
# Builds the benchmarks in a Release build and runs them: the micro-benchmarks
# of the byte rules, the whole-process benchmark (the relay beside the direct
# exchange and the minimal forwarder), the time corvanthel-register check
# takes for 1, 4 and 16 browsers in each daemon state, and, where Chromium,
# Node and the browser tests' packages are already installed, round trips
# from a real browser. It prints figures and judges none of them.
#   --quick              shorter, rougher runs
#   --before REV         also build the relay of git revision REV (in
#                        build/bench-before) and set it beside the relay
#   --compare NAME=PATH  set another relay program beside the relay
#   BENCH_BUILD_DIR=DIR  build there instead of build/bench
set -euo pipefail
cd "$(dirname "$0")/.."

quick=()
compare=()
before=
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=(--quick) ;;
    --before) before=${2:?--before needs a revision}; shift ;;
    --compare) compare+=(--compare "${2:?--compare needs NAME=PATH}"); shift ;;
    *) echo "usage: $0 [--quick] [--before REV] [--compare NAME=PATH]..." >&2; exit 2 ;;
  esac
  shift
done

bash scripts/install-deps.sh --bench

dir=${BENCH_BUILD_DIR:-build/bench}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DRELAY_SANITIZE=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target bench_rules bench_process bench_check corvanthel \
  >/dev/null

if [ -n "$before" ]; then
  # The old tree is exported afresh whenever the revision changes, so the
  # build never mixes two revisions.
  commit=$(git rev-parse --verify "$before^{commit}")
  old=build/bench-before
  if [ "$(cat "$old/commit" 2>/dev/null)" != "$commit" ]; then
    rm -rf "$old"
    mkdir -p "$old/src"
    git archive "$commit" | tar -x -C "$old/src"
    echo "$commit" >"$old/commit"
  fi
  cmake -S "$old/src" -B "$old/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DRELAY_SANITIZE=OFF >/dev/null
  cmake --build "$old/build" -j "$(nproc)" --target corvanthel-relay >/dev/null
  # Its own byte-rule benchmarks and check too, where that revision has them.
  cmake --build "$old/build" -j "$(nproc)" --target bench_rules >/dev/null 2>&1 || true
  cmake --build "$old/build" -j "$(nproc)" --target corvanthel-register >/dev/null 2>&1 || true
  compare+=(--compare "before=$PWD/$old/build/corvanthel-relay")
  echo "before: $before ($commit)"
fi

min_time=0.2
[ ${#quick[@]} -eq 0 ] || min_time=0.05
echo "== byte rules (Google Benchmark)"
"$dir/bench/bench_rules" --benchmark_min_time="$min_time"
if [ -n "$before" ] && [ -x build/bench-before/build/bench/bench_rules ]; then
  echo
  echo "== byte rules of $before"
  build/bench-before/build/bench/bench_rules --benchmark_min_time="$min_time"
fi
echo
echo "== whole process"
"$dir/bench/bench_process" "${quick[@]}" "${compare[@]}"

echo
echo "== corvanthel-register check"
check_compare=()
old_register=build/bench-before/build/tools/register/corvanthel-register
if [ -n "$before" ] && [ -x "$old_register" ]; then
  check_compare=(--compare "before=$PWD/$old_register")
fi
"$dir/bench/bench_check" "${quick[@]}" "${check_compare[@]}"

echo
echo "== real browser"
script=browser-test/bench-roundtrip.mjs
browser_args=()
[ ${#quick[@]} -eq 0 ] || browser_args=(--count 40 --rounds 1)
if [ ! -f "$script" ]; then
  echo "no browser figures: $script is not in this tree"
elif ! command -v node >/dev/null || ! command -v "${CHROMIUM:-chromium}" >/dev/null ||
  [ ! -d browser-test/node_modules ]; then
  echo "no browser figures: they need Node, Chromium and the browser tests' packages"
  echo "(bash scripts/install-deps.sh && bash browser-test/setup.sh, as scripts/test.sh does)"
else
  browse() {  # relay
    BENCH_MINIMAL_HOST=$PWD/$dir/bench/bench_minimal_host CORVANTHEL_RELAY=$1 \
      CORVANTHEL_STANDIN=$PWD/$dir/standin-daemon/corvanthel node "$script" "${browser_args[@]}"
  }
  browse "$PWD/$dir/corvanthel-relay"
  if [ -n "$before" ]; then
    echo
    echo "-- the same with the relay of $before as corvanthel-relay"
    browse "$PWD/build/bench-before/build/corvanthel-relay"
  fi
fi
