# shellcheck shell=bash
# Sourced by the benchmark scripts from the top of the tree: builds the given
# targets in a Release tree (build-release) and sets $bin to its programs and
# $work to a scratch folder removed at exit.
#   . bench/release_build.sh TARGET...
build="build-release"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j6 --target "$@" >/dev/null
# shellcheck disable=SC2034  # used by the scripts that source this one
bin=$PWD/$build/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Millions of instructions of one run of a command (its output thrown away):
# the hardware counter where perf has one, else callgrind's count of the
# program's own instructions (user space only). Prints "N.N million
# instructions (perf|callgrind)".
instructions() {
  local n
  if command -v perf >/dev/null &&
    n=$(perf stat -x, -e instructions "$@" 2>&1 >/dev/null | awk -F, '/instructions/ { print $1 }') &&
    [ -n "$n" ] && [ "$n" -gt 0 ] 2>/dev/null; then
    awk -v n="$n" 'BEGIN { printf "%.2f million instructions (perf)\n", n / 1e6 }'
    return
  fi
  n=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    awk '/Collected :/ { print $NF }')
  awk -v n="${n:-0}" 'BEGIN { printf "%.2f million instructions (callgrind)\n", n / 1e6 }'
}

# The arguments avr-gcc passes avr-ld to link OBJECT for MCU with libm into
# ELF (its plugin options left out), one line, for `avr-ld $(avr_ld_args ...)`.
#   avr_ld_args MCU OBJECT ELF
avr_ld_args() {
  avr-gcc -mmcu="$1" "$2" -o "$3" -lm -v 2>&1 | grep collect2 |
    awk '{ for (i = 2; i <= NF; i++) { if ($i == "-plugin") { i++; continue }
           if ($i !~ /^-plugin-opt=/) printf "%s ", $i } }'
}
