#!/usr/bin/env bash
# Builds the benchmarks in a Release build and runs them: the micro-benchmarks
# of the byte rules, then the whole-process benchmark of the relay against a
# direct exchange and a minimal host. Prints every figure; exits 0 whether or
# not the targets are met. Pass --quick for a short, rougher run.
#   BENCH_BUILD_DIR=DIR  build there instead of build/bench
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --bench

dir=${BENCH_BUILD_DIR:-build/bench}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DRELAY_SANITIZE=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target bench_rules bench_process

echo "== byte rules (Google Benchmark)"
"$dir/bench/bench_rules" --benchmark_min_time=0.2
echo
echo "== whole process"
"$dir/bench/bench_process" "$@"
