#!/bin/sh
# Links every C program of this folder with skarn plainly, with the Code
# Compressor (-O) and at the stronger level (-Z), runs them under simavr and
# requires identical UART0 output and a smaller program text. Prints the text
# words per program; a program in which nothing worth moving repeats must
# keep its size. Programs listed in $uncompressed keep code addresses in
# registers and data (function pointers), which -O cannot re-target: their -O
# link must say so and give the same HEX file as the plain one. -Z re-targets
# every stored code address: it must compress every program (no refusal, no
# complaint), never to more words than -O, and the same holds for each
# program compiled once more with switch jump tables and libgcc's call
# prologues (-fjump-tables -mcall-prologues), whose code addresses -O
# refuses. A failed check of the compressed program is fatal here
# (SKARN_VERIFY_FATAL). Exit 77 (skipped) without the AVR toolchain or the
# runtime.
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
SKARN_VERIFY_FATAL=1
export SKARN_VERIFY_FATAL

# The checks below print their result and run in a command substitution,
# whose variables die with it: a failure there is noted in a file as well.
note_failure() {
  failed=1
  : >"$work/failed"
}

# A -Z link of $d/$2.skarn.o next to the plain link $d/$1.hex: no refusal,
# no complaint, the same output, at most $3 words of text (when not empty).
# Prints the words.
check_strong() {
  (cd "$d" && TVC_LIB="$runtime" "$build/bin/skarn" -fintelhex -Z -o "$2" "$2.skarn.o" 2>"$2.log") ||
    { echo "$p: -Z link failed:" >&2; cat "$d/$2.log" >&2; note_failure; return; }
  if grep -q "not run\|Internal Error\|cannot re-target" "$d/$2.log"; then
    echo "$p: -Z did not compress:" >&2; cat "$d/$2.log" >&2; note_failure
  fi
  simulate "$d/$2.hex" "$d/$2.out" || { echo "$p: -Z program did not stop (status $status)" >&2; note_failure; }
  cmp -s "$d/$1.out" "$d/$2.out" ||
    { echo "$p: UART outputs differ ($1 <, $2 >):" >&2; diff "$d/$1.out" "$d/$2.out" | head -20 >&2; note_failure; }
  w=$(text_words "$d/$2.mp")
  if [ -n "$3" ] && [ "$w" -gt "$3" ]; then
    echo "$p: -Z gave $w words, more than -O's $3" >&2; note_failure
  fi
  echo "$w"
}

# The program compiled with jump tables and call prologues, plainly and at -Z.
check_variant() {
  avr-gcc $cflags -fjump-tables -mcall-prologues -c "$src/$p.c" -o "$d/jt.o" &&
    "$build/bin/skarn-import" -o "$d/jt.skarn.o" "$d/jt.o" && cp "$d/jt.skarn.o" "$d/jtz.skarn.o" ||
    { echo "$p: the jump-table build failed" >&2; note_failure; return; }
  (cd "$d" && TVC_LIB="$runtime" "$build/bin/skarn" -fintelhex -o jt jt.skarn.o 2>jt.log) ||
    { echo "$p: plain jump-table link failed" >&2; note_failure; return; }
  simulate "$d/jt.hex" "$d/jt.out" || { echo "$p: jump-table program did not stop" >&2; note_failure; }
  cmp -s "$d/plain.out" "$d/jt.out" || { echo "$p: the jump-table build prints otherwise" >&2; note_failure; }
  check_strong jt jtz ""
}

failed=0
printf '%-14s %8s %8s %6s %8s %8s\n' "program" "words" "with -O" "saved" "with -Z" "jt -Z"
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
  cp "$d/$p.skarn.o" "$d/strong.skarn.o"
  case " $uncompressed " in
    *" $p "*)
      grep -q "cannot re-target it" "$d/packed.log" && grep -q "not run" "$d/packed.log" ||
        { echo "$p: -O did not refuse the code addresses:"; cat "$d/packed.log"; failed=1; }
      cmp -s "$d/plain.hex" "$d/packed.hex" ||
        { echo "$p: the -O link that was not compressed differs from the plain one"; failed=1; }
      simulate "$d/plain.hex" "$d/plain.out" || { echo "$p: plain program did not stop (status $status)"; failed=1; }
      words=$(text_words "$d/plain.mp")
      strong=$(check_strong plain strong "$words")
      jt=$(check_variant)
      printf '%-14s %8s %8s %6s %8s %8s  (-O refuses the code addresses)\n' "$p" "$words" "$words" 0 "$strong" "$jt"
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
  strong=$(check_strong plain strong "$after")
  jt=$(check_variant)
  if grep -q "no worthwhile duplicate found" "$d/packed.log"; then
    # Nothing movable repeats (interrupt handlers save registers unbalanced):
    # the text keeps its size (only calls within reach got shorter forms).
    if [ "$after" -ne "$before" ]; then
      echo "$p: no duplicate found, yet the text changed size"; failed=1
    fi
    printf '%-14s %8s %8s %6s %8s %8s  (no worthwhile duplicate)\n' "$p" "$before" "$after" 0 "$strong" "$jt"
    continue
  fi
  if [ "$after" -ge "$before" ]; then
    echo "$p: the text did not get smaller ($before words, $after with -O)"; failed=1
  fi
  printf '%-14s %8s %8s %6s %8s %8s\n' "$p" "$before" "$after" "$((before - after))" "$strong" "$jt"
done
[ -e "$work/failed" ] && failed=1
exit $failed
