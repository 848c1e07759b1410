#!/usr/bin/env bash
# Link benchmark: generates the synthetic link of link_gen_tool at its normal
# size (400 modules), at twice and at four times that size (874 modules,
# 128 K words), links each many times with a Release build and prints the
# wall time (whole process) and peak memory, and the instructions of one
# link (perf, else callgrind).
# Targets: under 15 ms and 32 MB for 400 modules; twice the input in at most
# 2.2 times the time.
#   bench/link_bench.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-51}
. bench/release_build.sh skarn link_gen_tool link_time_tool
for modules in 400 800 874; do
  "$bin/link_gen_tool" "$work/m$modules" "$modules"
  (cd "$work/m$modules" && "$bin/skarn" @link.rsp 2>&1 | tail -1)
  printf '%4d modules (%s of input): ' "$modules" "$(du -sh "$work/m$modules" | cut -f1)"
  (cd "$work/m$modules" && "$bin/link_time_tool" "$runs" "$bin/skarn" @link.rsp)
  # Instructions do not depend on the load of a shared machine.
  (cd "$work/m$modules" && printf '      %s\n' "$(instructions "$bin/skarn" @link.rsp)")
done
