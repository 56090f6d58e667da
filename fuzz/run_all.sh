#!/bin/sh
# Runs the fuzz targets for SECONDS, side by side, each on its seed corpus; fails when
# any of them finds a crash or a broken check.
# Usage: run_all.sh SECONDS BUILD_DIR TARGET...  (a target is named as in fuzz_TARGET.cc)
set -u
seconds=$1
build=$(cd "$2" && pwd)
shift 2
seeds=$(cd "$(dirname "$0")/corpus" && pwd)
status=0
pids=
for target in "$@"; do
  work=$build/fuzz-work/$target
  mkdir -p "$work/corpus"
  # A listing must be able to hold a name of 10000 bytes, and many entries after it.
  max_len=4096
  [ "$target" = listing_scan ] && max_len=65536
  ASAN_OPTIONS=detect_leaks=1 "$build/fuzz_$target" -max_total_time="$seconds" \
    -print_final_stats=1 -detect_leaks=1 -max_len=$max_len \
    -artifact_prefix="$work/" "$work/corpus" "$seeds/$target" >"$work/log" 2>&1 &
  pids="$pids $!:$target"
done
for entry in $pids; do
  pid=${entry%%:*}
  target=${entry#*:}
  if wait "$pid"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz-work/$target/log")
    echo "fuzz_$target: $runs runs in ${seconds}s, no finding"
  else
    echo "fuzz_$target: FINDING, see $build/fuzz-work/$target/"
    tail -n 30 "$build/fuzz-work/$target/log"
    status=1
  fi
done
exit $status
