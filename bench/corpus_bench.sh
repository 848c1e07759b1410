#!/usr/bin/env bash
# Whole-process links of the corpus programs (tests/programs/*.c), skarn
# against avr-ld, side by side: each program is compiled once, linked by
# avr-ld with exactly the arguments avr-gcc passes it (avr-libc's startup,
# libm, libc, libgcc) and by skarn (the imported object, the Release tree's
# ATmega328P runtime, -fintelhex), RUNS times each in turn (default 31), and
# the ratio skarn / avr-ld is taken pair by pair. Beside the wall times, the
# instructions of one link of each (perf, else callgrind). Ends with the
# geometric mean of the ratios.
# Target: at most 0.35 on every program, geometric mean at most 0.30.
#   bench/corpus_bench.sh [RUNS [PROGRAM...]]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-31}
shift || true
src=$PWD/tests/programs
programs=${*:-$(cd "$src" && ls ./*.c | sed 's|^\./||; s/\.c$//')}
. bench/release_build.sh skarn skarn-import runtime_atmega328p link_time_tool
export TVC_LIB=$PWD/$build/runtime/atmega328p
printf '%-13s %9s %9s %7s %8s %11s %11s\n' program skarn avr-ld ratio "(medians)" "skarn Mi" "avr-ld Mi"
for p in $programs; do
  d="$work/$p"
  mkdir -p "$d"
  cd "$d"
  avr-gcc -mmcu=atmega328p -Os -fno-jump-tables -fno-common -c "$src/$p.c" -o "$p.o"
  "$bin/skarn-import" -o "$p.skarn.o" "$p.o"
  ld_args=$(avr_ld_args atmega328p "$p.o" "$p.elf")
  # shellcheck disable=SC2086
  out=$("$bin/link_time_tool" "$runs" "$bin/skarn" -fintelhex -o "$p" "$p.skarn.o" --vs avr-ld $ld_args)
  # shellcheck disable=SC2086
  printf '%-13s %6s ms %6s ms %7s %8s %11s %11s\n' "$p" \
    "$(echo "$out" | awk '/^A:/ { print $5 }')" "$(echo "$out" | awk '/^B:/ { print $5 }')" \
    "$(echo "$out" | awk '/^A\/B:/ { print $5 }')" "$(echo "$out" | awk '/^A\/B:/ { print $7 }' | tr -d ')')" \
    "$(instructions "$bin/skarn" -fintelhex -o "$p" "$p.skarn.o" | cut -d' ' -f1)" \
    "$(instructions avr-ld $ld_args | cut -d' ' -f1)"
  cd - >/dev/null
done | tee "$work/table"
awk '$6 + 0 > 0 { s += log($6); n++; if ($6 > m) m = $6 }
     END { printf "geometric mean of the ratios %.3f, largest %.3f (%d programs)\n", exp(s / n), m, n }' "$work/table"
