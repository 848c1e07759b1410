#!/bin/sh
# A program that avr-ld links with fewer than 106 bytes of the ATmega328P's
# flash left must link with skarn too, plainly and with -O, and run the same
# under simavr; one byte more than avr-ld can fit must be refused by both.
# fill/fill.c holds a program-memory table whose size is chosen here from a
# first avr-ld link. Exit 77 (skipped) without the AVR toolchain.
# usage: full_flash.sh BUILD_DIR
set -u
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")" && pwd)
runtime="$build/runtime/atmega328p"

. "$src/corpus_env.sh"

flash=32768
left=40  # bytes of flash that the avr-ld link leaves free

# Flash bytes of an avr-ld link of fill.c with a table of $1 bytes (0: the
# link failed), the objects and HEX file in $work/$1.
avr_ld_size() {
  d="$work/$1"
  mkdir -p "$d"
  avr-gcc $cflags -DFILL="$1" -c "$src/fill/fill.c" -o "$d/fill.o" &&
    avr-gcc -mmcu=$mcu "$d/fill.o" -o "$d/ref.elf" 2>"$d/ld.log" &&
    avr-objcopy -O ihex -R .eeprom "$d/ref.elf" "$d/ref.hex" || { echo 0; return; }
  avr-size -A "$d/ref.elf" | awk '$1 == ".text" || $1 == ".data" { n += $2 } END { print n }'
}

failed=0
probe=$(avr_ld_size 1000)
[ "$probe" -gt 0 ] || { echo "full_flash: avr-ld link of the probe failed"; exit 1; }
fill=$((1000 + flash - left - probe))
size=$(avr_ld_size $fill)
[ "$size" -eq $((flash - left)) ] || { echo "full_flash: avr-ld gives $size bytes, not $((flash - left))"; exit 1; }

d="$work/$fill"
"$build/bin/skarn-import" -o "$d/fill.skarn.o" "$d/fill.o" || { echo "full_flash: import failed"; exit 1; }
simulate "$d/ref.hex" "$d/ref.out" || { echo "full_flash: avr-ld program did not stop"; failed=1; }
for v in plain O; do
  opt=; [ "$v" = O ] && opt=-O
  if ! (cd "$d" && "$build/bin/skarn" -mmcu=$mcu $opt -fintelhex -o "$v" fill.skarn.o >"$v.log" 2>&1); then
    echo "full_flash: skarn $opt cannot link what avr-ld fits in $size bytes:"; cat "$d/$v.log"; failed=1; continue
  fi
  simulate "$d/$v.hex" "$d/$v.out" || { echo "full_flash: skarn $opt program did not stop"; failed=1; }
  cmp -s "$d/ref.out" "$d/$v.out" ||
    { echo "full_flash: UART outputs differ (avr-ld <, skarn $opt >):"; diff "$d/ref.out" "$d/$v.out"; failed=1; }
  grep -q "^  program *[0-9]* of *$flash bytes" "$d/$v.log" || { echo "full_flash: no summary"; cat "$d/$v.log"; failed=1; }
done
[ -s "$d/ref.out" ] || { echo "full_flash: no UART output"; failed=1; }

# One byte past what avr-ld can fit.
over=$((fill + left + 1))
[ "$(avr_ld_size $over)" -eq 0 ] || { echo "full_flash: avr-ld fitted $over table bytes"; failed=1; }
d="$work/$over"
"$build/bin/skarn-import" -o "$d/fill.skarn.o" "$d/fill.o" &&
  if (cd "$d" && "$build/bin/skarn" -mmcu=$mcu -fintelhex -o over fill.skarn.o >over.log 2>&1); then
    echo "full_flash: skarn linked a program larger than the flash"; failed=1
  elif ! grep -q "Not enough space in FLASH\|not large enough" "$d/over.log"; then
    echo "full_flash: the refusal does not say why:"; cat "$d/over.log"; failed=1
  fi
printf 'full_flash: avr-ld %d bytes of %d, skarn %s, skarn -O %s\n' "$size" $flash \
  "$(grep '^  program' "$work/$fill/plain.log" | awk '{print $2}')" \
  "$(grep '^  program' "$work/$fill/O.log" | awk '{print $2}')"
exit $failed
