#!/usr/bin/env bash
# Code Compressor benchmark: the synthetic link of link_gen_tool at 55, 110,
# 220 and 415 modules (8 250 to 62 250 words of text), linked with -O and
# plainly, in turn, RUNS times each (default 11) with a Release build; prints
# the compressor's statistics line, both wall times and peak memories
# (link_time_tool --vs), the ratio -O / plain taken pair by pair, and the
# instructions of one link of each (perf, else callgrind). With -Z in the
# options (bench/compress_bench.sh RUNS -Z) the -Z level is measured instead.
# Target: -O at most twice the plain link.
#   bench/compress_bench.sh [RUNS [OPTION]]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-11}
level=${2:--O}
. bench/release_build.sh skarn link_gen_tool link_time_tool
for modules in 55 110 220 415; do
  d="$work/m$modules"
  "$bin/link_gen_tool" "$d" "$modules"
  sed -e "1s/^-R /-R $level /" "$d/link.rsp" >"$d/compress.rsp"
  (cd "$d" && "$bin/skarn" @compress.rsp 2>&1 | grep "Code Compression")
  printf '%4d modules, %s against the plain link:\n' "$modules" "$level"
  (cd "$d" && "$bin/link_time_tool" "$runs" "$bin/skarn" @compress.rsp --vs "$bin/skarn" @link.rsp)
  (cd "$d" && printf '      %s: %s\n' "$level" "$(instructions "$bin/skarn" @compress.rsp)" &&
    printf '      plain: %s\n' "$(instructions "$bin/skarn" @link.rsp)")
done
