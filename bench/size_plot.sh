#!/usr/bin/env bash
# Time against text size: the synthetic link of link_gen_tool at 55 to 874
# modules (8 250 to 131 100 words of text), linked plainly, with -O and with
# -Z (a Release build; -O and -Z only up to 415 modules, 62 250 words, since
# the Code Compressor re-targets no code past word address 0xFFFF). Each
# size: RUNS links of each kind in turn (default 11, link_time_tool --vs),
# the median wall times and the instructions of one link (perf, else
# callgrind). Writes the table to OUT.tsv and, with gnuplot (Debian package
# gnuplot-nox), the plot OUT.png (default bench/time_vs_size).
#   bench/size_plot.sh [RUNS [OUT]]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-11}
out=${2:-bench/time_vs_size}
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
. bench/release_build.sh skarn link_gen_tool link_time_tool
median() { awk -v k="$1" '$1 == k { print $5 }'; }
printf 'modules\twords\tplain_ms\tO_ms\tZ_ms\tplain_Mi\tO_Mi\tZ_Mi\n' >"$out.tsv"
for modules in 55 110 220 415 874; do
  d="$work/m$modules"
  "$bin/link_gen_tool" "$d" "$modules"
  cd "$d"
  sed '1s/^-R /-R -O /' link.rsp >O.rsp
  sed '1s/^-R /-R -Z /' link.rsp >Z.rsp
  words=$("$bin/skarn" @O.rsp 2>&1 | awk '/words before Code Compression/ { print $1 }')
  plain_i=$(instructions "$bin/skarn" @link.rsp | cut -d' ' -f1)
  if [ "$modules" -le 415 ]; then
    o=$("$bin/link_time_tool" "$runs" "$bin/skarn" @O.rsp --vs "$bin/skarn" @link.rsp)
    z=$("$bin/link_time_tool" "$runs" "$bin/skarn" @Z.rsp --vs "$bin/skarn" @link.rsp)
    plain=$(echo "$o" | median B:)
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$modules" "$words" "$plain" "$(echo "$o" | median A:)" \
      "$(echo "$z" | median A:)" "$plain_i" "$(instructions "$bin/skarn" @O.rsp | cut -d' ' -f1)" \
      "$(instructions "$bin/skarn" @Z.rsp | cut -d' ' -f1)" >>"$out.tsv"
  else
    # Past the compressor's reach: words of text as the generator makes them.
    words=$((modules * 150))
    plain=$("$bin/link_time_tool" "$runs" "$bin/skarn" @link.rsp | awk '{ print $4 }')
    printf '%s\t%s\t%s\t\t\t%s\t\t\n' "$modules" "$words" "$plain" "$plain_i" >>"$out.tsv"
  fi
  cd - >/dev/null
done
cat "$out.tsv"
if command -v gnuplot >/dev/null; then
  gnuplot <<GP
set terminal pngcairo size 800,500 font ",10"
set output "$out.png"
set title "skarn, synthetic link: median wall time against program text"
set xlabel "program text (words)"
set ylabel "median wall time (ms)"
set key top left
set grid
set datafile separator "\t"
set datafile missing ""
plot "$out.tsv" using 2:3 skip 1 with linespoints title "plain link", \
     "" using 2:4 skip 1 with linespoints title "-O", \
     "" using 2:5 skip 1 with linespoints title "-Z"
GP
  echo "wrote $out.png"
fi
