#!/bin/sh
# Differential test of skarn on random C programs: csmith writes a program,
# avr-gcc compiles it at each optimisation level, avr-ld links the reference
# and skarn links the imported object plainly, with the Code Compressor (-O)
# and at its stronger level (-Z); all four run under simavr and their UART0
# output (the final checksum) must agree. Programs the reference cannot
# finish in time, or that do not compile or fit the ATmega328P, are skipped;
# every other disagreement is recorded with its seed and its files kept for
# reduction. A compressed program that fails skarn's own check fails its
# link (SKARN_VERIFY_FATAL). See README.md.
# usage: run.sh BUILD_DIR [COUNT [SEED]]
#   environment: DIFFTEST_OUT (results folder, default ./difftest-out),
#   DIFFTEST_JOBS (programs at once, default 3), DIFFTEST_LEVELS (default
#   "Os O2 O1"), DIFFTEST_TIMEOUT (seconds for the reference run, default 10),
#   DIFFTEST_CSMITH (extra csmith options), DIFFTEST_CFLAGS (extra avr-gcc
#   options).
set -u

# One program, all levels: "run.sh --one BUILD_DIR SEED" (used by the main loop).
one() {
  build=$1
  seed=$2
  runtime="$build/runtime/atmega328p"
  here=$(cd "$(dirname "$0")" && pwd)
  programs="$here/../../tests/programs"
  d="$out/work/$seed"
  rm -rf "$d"
  mkdir -p "$d"
  # Small programs: 2 KB of RAM holds the globals and the stack. int is 16
  # bits wide, so csmith's wide bit-fields do not compile.
  # shellcheck disable=SC2086
  if ! csmith --seed "$seed" --no-argc --no-bitfields --max-array-dim 2 --max-array-len-per-dim 4 \
      --max-funcs 6 --max-struct-fields 6 --max-union-fields 4 ${DIFFTEST_CSMITH:-} \
      -o "$d/p.c" >"$d/csmith.log" 2>&1; then
    result "$seed" - skip "csmith failed"
    rm -rf "$d"
    return
  fi
  keep=0
  for level in $levels; do
    check_level "$seed" "$level" || keep=1
  done
  if [ "$keep" = 0 ]; then
    rm -rf "$d"
  else
    rm -rf "$out/fail/$seed"
    mv "$d" "$out/fail/$seed"
  fi
}

# Appends one line to the results: seed, level, outcome, detail.
result() {
  printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$out/results.tsv"
}

# UART0 lines of a simulation (simavr prints them in colour on stderr);
# returns the status of the run (124 after the timeout).
simulate() {
  timeout "$3" simavr -m atmega328p -f 16000000 "$1" 2>"$2.raw" >/dev/null
  status=$?
  grep -a "$(printf '\033')\[32m" "$2.raw" | sed "s/$(printf '\033')\[[0-9]*m//g" >"$2"
  rm -f "$2.raw"
  return $status
}

# Returns 1 when the program at this level showed a fault (files are kept).
check_level() {
  seed=$1
  level=$2
  l="$d/$level"
  mkdir -p "$l"
  # shellcheck disable=SC2086
  if ! avr-gcc -mmcu=atmega328p -"$level" -fno-jump-tables -fno-common ${DIFFTEST_CFLAGS:-} -w \
      -I"$here" -I"$programs" -I/usr/include/csmith -c "$d/p.c" -o "$l/p.o" 2>"$l/cc.log"; then
    result "$seed" "$level" skip "does not compile"
    return 0
  fi
  if ! avr-gcc -mmcu=atmega328p "$l/p.o" -o "$l/ref.elf" 2>"$l/ld.log" ||
      ! avr-objcopy -O ihex -R .eeprom "$l/ref.elf" "$l/ref.hex"; then
    result "$seed" "$level" skip "avr-ld: $(grep -m1 -o 'not within region.*\|will not fit in region.*\|undefined reference.*' "$l/ld.log")"
    return 0
  fi
  start=$(date +%s)
  simulate "$l/ref.hex" "$l/ref.out" "$timeout"
  st=$?
  took=$(($(date +%s) - start))
  if [ "$st" -ne 0 ] || ! grep -q '^checksum=' "$l/ref.out"; then
    result "$seed" "$level" skip "reference does not finish (status $st)"
    return 0
  fi
  if grep -q '^stack=low' "$l/ref.out"; then
    result "$seed" "$level" skip "the reference's stack comes within 64 bytes of its data"
    return 0
  fi
  if ! "$build/bin/skarn-import" -o "$l/p.skarn.o" "$l/p.o" 2>"$l/import.log"; then
    # A construct the importer documents as unconvertible is no fault.
    if grep -q 'cannot be expressed\|COMMON symbol\|has no skarn area' "$l/import.log"; then
      result "$seed" "$level" unconvertible "$(head -1 "$l/import.log")"
      return 0
    fi
    result "$seed" "$level" FAIL-import "$(head -1 "$l/import.log")"
    return 1
  fi
  # skarn's runs get more time: a compressed program does more calls.
  limit=$((3 * took + 10))
  bad=0
  words=
  for v in plain packed strongest; do
    flag=
    [ "$v" = packed ] && flag=-O
    [ "$v" = strongest ] && flag=-Z
    # shellcheck disable=SC2086
    if ! (cd "$l" && TVC_LIB="$runtime" "$build/bin/skarn" -fintelhex $flag -o "$v" p.skarn.o \
        >"$v.log" 2>&1); then
      # A library module the runtime could not import (libcAVR.log) leaves
      # its symbols undefined: no fault of the link.
      sym=$(sed -n "s/.*undefined symbol '\([^']*\)'.*/\1/p; s/.*Undefined Global \([^ ]*\).*/\1/p" "$l/$v.log" | head -1)
      if [ -n "$sym" ] && unimported "$sym"; then
        result "$seed" "$level" unconvertible "$sym is in a library module left out of libcAVR.a"
        return 0
      fi
      result "$seed" "$level" "FAIL-link-$v" "$(head -1 "$l/$v.log")"
      bad=1
      continue
    fi
    # A code address kept where it cannot be re-targeted (a jump table, a
    # return address loaded for __prologue_saves__) turns -O off, by design;
    # -Z re-targets every one of them, so there it is a fault.
    if [ "$v" = strongest ] && grep -q 'cannot re-target it\|not run\|Internal Error\|internal error' "$l/$v.log"; then
      result "$seed" "$level" "FAIL-compressor-Z" "$(grep -m1 'cannot re-target\|not run\|Internal Error\|internal error\|does not run' "$l/$v.log")"
      bad=1
    elif grep -q 'cannot re-target it' "$l/$v.log"; then
      words="not compressed (a code address in $(sed -n 's/^!W warning: \([^:]*\): an address.*/\1/p' "$l/$v.log"))"
    elif grep -q 'not run\|Internal Error\|internal error' "$l/$v.log"; then
      result "$seed" "$level" "FAIL-compressor" "$(grep -m1 'not run\|Internal Error\|internal error' "$l/$v.log")"
      bad=1
    fi
    simulate "$l/$v.hex" "$l/$v.out" "$limit"
    st=$?
    if ! cmp -s "$l/ref.out" "$l/$v.out"; then
      result "$seed" "$level" "FAIL-$v" "output differs (status $st): $(head -c 60 "$l/$v.out" | tr '\n' ' ')"
      bad=1
    fi
  done
  if [ "$bad" = 0 ]; then
    [ -n "$words" ] ||
      words=$(sed -n 's/^\([0-9]*\) words before Code Compression, \([0-9]*\) after.*/\1->\2 words/p' \
        "$l/packed.log")
    zwords=$(sed -n 's/^[0-9]* words before Code Compression, \([0-9]*\) after.*/-Z \1 words/p' \
      "$l/strongest.log")
    result "$seed" "$level" pass "$(tail -1 "$l/ref.out") ${took}s ${words:-not compressed} ${zwords}"
    rm -rf "$l"
    return 0
  fi
  return 1
}

