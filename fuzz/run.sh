#!/usr/bin/env bash
# Fuzzes the relay's byte rules for a while and prints what each target did.
#
#   bash fuzz/run.sh [SECONDS-PER-TARGET] [TARGET...]
#
# Builds the clang targets in build/fuzz (or $RELAY_FUZZ_BUILD) first; with
# --bin-dir DIR it uses the targets already built in DIR (as ctest does).
# Each target starts from a fresh temporary corpus seeded with fuzz/corpus, so
# the repository is never written; inputs that fail are kept in
# <bin-dir>/artifacts/. Exit status 1 when any target found a fault.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

bin_dir=
if [ "${1:-}" = "--bin-dir" ]; then
  bin_dir=$2
  shift 2
fi
seconds=${1:-300}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] ||
  targets=(fuzz_clean_request fuzz_id_of fuzz_open_request fuzz_stamp fuzz_standin)

if [ -z "$bin_dir" ]; then
  build=${RELAY_FUZZ_BUILD:-$here/../build/fuzz}
  cmake -S "$here/.." -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_FUZZ=ON -DRELAY_WERROR=ON >/dev/null
  cmake --build "$build" --target fuzz_all -j "$(nproc)" >/dev/null
  bin_dir=$build/fuzz
fi
mkdir -p "$bin_dir/artifacts"

failed=0
for target in "${targets[@]}"; do
  work=$(mktemp -d)
  log=$work/log
  status=0
  dict=$here/relay.dict
  [ -f "$here/$target.dict" ] && dict=$here/$target.dict
  "$bin_dir/$target" "$work" "$here/corpus/$target" -dict="$dict" \
    -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$bin_dir/artifacts/$target-" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2 || true)
  units=$(find "$work" -maxdepth 1 -type f ! -name log | wc -l)
  printf '%-20s %12s executions in %ss (%s/s), cov %s, %s new inputs\n' \
    "$target" "${runs:-?}" "$seconds" "${rate:-?}" "${cov:-?}" "$units"
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "$target FAILED (status $status):"
    grep -m 1 -A 16 -E 'ERROR|invariant broken|deadly signal' "$log" || tail -n 20 "$log"
    grep 'Test unit written to' "$log" || true
  fi
  rm -rf "$work"
done
exit "$failed"
