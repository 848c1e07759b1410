#!/bin/sh
# Flash size of real programs, linked five ways: avr-ld, avr-ld --relax,
# skarn, skarn -O and skarn -Z. The programs are the corpus (tests/programs)
# and a fixed set of csmith programs (the seeds below, generated as
# tools/difftest does, compiled at -Os). Flash bytes are text plus data
# initialisers, counted from the HEX files; every link must print the same
# UART0 output under simavr. Writes bench/size.tsv, the table between the
# size-benchmark markers of bench/README.md and the plot bench/size.png
# (size relative to --relax; needs /usr/bin/python3 with matplotlib, Debian
# package python3-matplotlib).
# usage: bench/size_bench.sh BUILD_DIR
set -u
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
programs="$root/tests/programs"
runtime="$build/runtime/atmega328p"
work=$(mktemp -d)
# A compressed program that fails the compressor's own check stops the link.
SKARN_VERIFY_FATAL=1
export SKARN_VERIFY_FATAL
trap 'rm -rf "$work"' EXIT

# csmith seeds whose programs compile, fit, finish within the time limit and
# keep their stack clear of the globals (found once with tools/difftest).
seeds="${SIZE_BENCH_SEEDS:-1000 1001 1002 1003 1004 1005 1006 1007 1008 1010 1011 1012 1014 1015 1016 1017 1018 1019 1020 1022 1023 1024 1026 1027 1028 1029 1030 1031 1032 1033 1034 1035 1036 1037 1039 1040 1041 1043 1044 1045 1046 1047}"

# Data bytes of the records of a HEX file.
hex_bytes() {
  awk '{ t = substr($0, 8, 2); if (t == "00") n += ("0x" substr($0, 2, 2)) + 0 } END { print n + 0 }' "$1"
}

simulate() {
  timeout "$3" simavr -m atmega328p -f 16000000 "$1" 2>"$2.raw" >/dev/null
  grep -a "$(printf '\033')\[32m" "$2.raw" | sed "s/$(printf '\033')\[[0-9]*m//g" >"$2"
}

# One program: NAME SOURCE CFLAGS... ; appends a line to size.tsv.
measure() {
  name=$1 source=$2
  shift 2
  d="$work/$name"
  mkdir -p "$d"
  avr-gcc -mmcu=atmega328p -Os -fno-jump-tables -fno-common "$@" -c "$source" -o "$d/p.o" 2>"$d/cc.log" ||
    { echo "$name: does not compile" >&2; return; }
  avr-gcc -mmcu=atmega328p "$d/p.o" -o "$d/ld.elf" -lm && avr-objcopy -O ihex -R .eeprom "$d/ld.elf" "$d/ld.hex" ||
    { echo "$name: avr-ld failed" >&2; return; }
  avr-gcc -mmcu=atmega328p -Wl,--relax "$d/p.o" -o "$d/relax.elf" -lm &&
    avr-objcopy -O ihex -R .eeprom "$d/relax.elf" "$d/relax.hex" || { echo "$name: avr-ld --relax failed" >&2; return; }
  "$build/bin/skarn-import" -o "$d/p.skarn.o" "$d/p.o" 2>"$d/import.log" || { echo "$name: import failed" >&2; return; }
  for v in plain O Z; do
    flag=
    [ "$v" = plain ] || flag=-$v
    # shellcheck disable=SC2086
    (cd "$d" && TVC_LIB="$runtime" "$build/bin/skarn" -fintelhex $flag -o "$v" p.skarn.o >"$v.log" 2>&1) ||
      { echo "$name: skarn $flag failed" >&2; return; }
  done
  same=yes
  start=$(date +%s)
  if ! simulate "$d/ld.hex" "$d/ld.out" 10; then
    echo "$name: the avr-ld program does not finish within 10 s" >&2
    return
  fi
  limit=$((3 * ($(date +%s) - start) + 10))
  for v in relax plain O Z; do
    simulate "$d/$v.hex" "$d/$v.out" "$limit"
    cmp -s "$d/ld.out" "$d/$v.out" || { same=NO; echo "$name: $v output differs" >&2; }
  done
  [ -s "$d/ld.out" ] || same=NO
  note=
  grep -q "cannot re-target it" "$d/O.log" && note="-O refused"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$kind" "$(hex_bytes "$d/ld.hex")" \
    "$(hex_bytes "$d/relax.hex")" "$(hex_bytes "$d/plain.hex")" "$(hex_bytes "$d/O.hex")" \
    "$(hex_bytes "$d/Z.hex")" "$same${note:+ ($note)}" >"$work/$name.line"
}