# Whether a library member that defines the symbol was left out of the
# runtime's library (its import log names the member; avr-ld's archive index
# names the symbols of each member).
unimported() {
  log="$runtime/libcAVR.log"
  for lib in $(avr-gcc -mmcu=atmega328p -print-libgcc-file-name) \
      $(avr-gcc -mmcu=atmega328p -print-file-name=libc.a) \
      $(avr-gcc -mmcu=atmega328p -print-file-name=libm.a); do
    member=$(avr-nm -A --defined-only "$lib" 2>/dev/null |
      awk -v s="$1" '$NF == s { n = split($1, a, ":"); print a[n - 1]; exit }')
    [ -n "$member" ] && grep -q "($member) left out" "$log" && return 0
  done
  return 1
}

if [ "${1:-}" = "--one" ]; then
  out=$DIFFTEST_OUT_ABS
  levels=$DIFFTEST_LEVELS_USED
  timeout=$DIFFTEST_TIMEOUT_USED
  one "$2" "$3"
  exit 0
fi

if [ $# -lt 1 ]; then
  sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 1
fi
for tool in csmith avr-gcc avr-objcopy avr-nm simavr; do
  command -v "$tool" >/dev/null 2>&1 || { echo "run.sh: $tool is not installed" >&2; exit 1; }
done
[ -f /usr/include/csmith/safe_math.h ] || { echo "run.sh: csmith's headers (libcsmith-dev) are not installed" >&2; exit 1; }
build=$(cd "$1" && pwd)
[ -x "$build/bin/skarn" ] && [ -x "$build/bin/skarn-import" ] && [ -f "$build/runtime/atmega328p/libcAVR.a" ] ||
  { echo "run.sh: $build holds no skarn, skarn-import and runtime" >&2; exit 1; }
count=${2:-20}
first=${3:-$(date +%s)}
mkdir -p "${DIFFTEST_OUT:-difftest-out}/fail"
DIFFTEST_OUT_ABS=$(cd "${DIFFTEST_OUT:-difftest-out}" && pwd)
DIFFTEST_LEVELS_USED=${DIFFTEST_LEVELS:-Os O2 O1}
DIFFTEST_TIMEOUT_USED=${DIFFTEST_TIMEOUT:-10}
# A compressed program that fails skarn's own check is a failed link here.
SKARN_VERIFY_FATAL=1
export SKARN_VERIFY_FATAL
export DIFFTEST_OUT_ABS DIFFTEST_LEVELS_USED DIFFTEST_TIMEOUT_USED
jobs=${DIFFTEST_JOBS:-3}
[ "$jobs" -gt 3 ] && jobs=3

seq "$first" $((first + count - 1)) | xargs -P "$jobs" -I{} sh "$0" --one "$build" {}

r="$DIFFTEST_OUT_ABS/results.tsv"
echo "seeds $first to $((first + count - 1)); results in $r"
awk -F'\t' -v f="$first" -v l=$((first + count - 1)) '$1 >= f && $1 <= l { n[$3]++ } END { for (k in n) printf "  %-22s %d\n", k, n[k] }' "$r" | sort
grep -P '\tFAIL' "$r" | awk -F'\t' -v f="$first" -v l=$((first + count - 1)) '$1 >= f && $1 <= l'
