#!/bin/sh
# A program that avr-ld links with fewer than 106 bytes of the ATmega328P's
# flash left must link with skarn too, plainly and with -O, and run the same
# under simavr; one byte more than skarn can fit must be refused.
# fill/fill.c holds a program-memory table whose size is chosen here from a
# first avr-ld link. Then fill/far.c on the ATmega1284P: initialised data
# whose flash image lies past 64 KB runs as its avr-ld build does. Exit 77
# (skipped) without the AVR toolchain.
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

# One byte past what skarn can fit (a program avr-ld cannot fit either).
skarn_size=$(awk '$1 == "program" { print $2 }' "$work/$fill/plain.log")
over=$((fill + flash - ${skarn_size:-0} + 1))
[ "$(avr_ld_size $over)" -eq 0 ] || { echo "full_flash: avr-ld fitted $over table bytes"; failed=1; }
d="$work/$over"
"$build/bin/skarn-import" -o "$d/fill.skarn.o" "$d/fill.o" &&
  if (cd "$d" && "$build/bin/skarn" -mmcu=$mcu -fintelhex -o over fill.skarn.o >over.log 2>&1); then
    echo "full_flash: skarn linked a program larger than the flash"; failed=1
  elif ! grep -q "Not enough space in FLASH\|not large enough" "$d/over.log"; then
    echo "full_flash: the refusal does not say why:"; cat "$d/over.log"; failed=1
  fi

# Initialised data past the first 64 KB of flash.
far="$work/far"
mkdir -p "$far"
mcu=atmega1284p
cflags="-mmcu=$mcu -Os -fno-jump-tables -fno-common -Wall -Werror"
if avr-gcc $cflags -DTABLES=1 -c "$src/fill/far.c" -o "$far/far1.o" &&
   avr-gcc $cflags -DTABLES=2 -c "$src/fill/far.c" -o "$far/far2.o" &&
   avr-gcc -mmcu=$mcu "$far/far1.o" "$far/far2.o" -o "$far/ref.elf" &&
   avr-objcopy -O ihex -R .eeprom "$far/ref.elf" "$far/ref.hex"; then
  (cd "$far" && "$build/bin/skarn" -mmcu=$mcu -fintelhex -o far far1.o far2.o >far.log 2>&1) ||
    { echo "far data: skarn link failed:"; cat "$far/far.log"; failed=1; }
  awk '$2 == "__idata_end" && ("0x" $1) + 0 <= 65536 { bad = 1 } END { exit bad }' "$far/far.mp" ||
    { echo "far data: the data's flash image is not past 64 KB"; failed=1; }
  simulate "$far/ref.hex" "$far/ref.out" && simulate "$far/far.hex" "$far/far.out" &&
    [ -s "$far/ref.out" ] && cmp -s "$far/ref.out" "$far/far.out" ||
    { echo "far data: UART outputs differ (avr-ld <, skarn >):"; diff "$far/ref.out" "$far/far.out"; failed=1; }
else
  echo "far data: the avr-ld build failed"; failed=1
fi

printf 'full_flash: avr-ld %d bytes of %d, skarn %s, skarn -O %s\n' "$size" $flash \
  "$(grep '^  program' "$work/$fill/plain.log" | awk '{print $2}')" \
  "$(grep '^  program' "$work/$fill/O.log" | awk '{print $2}')"
exit $failed
