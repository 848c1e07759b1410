#!/usr/bin/env bash
# Real-program link benchmark: the largest corpus program (tests/programs/
# bigsuite.c, over 16 KB of code) linked by avr-ld with avr-libc and by skarn
# with the imported runtime, each as a whole process, RUNS times (default 31),
# side by side. Target: skarn at most half of avr-ld's median time.
#   bench/import_bench.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-31}
. bench/release_build.sh skarn skarn-import runtime_atmega328p link_time_tool
cd "$work"
avr-gcc -mmcu=atmega328p -Os -fno-jump-tables -fno-common -c "$OLDPWD/tests/programs/bigsuite.c" -o big.o
"$bin/skarn-import" -o big.skarn.o big.o

# avr-ld with exactly the arguments avr-gcc passes it (without the LTO plugin).
ld_args=$(avr_ld_args atmega328p big.o big.elf)
# shellcheck disable=SC2086
avr-ld $ld_args
export TVC_LIB=$OLDPWD/$build/runtime/atmega328p
"$bin/skarn" -fintelhex -o big big.skarn.o 2>/dev/null
printf 'program text: avr-ld %s bytes, skarn %s bytes of HEX data\n' \
  "$(avr-objcopy -O ihex -R .eeprom big.elf /dev/stdout | awk '/^:/ && substr($0,8,2)=="00" {n+=("0x" substr($0,2,2))+0} END {print n}')" \
  "$(awk '/^:/ && substr($0,8,2)=="00" {n+=("0x" substr($0,2,2))+0} END {print n}' big.hex)"
printf 'avr-ld: '
# shellcheck disable=SC2086
"$bin/link_time_tool" "$runs" avr-ld $ld_args
printf 'skarn:  '
"$bin/link_time_tool" "$runs" "$bin/skarn" -fintelhex -o big big.skarn.o
# The fixed cost of a skarn process: the shipped example, a 520-byte link.
printf 'skarn, smallest link (examples/hello): '
"$bin/link_time_tool" "$runs" "$bin/skarn" -R -fintelhex -o hello \
  "$OLDPWD/examples/hello/crtAVR.o" "$OLDPWD/examples/hello/hello.o" "$OLDPWD/examples/hello/vectors.a"
