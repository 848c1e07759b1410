#!/usr/bin/env bash
# The first thing to try: installs what is missing (tools/setup.sh), builds
# skarn, links the shipped example (examples/hello, committed as skarn
# objects, so no AVR toolchain is needed for this), runs it under simavr and
# says which files the link wrote. BUILD names the build folder (build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
jobs=${JOBS:-$(nproc)}

tools/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKARN_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs" --target skarn

out="$build/example"
mkdir -p "$out"
rm -f "$out"/hello.*
echo "linking: $build/bin/skarn -R -fintelhex -o $out/hello examples/hello/crtAVR.o examples/hello/hello.o examples/hello/vectors.a"
"$build/bin/skarn" -R -fintelhex -o "$out/hello" \
  examples/hello/crtAVR.o examples/hello/hello.o examples/hello/vectors.a

echo "running $out/hello.hex under simavr (ATmega328P, 16 MHz); its UART output:"
timeout 10 simavr -m atmega328p -f 16000000 "$out/hello.hex"

echo "the link wrote:"
describe() {
  case "$1" in
    *.hex) echo "program memory (Intel HEX): the file a programmer writes to flash" ;;
    *.eep) echo "EEPROM contents (Intel HEX): the file a programmer writes to EEPROM" ;;
    *.mp) echo "map: areas, symbols and the modules linked" ;;
    *.cof) echo "COFF file for a debugger or simulator" ;;
    *.dbg) echo "debug file" ;;
    *) echo "" ;;
  esac
}
for f in "$out"/hello.*; do
  printf '  %-28s %7d bytes  %s\n' "$f" "$(stat -c %s "$f")" "$(describe "$f")"
done
