#!/bin/sh
# The runtimes of every device (devices/*.c), linked by skarn:
# - handler.c: vector 0 reaches __start, the TIMER0 overflow vector the
#   program's handler and every other vector __bad_interrupt, in the HEX file
#   as avr-objdump reads it, at the addresses of the map;
# - catch_all.c: a handler for all vectors without one (ISR(BADISR_vect)),
#   which the runtime does not support, makes the link fail;
# - eeprom.c: avr-libc's EEPROM routines (the device library) link, and on
#   the ATmega328P the program prints under simavr what avr-ld's build prints;
# - far_data.c with far_tables.c (ATmega2560): initialised data placed past
#   the first 64 KB of flash is copied right, under simavr against avr-ld.
# Exit 77 (skipped) without the AVR toolchain or the runtimes.
# usage: run_runtime.sh BUILD_DIR
set -u
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")" && pwd)
dev="$src/devices"
devices="atmega328p attiny85 atmega32u4 atmega1284p atmega2560"
for tool in avr-gcc avr-objcopy avr-objdump simavr; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "*** SKIPPED: $tool is not installed ***"
    exit 77
  fi
done
for mcu in $devices; do
  if [ ! -f "$build/runtime/$mcu/libcAVR.a" ] || [ ! -x "$build/bin/skarn-import" ]; then
    echo "*** SKIPPED: the $mcu runtime or skarn-import was not built ***"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# Byte address (hex, no prefix) of a symbol in a map (which lists word addresses).
map_address() {
  awk -v s="$2" '$2 == s && $1 ~ /^[0-9A-F]+$/ { printf "%x\n", 2 * ("0x" $1); exit }' "$1"
}

# Compiles $1.c of devices/ for $mcu and imports it into $d.
build_object() {
  avr-gcc -mmcu="$mcu" -Os -fno-common -Wall -Werror -c "$dev/$1.c" -o "$d/$1.o" &&
    "$build/bin/skarn-import" -o "$d/$1.skarn.o" "$d/$1.o"
}

for mcu in $devices; do
  d="$work/$mcu"
  mkdir -p "$d"
  build_object handler || { echo "$mcu: handler.c does not build"; failed=1; continue; }
  (cd "$d" && TVC_LIB="$build/runtime/$mcu" "$build/bin/skarn" -fintelhex -o handler handler.skarn.o \
    2>handler.log) || { echo "$mcu: link failed:"; cat "$d/handler.log"; failed=1; continue; }
  handled=$(printf '#include <avr/io.h>\nTIMER0_OVF_vect_num\n' |
    avr-gcc -mmcu="$mcu" -E -P -x assembler-with-cpp - | tail -1)
  vectors=$(awk '$1 == "vector" && $2 == "0000" { print ("0x" $3) + 0; exit }' "$d/handler.mp")
  start=$(map_address "$d/handler.mp" __start)
  handler=$(map_address "$d/handler.mp" "__vector_$handled")
  bad=$(map_address "$d/handler.mp" __bad_interrupt)
  # avr-objdump names each jump's target as a byte address after the ';'.
  avr-objdump -D -m avr6 "$d/handler.hex" 2>/dev/null |
    awk -v n="$vectors" -v h="$handled" -v start="$start" -v handler="$handler" -v bad="$bad" '
      $1 ~ /^[0-9a-f]+:$/ && $0 ~ /jmp/ {
        at = ("0x" substr($1, 1, length($1) - 1)) + 0
        if (at >= n) exit
        if (at != next_at) next
        step = ($0 ~ /\trjmp/) ? 2 : 4
        next_at = at + step
        v = at / step
        want = v == 0 ? start : v == h ? handler : bad
        got = $NF; sub(/^0x/, "", got)
        if (got != want) { printf "vector %d leads to %s, not %s\n", v, got, want; bad_count++ }
        seen++
      }
      END { if (seen * step != n) { printf "%d of %d vector bytes decoded\n", seen * step, n; bad_count++ }
            exit bad_count > 0 }' >"$d/vectors.log" ||
    { echo "$mcu: vector table:"; cat "$d/vectors.log"; failed=1; }
done

# Runs a HEX file of $mcu under simavr and keeps its UART0 lines.
simulate() {
  timeout 60 simavr -m "$mcu" -f 16000000 "$1" 2>"$2.raw" >/dev/null
  grep -a "$(printf '\033')\[32m" "$2.raw" | sed "s/$(printf '\033')\[[0-9]*m//g" >"$2"
}

# The reference of $1.skarn.o in $d, linked by avr-ld from $1.o (and $2.o),
# and skarn's link of the imported objects, print the same.
compare_with_reference() {
  avr-gcc -mmcu="$mcu" "$d/$1.o" ${2:+"$d/$2.o"} -o "$d/ref.elf" &&
    avr-objcopy -O ihex -R .eeprom "$d/ref.elf" "$d/ref.hex" ||
    { echo "$1: avr-ld link failed"; failed=1; return; }
  simulate "$d/ref.hex" "$d/ref.out"
  simulate "$d/$1.hex" "$d/$1.out"
  if [ ! -s "$d/ref.out" ] || ! cmp -s "$d/ref.out" "$d/$1.out"; then
    echo "$1 ($mcu): UART outputs differ (avr-ld <, skarn >):"; diff "$d/ref.out" "$d/$1.out"; failed=1
  fi
}

for mcu in $devices; do
  d="$work/$mcu"
  build_object eeprom && (cd "$d" && TVC_LIB="$build/runtime/$mcu" "$build/bin/skarn" -fintelhex \
    -o eeprom eeprom.skarn.o 2>eeprom.log) ||
    { echo "$mcu: eeprom.c does not link:"; cat "$d/eeprom.log"; failed=1; continue; }
  [ "$mcu" = atmega328p ] && compare_with_reference eeprom
  build_object catch_all || { echo "$mcu: catch_all.c does not build"; failed=1; continue; }
  if (cd "$d" && TVC_LIB="$build/runtime/$mcu" "$build/bin/skarn" -fintelhex -o catch_all \
    catch_all.skarn.o 2>catch_all.log) ||
    ! grep -q "multiple define: '__vector_default'" "$d/catch_all.log"; then
    echo "$mcu: a catch-all handler is not refused:"; cat "$d/catch_all.log"; failed=1
  fi
done

# Data behind 96 000 bytes of program-memory tables on the ATmega2560.
mcu=atmega2560
d="$work/far"
mkdir -p "$d"
if build_object far_data && build_object far_tables &&
  (cd "$d" && TVC_LIB="$build/runtime/$mcu" "$build/bin/skarn" -fintelhex -o far_data far_data.skarn.o \
    far_tables.skarn.o 2>far.log); then
  compare_with_reference far_data far_tables
else
  echo "far_data: build or link failed"; cat "$d/far.log" 2>/dev/null; failed=1
fi
exit $failed
