#!/usr/bin/env bash
# What a process costs on this machine before it links anything, against
# avr-ld linking one corpus program (heap by default), side by side: each
# floor and avr-ld run in turn RUNS times (default 101) and the ratio is
# taken pair by pair (link_time_tool). The floors: /bin/true (dynamic), a
# static C program that returns at once, the same as a static PIE, and
# `skarn -h` (the program started and stopped, nothing read); then the
# skarn link itself. With page faults (/usr/bin/time) where it is installed.
#   bench/floor_bench.sh [RUNS [PROGRAM]]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-101}
p=${2:-heap}
. bench/release_build.sh skarn skarn-import runtime_atmega328p link_time_tool
export TVC_LIB=$PWD/$build/runtime/atmega328p
cd "$work"
avr-gcc -mmcu=atmega328p -Os -fno-jump-tables -fno-common -c "$OLDPWD/tests/programs/$p.c" -o "$p.o"
"$bin/skarn-import" -o "$p.skarn.o" "$p.o"
ld_args=$(avr_ld_args atmega328p "$p.o" "$p.elf")
echo 'int main(void) { return 0; }' >empty.c
gcc -O2 -static empty.c -o empty_static
gcc -O2 -static-pie -fPIE empty.c -o empty_static_pie
faults() {
  if [ -x /usr/bin/time ]; then /usr/bin/time -f %R "$@" 2>&1 >/dev/null | tail -1; else echo -; fi
}
printf '%-22s %9s %9s %7s %7s\n' command ms avr-ld ratio faults
while IFS='|' read -r label cmd; do
  # shellcheck disable=SC2086
  out=$("$bin/link_time_tool" "$runs" $cmd --vs avr-ld $ld_args)
  # shellcheck disable=SC2086
  printf '%-22s %6s ms %6s ms %7s %7s\n' "$label" \
    "$(echo "$out" | awk '/^A:/ { print $5 }')" "$(echo "$out" | awk '/^B:/ { print $5 }')" \
    "$(echo "$out" | awk '/^A\/B:/ { print $5 }')" "$(faults $cmd)"
done <<EOT
/bin/true|/bin/true
static empty program|./empty_static
static PIE empty|./empty_static_pie
skarn -h|$bin/skarn -h
skarn link of $p|$bin/skarn -fintelhex -o $p $p.skarn.o
EOT
# shellcheck disable=SC2086
printf '%-22s %19s %7s %7s\n' "avr-ld link of $p" "" "" "$(faults avr-ld $ld_args)"
