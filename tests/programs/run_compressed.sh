#!/bin/sh
# Links every C program of this folder with skarn twice, plainly and with the
# Code Compressor (-O), runs both under simavr and requires identical UART0
# output and a smaller program text. Prints the text words before and after
# per program; a program in which nothing worth moving repeats must keep its
# size. Programs listed in $uncompressed keep code addresses in registers
# (function pointers), which the compressor cannot re-target: their -O link
# must say so and give the same HEX file as the plain one. Exit 77 (skipped)
# without the AVR toolchain or the runtime.
# usage: run_compressed.sh BUILD_DIR [PROGRAM...]
set -u
build=$(cd "$1" && pwd)
shift
src=$(cd "$(dirname "$0")" && pwd)
runtime="$build/runtime/atmega328p"

. "$src/corpus_env.sh"


# Words of program text: from "__text_start" to "__text_end" in the map
# (text symbols are listed by word address).
text_words() {
  awk '$2 == "__text_start" { s = ("0x" $1) + 0 } $2 == "__text_end" { e = ("0x" $1) + 0 }
       END { print e - s }' "$1"
}

uncompressed="callbacks stdio"

failed=0
printf '%-14s %8s %8s %6s\n' "program" "words" "with -O" "saved"
for p in $programs; do
  d="$work/$p"
  mkdir -p "$d"
  if ! avr-gcc $cflags -c "$src/$p.c" -o "$d/$p.o"; then
    echo "$p: compilation failed"; failed=1; continue
  fi
  "$build/bin/skarn-import" -o "$d/$p.skarn.o" "$d/$p.o" || { echo "$p: import failed"; failed=1; continue; }
  (cd "$d" && TVC_LIB="$runtime" "$build/bin/skarn" -fintelhex -o plain "$p.skarn.o" 2>plain.log) ||
    { echo "$p: plain link failed:"; cat "$d/plain.log"; failed=1; continue; }
  (cd "$d" && TVC_LIB="$runtime" "$build/bin/skarn" -fintelhex -O -o packed "$p.skarn.o" 2>packed.log) ||
    { echo "$p: -O link failed:"; cat "$d/packed.log"; failed=1; continue; }
  case " $uncompressed " in
    *" $p "*)
      grep -q "cannot re-target it" "$d/packed.log" && grep -q "not run" "$d/packed.log" ||
        { echo "$p: -O did not refuse the code addresses:"; cat "$d/packed.log"; failed=1; }
      cmp -s "$d/plain.hex" "$d/packed.hex" ||
        { echo "$p: the -O link that was not compressed differs from the plain one"; failed=1; }
      words=$(text_words "$d/plain.mp")
      printf '%-14s %8s %8s %6s  (code addresses in registers: not compressed)\n' "$p" "$words" "$words" 0
      continue
      ;;
  esac
  if grep -q "not run\|Internal Error" "$d/packed.log"; then
    echo "$p: the compressor complained:"; cat "$d/packed.log"; failed=1
  fi
  simulate "$d/plain.hex" "$d/plain.out" || { echo "$p: plain program did not stop (status $status)"; failed=1; }
  simulate "$d/packed.hex" "$d/packed.out" || { echo "$p: compressed program did not stop (status $status)"; failed=1; }
  if [ ! -s "$d/plain.out" ]; then
    echo "$p: no UART output"; failed=1
  elif ! cmp -s "$d/plain.out" "$d/packed.out"; then
    echo "$p: UART outputs differ (plain <, -O >):"; diff "$d/plain.out" "$d/packed.out" | head -20; failed=1
  fi
  before=$(text_words "$d/plain.mp")
  after=$(text_words "$d/packed.mp")
  if grep -q "no worthwhile duplicate found" "$d/packed.log"; then
    # Nothing movable repeats (interrupt handlers save registers unbalanced):
    # the text keeps its size (only calls within reach got shorter forms).
    if [ "$after" -ne "$before" ]; then
      echo "$p: no duplicate found, yet the text changed size"; failed=1
    fi
    printf '%-14s %8s %8s %6s  (no worthwhile duplicate)\n' "$p" "$before" "$after" 0
    continue
  fi
  if [ "$after" -ge "$before" ]; then
    echo "$p: the text did not get smaller ($before words, $after with -O)"; failed=1
  fi
  printf '%-14s %8s %8s %6s\n' "$p" "$before" "$after" "$((before - after))"
done
exit $failed
