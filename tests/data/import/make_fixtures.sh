#!/bin/sh
# Assembles the ELF fixtures of skarn-import's tests from the sources here
# (needs binutils-avr and gcc-avr; the results are committed).
set -e
cd "$(dirname "$0")"
avr-gcc -mmcu=atmega328p -c reloc.s -o reloc.o
avr-gcc -mmcu=atmega328p -c negate.s -o negate.o
avr-gcc -mmcu=atmega328p -c dense.s -o dense.o
avr-gcc -mmcu=atmega328p -c uses.s -o uses.o
avr-gcc -mmcu=atmega328p -c pm.s -o pm.o
avr-gcc -mmcu=atmega328p -c common.s -o common.o
for kind in HH8 PMHH8 PMODD BRANCH INIT; do
  avr-gcc -mmcu=atmega328p -x assembler-with-cpp -D$kind -c errors.s -o "err_$(echo $kind | tr A-Z a-z).o"
done
rm -f mixed.a
avr-ar rcsD mixed.a reloc.o err_hh8.o negate.o
avr-gcc -mmcu=atmega328p -c selfref_many.s -o selfref_many.o
avr-gcc -mmcu=atmega328p -c selfref_few.s -o selfref_few.o
rm -f selfref.a
avr-ar rcsD selfref.a selfref_many.o selfref_few.o
rm -f selfref_many.o selfref_few.o
