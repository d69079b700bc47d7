#!/bin/sh
# run.sh BUILD_DIR: runs every fuzz target for FUZZ_SECONDS seconds each
# (default 60) from its corpus folder, and prints how many inputs each ran.
set -eu
build=$1
seconds=${FUZZ_SECONDS:-60}
here=$(cd "$(dirname "$0")" && pwd)
for target in reader number amount_scan amount_format; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  cp -n "$here/seeds/$target"/* "$corpus"/ 2>/dev/null || true
  log="$build/fuzz_$target.log"
  if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/" \
      -max_len=4096 "$corpus" >"$log" 2>&1; then
    tail -40 "$log"
    echo "fuzz_$target: FAILED"
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz_$target: $runs inputs in ${seconds}s, no failure"
done
