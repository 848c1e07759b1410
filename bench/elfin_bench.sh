#!/usr/bin/env bash
# Links that take the compiler's ELF objects and Debian's avr-libc archives
# directly, against avr-ld linking the same objects: each corpus program
# (tests/programs/*.c) is compiled once, linked by avr-ld with exactly the
# arguments avr-gcc passes it, and by skarn with the program's ELF object,
# the runtime's start-up object as assembled (crtAVR.elf), an ar archive of
# the runtime's other assembled members, and avr-libc's libm.a, libc.a,
# libatmega328p.a and libgcc.a as they are installed. RUNS times each in turn
# (default 31), the ratio taken pair by pair; beside the wall times the
# instructions of one link of each (perf, else callgrind), and those of
# skarn's link of the imported text object with the imported runtime (the
# corpus bench's link) for comparison. Ends with the geometric mean.
#   bench/elfin_bench.sh [RUNS [PROGRAM...]]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-31}
shift || true
src=$PWD/tests/programs
programs=${*:-$(cd "$src" && ls ./*.c | sed 's|^\./||; s/\.c$//')}
. bench/release_build.sh skarn skarn-import runtime_atmega328p link_time_tool
rt=$PWD/$build/runtime/atmega328p
export TVC_LIB=$rt
mcu=atmega328p
libs=
for l in libm libc lib$mcu; do libs="$libs $(avr-gcc -mmcu=$mcu -print-file-name=$l.a)"; done
libs="$libs $(avr-gcc -mmcu=$mcu -print-libgcc-file-name)"
# The runtime's members in libcAVR.a's order, as ELF objects in an ar archive.
members=
for m in start copy_data clear_bss call_main; do members="$members $m"; done
for n in $(ls "$rt" | sed -n 's/^vector_\([0-9]*\)\.elf$/\1/p' | sort -n); do members="$members vector_$n"; done
members="$members stop"
mkdir -p "$work/rt"
for m in $members; do cp "$rt/$m.elf" "$work/rt/$m.o"; done
(cd "$work/rt" && avr-ar rcsD ../runtime.a $(for m in $members; do echo "$m.o"; done))
cp "$rt/crtAVR.elf" "$work/crt.o"
bounds="-R -bdata=0x100.0x8FF -beeprom=0.0x3FF -bfunc_lit:0x68.0x8000"
printf '%-13s %9s %9s %7s %8s %11s %11s %11s\n' program skarn avr-ld ratio "(medians)" "skarn Mi" "avr-ld Mi" "text in Mi"
for p in $programs; do
  d="$work/$p"
  mkdir -p "$d"
  cd "$d"
  avr-gcc -mmcu=$mcu -Os -fno-jump-tables -fno-common -c "$src/$p.c" -o "$p.o"
  "$bin/skarn-import" -o "$p.skarn.o" "$p.o"
  ld_args=$(avr_ld_args "$mcu" "$p.o" "$p.elf")
  # shellcheck disable=SC2086
  skarn_args="$bounds -fintelhex -o $p $work/crt.o $p.o $work/runtime.a $libs"
  # shellcheck disable=SC2086
  out=$("$bin/link_time_tool" "$runs" "$bin/skarn" $skarn_args --vs avr-ld $ld_args)
  # shellcheck disable=SC2086
  printf '%-13s %6s ms %6s ms %7s %8s %11s %11s %11s\n' "$p" \
    "$(echo "$out" | awk '/^A:/ { print $5 }')" "$(echo "$out" | awk '/^B:/ { print $5 }')" \
    "$(echo "$out" | awk '/^A\/B:/ { print $5 }')" "$(echo "$out" | awk '/^A\/B:/ { print $7 }' | tr -d ')')" \
    "$(instructions "$bin/skarn" $skarn_args | cut -d' ' -f1)" \
    "$(instructions avr-ld $ld_args | cut -d' ' -f1)" \
    "$(instructions "$bin/skarn" -fintelhex -o "$p.t" "$p.skarn.o" | cut -d' ' -f1)"
  cd - >/dev/null
done | tee "$work/table"
awk '$6 + 0 > 0 { s += log($6); n++; if ($6 > m) m = $6 }
     END { printf "geometric mean of the ratios %.3f, largest %.3f (%d programs)\n", exp(s / n), m, n }' "$work/table"
