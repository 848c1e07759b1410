#!/bin/sh
# Links every C program of this folder with skarn (the ATmega328P runtime),
# plainly and with the Code Compressor (-O), and compares the SHA-256 digests
# of the program and EEPROM HEX files with those in hex_digests.txt: a change
# that is meant to leave the output alone must keep every digest. A change
# that alters the output on purpose (a new runtime, a new compiler) brings new
# digests, written with
#   sh tests/programs/hex_digests.sh BUILD_DIR --update
# Exit 77 (skipped) without avr-gcc, skarn-import or the runtime.
# usage: hex_digests.sh BUILD_DIR [--update]
set -u
build=$(cd "$1" && pwd)
update=${2:-}
src=$(cd "$(dirname "$0")" && pwd)
runtime="$build/runtime/atmega328p"
stored="$src/hex_digests.txt"

if ! command -v avr-gcc >/dev/null 2>&1; then
  echo "*** SKIPPED: avr-gcc is not installed ***"
  exit 77
fi
if [ ! -f "$runtime/crtAVR.o" ] || [ ! -f "$runtime/libcAVR.a" ] || [ ! -x "$build/bin/skarn-import" ]; then
  echo "*** SKIPPED: the ATmega328P runtime or skarn-import was not built ***"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cflags="-mmcu=atmega328p -Os -fno-jump-tables -fno-common -Wall -Werror"

failed=0
for p in $(cd "$src" && ls ./*.c | sed 's|^\./||; s/\.c$//'); do
  d="$work/$p"
  mkdir -p "$d"
  # shellcheck disable=SC2086
  avr-gcc $cflags -c "$src/$p.c" -o "$d/$p.o" &&
    "$build/bin/skarn-import" -o "$d/$p.skarn.o" "$d/$p.o" || { echo "$p: compilation or import failed"; failed=1; continue; }
  for v in plain O; do
    opt=; [ "$v" = O ] && opt=-O
    (cd "$d" && TVC_LIB="$runtime" "$build/bin/skarn" $opt -fintelhex -o "$v" "$p.skarn.o" 2>/dev/null) ||
      { echo "$p: skarn $opt link failed"; failed=1; continue; }
    for f in "$d/$v".hex "$d/$v".eep; do
      [ -f "$f" ] && echo "$p $(basename "$f") $(sha256sum <"$f" | cut -d' ' -f1)"
    done
  done
done >"$work/digests.txt"

if [ "$update" = --update ]; then
  [ $failed -eq 0 ] || { cat "$work/digests.txt"; echo "not updated: a link failed"; exit 1; }
  cp "$work/digests.txt" "$stored"
  echo "wrote $stored"
  exit 0
fi
if ! diff -u "$stored" "$work/digests.txt"; then
  echo "The HEX files differ from the stored digests (- stored, + now)."
  echo "If the change of output is intended, regenerate them with:"
  echo "  sh tests/programs/hex_digests.sh BUILD_DIR --update"
  failed=1
fi
exit $failed
