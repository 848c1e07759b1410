#!/bin/sh
# Regenerates the committed objects of this example from their sources with
# the AVR toolchain and skarn-import (BUILD defaults to ../../build, OUT, where
# the objects go, to this folder):
#   hello.o   from hello.c
#   crtAVR.o  from runtime/crtAVR.S, with the ATmega328P's base definitions
#   vectors.a the start-up members and the default interrupt handlers, from
#             runtime/start.S and the files it names, in their library order
set -e
here=$(cd "$(dirname "$0")" && pwd)
rt="$here/../../runtime"
import="${BUILD:-$here/../../build}/bin/skarn-import"
out="${OUT:-$here}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mcu=atmega328p
avr-gcc -mmcu=$mcu -Os -fno-jump-tables -fno-common -Wall -Werror -c "$here/hello.c" -o "$tmp/hello.o"
"$import" -o "$out/hello.o" "$tmp/hello.o"
avr-gcc -mmcu=$mcu -c "$rt/crtAVR.S" -o "$tmp/crtAVR.o"
"$import" -b data=0x100.0x8FF -b eeprom=0.0x3FF -b func_lit:0x68.0x8000 -o "$out/crtAVR.o" "$tmp/crtAVR.o"
members=
for m in start copy_data clear_bss call_main; do
  avr-gcc -mmcu=$mcu -c "$rt/$m.S" -o "$tmp/$m.elf"
  members="$members $tmp/$m.elf"
done
for n in $(seq 1 25); do
  avr-gcc -mmcu=$mcu -DVECTOR=$n -c "$rt/vector.S" -o "$tmp/vector_$n.elf"
  members="$members $tmp/vector_$n.elf"
done
avr-gcc -mmcu=$mcu -c "$rt/stop.S" -o "$tmp/stop.elf"
# shellcheck disable=SC2086
"$import" -o "$out/vectors.a" $members "$tmp/stop.elf"
