#!/usr/bin/env bash
# Installs the Debian packages that building skarn and running its tests
# need, as far as they are missing (run as root on Debian; with nothing
# missing it needs no root and changes nothing). Add a package here, one a
# line, when a build step or a test comes to need it.
set -euo pipefail

packages=(
  cmake g++ make                 # the build
  libgtest-dev libgmock-dev      # unit and golden tests
  libelf-dev                     # skarn-import
  gcc-avr binutils-avr avr-libc  # the ATmega328P runtime and the real programs
  simavr                         # running them
  gdb-avr                        # tests that read the debug information
  clang libclang-rt-14-dev       # the fuzzers' smoke run
  python3                        # the damaged-input table, the fuzzers' seed corpus
  libbenchmark-dev               # the benchmarks (bench/)
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing Debian packages: ${missing[*]}" >&2
  echo "setup: run this as root (or: apt-get install ${missing[*]})" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
