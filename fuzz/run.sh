#!/bin/sh
# SPDX-License-Identifier: MIT
# run.sh BUILD_DIR: runs every fuzz target built there (fuzz/CMakeLists.txt
# lists them) for FUZZ_SECONDS seconds each (default 60), from its corpus
# folder seeded from fuzz/seeds/TARGET, and prints how many inputs each ran.
set -eu
build=$1
seconds=${FUZZ_SECONDS:-60}
here=$(cd "$(dirname "$0")" && pwd)
found=0
for exe in "$build"/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  found=1
  target=${exe##*/fuzz_}
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  cp -n "$here/seeds/$target"/* "$corpus"/ 2>/dev/null || true
  log="$build/fuzz_$target.log"
  if ! "$exe" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/" \
      -max_len=4096 "$corpus" >"$log" 2>&1; then
    tail -40 "$log"
    echo "fuzz_$target: FAILED"
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz_$target: $runs inputs in ${seconds}s, no failure"
done
if [ "$found" = 0 ]; then
  echo "fuzz: no fuzz target in $build/fuzz" >&2
  exit 1
fi