# Three programs at a time; the lines are gathered in order afterwards.
names=
run() {
  names="$names $1"
  measure "$@" &
  [ $(($(echo "$names" | wc -w) % 3)) -eq 0 ] && wait
}

printf 'program\tset\tavr-ld\trelax\tskarn\tskarn-O\tskarn-Z\tsame output\n' >"$here/size.tsv"
kind=corpus
for c in "$programs"/*.c; do
  run "$(basename "$c" .c)" "$c" -Wall -Werror
done
kind=csmith
for s in $seeds; do
  csmith --seed "$s" --no-argc --no-bitfields --max-array-dim 2 --max-array-len-per-dim 4 \
    --max-funcs 6 --max-struct-fields 6 --max-union-fields 4 -o "$work/c$s.c" >/dev/null 2>&1 ||
    { echo "csmith $s failed" >&2; continue; }
  run "csmith-$s" "$work/c$s.c" -w -I"$root/tools/difftest" -I"$programs" -I/usr/include/csmith
done
wait
for n in $names; do
  [ -f "$work/$n.line" ] && cat "$work/$n.line" >>"$here/size.tsv"
done

# The table for README.md and the plot.
/usr/bin/python3 - "$here/size.tsv" "$here/README.md" "$here/size.png" <<'PY'
import sys
tsv, readme, png = sys.argv[1:4]
rows = [l.rstrip("\n").split("\t") for l in open(tsv)][1:]
def totals(kind, aside=None):
    sel = [r for r in rows if r[1] == kind and r[0] != aside]
    return [sum(int(r[i]) for r in sel) for i in range(2, 7)], len(sel)
lines = ["| program | avr-ld | --relax | skarn | skarn -O | skarn -Z | -Z / --relax | same output |",
         "|---|---:|---:|---:|---:|---:|---:|---|"]
for r in rows:
    lines.append("| %s | %s | %s | %s | %s | %s | %.3f | %s |" % (r[0], r[2], r[3], r[4], r[5], r[6],
                 int(r[6]) / int(r[3]), r[7]))
for kind, aside in (("corpus", None), ("corpus", "varargs"), ("csmith", None)):
    t, n = totals(kind, aside)
    name = kind + (", %s aside" % aside if aside else "")
    lines.append("| **%s total (%d)** | %d | %d | %d | %d | %d | %.3f | |" % (name, n, *t, t[4] / t[1]))
table = "\n".join(lines)
text = open(readme).read()
begin, end = "<!-- size-benchmark begin -->", "<!-- size-benchmark end -->"
if begin in text:
    text = text[:text.index(begin) + len(begin)] + "\n" + table + "\n" + text[text.index(end):]
    open(readme, "w").write(text)
print(table)
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
names = [r[0] for r in rows]
fig, ax = plt.subplots(figsize=(max(8, len(rows) * 0.22), 4.5))
x = range(len(rows))
for col, label in ((2, "avr-ld"), (4, "skarn"), (5, "skarn -O"), (6, "skarn -Z")):
    ax.plot(x, [int(r[col]) / int(r[3]) for r in rows], marker="o", linestyle="", markersize=3.5, label=label)
ax.axhline(1.0, color="gray", linewidth=0.8)
ax.set_xticks(list(x))
ax.set_xticklabels(names, rotation=90, fontsize=6)
ax.set_ylabel("flash bytes / avr-ld --relax")
ax.legend(fontsize=7)
fig.tight_layout()
fig.savefig(png, dpi=110)
PY
