#!/usr/bin/env bash
# Code Compressor benchmark: the synthetic link of link_gen_tool (200 and 400 modules,
# 30 000 and 60 000 words of text) with -O, linked many times with a
# Release build; prints the compressor's statistics line, the wall time and
# peak memory (link_time_tool) and, with perf, the instructions of one link.
# A start module gives the link the text and literal bounds that -O needs.
#   bench/compress_bench.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-11}
. bench/release_build.sh skarn link_gen_tool link_time_tool
for modules in 200 400; do
  d="$work/m$modules"
  "$bin/link_gen_tool" "$d" "$modules"
  cat >"$d/start.o" <<'OBJ'
XL
H 2 areas 2 global symbols
M start
A func_lit size 0 flags 0
S __func_lit_start Def0000
A text size 0 flags 0
S __text_start Def0000
OBJ
  sed -e '1s/^-R /-R -O /' -e 's/^vectors\.o$/vectors.o\nstart.o/' "$d/link.rsp" >"$d/compress.rsp"
  (cd "$d" && "$bin/skarn" @compress.rsp 2>&1 | grep "Code Compression")
  printf '%4d modules: ' "$modules"
  (cd "$d" && "$bin/link_time_tool" "$runs" "$bin/skarn" @compress.rsp)
  if command -v perf >/dev/null; then
    (cd "$d" && perf stat -x, -e instructions "$bin/skarn" @compress.rsp 2>&1 >/dev/null |
      awk -F, '/instructions/ { printf "      %.1f million instructions\n", $1 / 1e6 }')
  fi
done
