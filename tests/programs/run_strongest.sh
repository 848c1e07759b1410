#!/bin/sh
# Links every C program of this folder with skarn plainly, with -O and with
# the strongest level (-Z), runs all three under simavr and requires identical
# UART0 output, no complaint from the compressor, and a -Z program text no
# larger than the -O one. Prints the text words of the three links. Exit 77
# (skipped) without the AVR toolchain or the runtime.
# usage: run_strongest.sh BUILD_DIR [PROGRAM...]
set -u
build=$(cd "$1" && pwd)
shift
src=$(cd "$(dirname "$0")" && pwd)
runtime="$build/runtime/atmega328p"

. "$src/corpus_env.sh"

# Words of program text: from "__text_start" to "__text_end" in the map.
text_words() {
  awk '$2 == "__text_start" { s = ("0x" $1) + 0 } $2 == "__text_end" { e = ("0x" $1) + 0 }
       END { print e - s }' "$1"
}

failed=0
printf '%-14s %8s %8s %8s\n' "program" "words" "with -O" "with -Z"
for p in $programs; do
  d="$work/$p"
  mkdir -p "$d"
  if ! avr-gcc $cflags -c "$src/$p.c" -o "$d/$p.o"; then
    echo "$p: compilation failed"; failed=1; continue
  fi
  "$build/bin/skarn-import" -o "$d/$p.skarn.o" "$d/$p.o" || { echo "$p: import failed"; failed=1; continue; }
  ok=1
  for level in plain O Z; do
    flag=""
    [ "$level" = plain ] || flag="-$level"
    # shellcheck disable=SC2086
    (cd "$d" && TVC_LIB="$runtime" "$build/bin/skarn" -fintelhex $flag -o "$level" "$p.skarn.o" 2>"$level.log") ||
      { echo "$p: $level link failed:"; cat "$d/$level.log"; failed=1; ok=0; break; }
    if grep -q "Internal Error\|internal consistency" "$d/$level.log"; then
      echo "$p: the compressor complained at $level:"; cat "$d/$level.log"; failed=1
    fi
    simulate "$d/$level.hex" "$d/$level.out" ||
      { echo "$p: $level program did not stop (status $status)"; failed=1; }
  done
  [ "$ok" = 1 ] || continue
  if [ ! -s "$d/plain.out" ]; then
    echo "$p: no UART output"; failed=1
  fi
  for level in O Z; do
    if ! cmp -s "$d/plain.out" "$d/$level.out"; then
      echo "$p: UART outputs differ (plain <, -$level >):"; diff "$d/plain.out" "$d/$level.out" | head -20
      failed=1
    fi
  done
  before=$(text_words "$d/plain.mp")
  with_o=$(text_words "$d/O.mp")
  with_z=$(text_words "$d/Z.mp")
  if [ "$with_z" -gt "$with_o" ]; then
    echo "$p: -Z is larger than -O ($with_z words, $with_o with -O)"; failed=1
  fi
  printf '%-14s %8s %8s %8s\n' "$p" "$before" "$with_o" "$with_z"
done
exit $failed
