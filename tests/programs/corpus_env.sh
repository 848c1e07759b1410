# Shared by the corpus scripts, sourced after build, src and runtime are set:
# skips (exit 77) without the AVR toolchain or the runtime, the programs to
# run (the script's arguments, else every C file here), a scratch folder
# $work removed at exit, and simulate(), which runs a HEX file under simavr
# and keeps its UART0 lines, and hex_bytes(). The device is $mcu (atmega328p unless set).

for tool in avr-gcc avr-objcopy simavr; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "*** SKIPPED: $tool is not installed; the real-program tests need gcc-avr, binutils-avr, avr-libc and simavr ***"
    exit 77
  fi
done
if [ ! -f "$runtime/crtAVR.o" ] || [ ! -f "$runtime/libcAVR.a" ] || [ ! -x "$build/bin/skarn-import" ]; then
  echo "*** SKIPPED: the runtime ($runtime) or skarn-import was not built ***"
  exit 77
fi

programs=${*:-$(cd "$src" && ls *.c | sed 's/\.c$//')}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mcu=${mcu:-atmega328p}
cflags="-mmcu=$mcu -Os -fno-jump-tables -fno-common -Wall -Werror"

# UART0 lines of a simulation (simavr prints them in colour on stderr).
simulate() {
  timeout 60 simavr -m "$mcu" -f 16000000 "$1" 2>"$2.raw" >/dev/null
  status=$?
  grep -a "$(printf '\033')\[32m" "$2.raw" | sed "s/$(printf '\033')\[[0-9]*m//g" >"$2"
  return $status
}

# Program-memory bytes of an Intel HEX file (data records only).
hex_bytes() {
  awk '/^:/ && substr($0, 8, 2) == "00" { n += ("0x" substr($0, 2, 2)) + 0 } END { print n + 0 }' "$1"
}
