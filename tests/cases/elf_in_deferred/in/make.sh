#!/bin/sh
# Assembles this case's objects and archives (needs gcc-avr and binutils-avr;
# the results are committed).
set -e
cd "$(dirname "$0")"
for s in prog calls_bar dropped real init baz; do avr-gcc -mmcu=atmega328p -c $s.s -o $s.o; done
rm -f shadow.a failing.a
avr-ar rcsD shadow.a dropped.o real.o
avr-ar rcsD failing.a init.o baz.o
rm -f dropped.o real.o init.o baz.o
