#!/bin/sh
# Regenerates the committed objects of this example from their sources with
# the AVR toolchain and skarn-import (BUILD defaults to ../../build, OUT, where
# the objects go, to this folder):
#   hello.o   from hello.c
#   crtAVR.o  from runtime/atmega328p/crtAVR.S, with the device's base definitions
#   vectors.a the default interrupt handlers, from runtime/atmega328p/vector.S
set -e
here=$(cd "$(dirname "$0")" && pwd)
import="${BUILD:-$here/../../build}/bin/skarn-import"
out="${OUT:-$here}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
avr-gcc -mmcu=atmega328p -Os -fno-jump-tables -fno-common -Wall -Werror -c "$here/hello.c" -o "$tmp/hello.o"
"$import" -o "$out/hello.o" "$tmp/hello.o"
avr-gcc -mmcu=atmega328p -c "$here/../../runtime/atmega328p/crtAVR.S" -o "$tmp/crtAVR.o"
"$import" -b data=0x100.0x8FF -b eeprom=0.0x3FF -b func_lit:0x68.0x8000 -o "$out/crtAVR.o" "$tmp/crtAVR.o"
for n in $(seq 1 25); do
  avr-gcc -mmcu=atmega328p -DVECTOR=$n -c "$here/../../runtime/atmega328p/vector.S" -o "$tmp/vector_$n.elf"
done
"$import" -o "$out/vectors.a" $(for n in $(seq 1 25); do echo "$tmp/vector_$n.elf"; done)
