#!/usr/bin/env bash
# Two skarn programs must give the same links: status, stdout, stderr and
# every output file byte for byte. Compares them over the corpus programs
# (tests/programs), csmith programs (when csmith is installed) at plain, -O,
# -O -D, -Z and the COFF formats, and over random archives (genarch.py: well
# formed ones whose modules are selected and extracted, and damaged ones)
# linked with a small main object.
#   tools/samelink/run.sh OLD_SKARN NEW_SKARN RUNTIME_DIR [ARCHIVES [FIRST_SEED]]
# RUNTIME_DIR is a build's runtime/atmega328p (both programs use it); the
# programs are imported by the skarn-import beside OLD_SKARN, or $IMPORT.
# Prints every differing link and a count; exits 1 when any differs.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
old=$(realpath "$1") new=$(realpath "$2") runtime=$(realpath "$3")
archives=${4:-1000} first=${5:-1}
export TVC_LIB=$runtime SOURCE_DATE_EPOCH=1700000000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bad=0 runs=0

# Runs both programs with the arguments in copies of folder $1; the
# temporary file's name is random in either.
pair() {
  local in=$1 w
  shift
  for w in old new; do
    rm -rf "${work:?}/$w" && mkdir -p "$work/$w/tmp" && cp -r "$in"/. "$work/$w/"
    local bin=$old
    [ $w = new ] && bin=$new
    (cd "$work/$w" && TMPDIR="$work/$w/tmp" timeout 20 "$bin" "$@" >stdout 2>stderr
      echo $? >status)
    sed -i -E 's#skarn[A-Za-z0-9]{6}#skarnTEMP#g' "$work/$w/stdout" "$work/$w/stderr"
  done
  runs=$((runs + 1))
  if ! diff -r "$work/old" "$work/new" >"$work/diff" 2>&1; then
    bad=$((bad + 1))
    echo "differs: $in: $*"
    head -5 "$work/diff"
  fi
}

import=${IMPORT:-$(dirname "$old")/skarn-import}
for f in "$import" "$runtime/crtAVR.o" "$runtime/libcAVR.a"; do
  [ -e "$f" ] || { echo "run.sh: $f is missing" >&2; exit 2; }
done
inputs=$work/inputs
mkdir -p "$inputs"
for c in "$root"/tests/programs/*.c; do
  p=$(basename "$c" .c) d=$inputs/corpus_$p
  mkdir -p "$d"
  if avr-gcc -mmcu=atmega328p -Os -fno-jump-tables -fno-common -I"$root/tests/programs" -c "$c" \
    -o "$d/p.o" && "$import" -o "$d/p.skarn.o" "$d/p.o"; then
    rm "$d/p.o"
  else
    rm -rf "$d"
  fi
done
if command -v csmith >/dev/null; then
  for seed in 11 22 33 44 55 66 77 88 99 111 222 333; do
    d=$inputs/csmith_$seed
    mkdir -p "$d"
    (cd "$d" && csmith --seed $seed --no-argc --no-bitfields --max-array-dim 2 \
      --max-array-len-per-dim 4 --max-funcs 6 --max-struct-fields 6 --max-union-fields 4 \
      -o p.c >/dev/null 2>&1 &&
      avr-gcc -mmcu=atmega328p -Os -fno-jump-tables -fno-common -w -I"$root/tools/difftest" \
        -I"$root/tests/programs" -I/usr/include/csmith -c p.c -o p.o 2>/dev/null &&
      "$import" -o p.skarn.o p.o 2>/dev/null && rm -f p.c p.o platform.info) || rm -rf "$d"
  done
fi
for d in "$inputs"/*/; do
  for flags in "" "-O" "-O -D" "-Z" "-m -fcoff" "-m -fihx_coff"; do
    # shellcheck disable=SC2086
    pair "$d" -fintelhex $flags -o prog p.skarn.o
  done
done
echo "programs: $runs links, $bad differing"

for s in $(seq "$first" $((first + archives - 1))); do
  in=$work/archive
  rm -rf "$in" && python3 "$here/genarch.py" "$in" "$s"
  args=$(cat "$in/args") && rm "$in/args"
  # shellcheck disable=SC2086
  pair "$in" $args
done
echo "$runs links in all, $bad differing"
[ "$bad" = 0 ]
