#!/bin/sh
# Runs every C program of this folder under simavr: linked the ordinary way by
# avr-gcc/avr-ld, and imported by skarn-import and linked by skarn with the
# ATmega328P runtime, once as it is and once with the Code Compressor (-O;
# skarn refuses to compress a program that keeps code addresses where the
# compressor cannot re-target them, as callbacks.c does, and links it as is).
# Their UART0 outputs must be identical. Prints a table of program-memory
# sizes. Exit 77 (skipped) without the AVR toolchain.
# usage: run_corpus.sh BUILD_DIR [PROGRAM...]
set -u
build=$(cd "$1" && pwd)
shift
src=$(cd "$(dirname "$0")" && pwd)
runtime="$build/runtime/atmega328p"

. "$src/corpus_env.sh"


failed=0
printf '%-14s %8s %8s %8s\n' "program" "avr-ld" "skarn" "skarn -O"
for p in $programs; do
  d="$work/$p"
  mkdir -p "$d"
  if ! avr-gcc $cflags -c "$src/$p.c" -o "$d/$p.o"; then
    echo "$p: compilation failed"; failed=1; continue
  fi
  avr-gcc -mmcu=atmega328p "$d/$p.o" -o "$d/ref.elf" -lm &&
    avr-objcopy -O ihex -R .eeprom "$d/ref.elf" "$d/ref.hex" || { echo "$p: avr-ld link failed"; failed=1; continue; }
  "$build/bin/skarn-import" -o "$d/$p.skarn.o" "$d/$p.o" || { echo "$p: import failed"; failed=1; continue; }
  (cd "$d" && TVC_LIB="$runtime" "$build/bin/skarn" -fintelhex -o skarn "$p.skarn.o" 2>skarn.log) ||
    { echo "$p: skarn link failed:"; cat "$d/skarn.log"; failed=1; continue; }
  (cd "$d" && TVC_LIB="$runtime" "$build/bin/skarn" -O -fintelhex -o skarnO "$p.skarn.o" 2>skarnO.log) ||
    { echo "$p: skarn -O link failed:"; cat "$d/skarnO.log"; failed=1; continue; }
  # A vector without a handler of the program costs no code of its own: it
  # leads to __bad_interrupt; an ISR() of the program replaces its default.
  handlers=$(avr-nm "$d/$p.o" | awk '$2 == "T" && $3 ~ /^__vector_[0-9]+$/ { print $3 }')
  awk -v handlers=" $(echo $handlers) " '
    $2 == "__bad_interrupt" { bad = $1 }
    $2 ~ /^__vector_[0-9]+$/ { at[$2] = $1 }
    END {
      if (bad == "") { print "no __bad_interrupt"; exit 1 }
      for (v in at) {
        own = index(handlers, " " v " ") > 0
        if (own == (at[v] == bad)) { print v (own ? " is not the program'"'"'s handler" : " has code of its own"); fail = 1 }
      }
      exit fail
    }' "$d/skarn.mp" || { echo "$p: interrupt vectors linked wrongly"; failed=1; }
  simulate "$d/ref.hex" "$d/ref.out" || { echo "$p: avr-ld program did not stop (status $status)"; failed=1; }
  simulate "$d/skarn.hex" "$d/skarn.out" || { echo "$p: skarn program did not stop (status $status)"; failed=1; }
  simulate "$d/skarnO.hex" "$d/skarnO.out" || { echo "$p: skarn -O program did not stop (status $status)"; failed=1; }
  if [ ! -s "$d/ref.out" ]; then
    echo "$p: no UART output"; failed=1
  else
    for v in skarn skarnO; do
      cmp -s "$d/ref.out" "$d/$v.out" ||
        { echo "$p: UART outputs differ (avr-ld <, $v >):"; diff "$d/ref.out" "$d/$v.out" | head -20; failed=1; }
    done
  fi
  printf '%-14s %8s %8s %8s\n' "$p" "$(hex_bytes "$d/ref.hex")" "$(hex_bytes "$d/skarn.hex")" "$(hex_bytes "$d/skarnO.hex")"
done

# The shipped example's committed objects must be what its sources give now.
example="$src/../../examples/hello"
if [ -z "${*:-}" ] && [ -f "$example/make.sh" ]; then
  mkdir -p "$work/example"
  if ! OUT="$work/example" BUILD="$build" sh "$example/make.sh"; then
    echo "example: make.sh failed"; failed=1
  else
    for f in hello.o crtAVR.o vectors.a; do
      cmp -s "$example/$f" "$work/example/$f" ||
        { echo "example: committed $f differs from what make.sh makes now"; failed=1; }
    done
  fi
fi
exit $failed
