#!/bin/sh
# Runs the C programs of this folder on every device that skarn has a runtime
# for: each program that compiles for the device and that avr-ld links is
# linked by skarn -mmcu=<device>, plainly and with -O, and all three builds
# run under simavr with identical UART output. On a device without a USART
# (the ATtiny85) uart.h sums the output up in a CRC and a count that its
# halt() leaves in registers before it jumps past the flash; simavr then
# waits for a debugger, and avr-gdb reads them (both in a network namespace
# of their own, where simavr's fixed port 1234 is free). A program that
# avr-ld cannot fit must be refused by skarn too. Exit 77 (skipped) without
# the AVR toolchain.
# usage: run_devices.sh BUILD_DIR [PROGRAM...]
set -u
build=$(cd "$1" && pwd)
shift
src=$(cd "$(dirname "$0")" && pwd)
runtime="$build/runtime/atmega328p"

. "$src/corpus_env.sh"

devices="atmega328p attiny85 atmega32u4 atmega1284p atmega2560"

# The CRC and count of the output of a HEX file on a device without a USART,
# as avr-gdb reads them from simavr when the program stops.
simulate_crc() {
  rm -f "$2"
  timeout 60 unshare -rn sh -c '
    ip link set lo up || exit 1
    simavr -m "$1" -f 16000000 "$2" >"$3.sim" 2>&1 &
    sim=$!
    for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
      avr-gdb -batch -nx -ex "target remote localhost:1234" -ex "info registers r2 r3 r4 r5" \
        >"$3.gdb" 2>&1 && grep -q "^r5 " "$3.gdb" && break
      sleep 0.3
    done
    kill $sim 2>/dev/null
    wait' sh "$mcu" "$1" "$2" 2>/dev/null
  grep "^r[2-5] " "$2.gdb" 2>/dev/null | awk "{ print \$1, \$2 }" >"$2"
  status=1
  [ "$(wc -l <"$2")" -eq 4 ] && status=0
  return $status
}
debugger=yes
for tool in avr-gdb unshare ip; do command -v $tool >/dev/null 2>&1 || debugger=; done

failed=0
for mcu in $devices; do
  runtime="$build/runtime/$mcu"
  cflags="-mmcu=$mcu -Os -fno-jump-tables -fno-common -Wall -Werror"
  ran= refused= skipped= ref_total=0 plain_total=0 packed_total=0
  for p in $programs; do
    d="$work/$mcu/$p"
    mkdir -p "$d"
    if ! avr-gcc $cflags -c "$src/$p.c" -o "$d/$p.o" 2>"$d/cc.log"; then
      skipped="$skipped $p"; continue
    fi
    if ! avr-gcc -mmcu=$mcu "$d/$p.o" -o "$d/ref.elf" -lm 2>"$d/ld.log"; then
      if grep -q "overflow\|not within region\|will not fit" "$d/ld.log"; then
        # skarn-import refuses a branch out of reach, skarn a memory too small.
        if "$build/bin/skarn-import" -o "$d/$p.skarn.o" "$d/$p.o" 2>"$d/import.log" &&
           (cd "$d" && "$build/bin/skarn" -mmcu=$mcu -fintelhex -o skarn "$p.skarn.o" >skarn.log 2>&1); then
          echo "$mcu $p: avr-ld cannot fit it, yet skarn linked it"; failed=1
        fi
        refused="$refused $p"
      else
        echo "$mcu $p: avr-ld link failed:"; cat "$d/ld.log"; failed=1
      fi
      continue
    fi
    "$build/bin/skarn-import" -o "$d/$p.skarn.o" "$d/$p.o" || { echo "$mcu $p: import failed"; failed=1; continue; }
    (cd "$d" && "$build/bin/skarn" -mmcu=$mcu -fintelhex -o skarn "$p.skarn.o" >skarn.log 2>&1)
    plain=$?
    avr-objcopy -O ihex -R .eeprom "$d/ref.elf" "$d/ref.hex"
    [ $plain -eq 0 ] || { echo "$mcu $p: skarn link failed:"; cat "$d/skarn.log"; failed=1; continue; }
    (cd "$d" && "$build/bin/skarn" -mmcu=$mcu -O -fintelhex -o skarnO "$p.skarn.o" >skarnO.log 2>&1) ||
      { echo "$mcu $p: skarn -O link failed:"; cat "$d/skarnO.log"; failed=1; continue; }
    grep -q "^Memory use on $mcu:" "$d/skarn.log" || { echo "$mcu $p: no memory summary"; failed=1; }
    run=simulate
    case $mcu in
      attiny85)
        run=simulate_crc
        [ -n "$debugger" ] || { ran="$ran $p(not compared: no avr-gdb/unshare)"; continue; }
        ;;
    esac
    for v in ref skarn skarnO; do
      $run "$d/$v.hex" "$d/$v.out" || { echo "$mcu $p: $v program did not stop (status $status)"; failed=1; }
    done
    [ -s "$d/ref.out" ] || { echo "$mcu $p: no output"; failed=1; }
    for v in skarn skarnO; do
      cmp -s "$d/ref.out" "$d/$v.out" ||
        { echo "$mcu $p: UART outputs differ (avr-ld <, $v >):"; diff "$d/ref.out" "$d/$v.out" | head -20; failed=1; }
    done
    ran="$ran $p"
    ref_total=$((ref_total + $(hex_bytes "$d/ref.hex")))
    plain_total=$((plain_total + $(hex_bytes "$d/skarn.hex")))
    packed_total=$((packed_total + $(hex_bytes "$d/skarnO.hex")))
  done
  echo "$mcu: ran$ran; too large, refused by both:${refused:- none}; not for this device:${skipped:- none}"
  echo "$mcu: flash bytes of those run: avr-ld $ref_total, skarn $plain_total, skarn -O $packed_total"
done
exit $failed
