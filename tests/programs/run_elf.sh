#!/bin/sh
# The ELF executable (-fihx_elf) against the AVR tools that read it: for
# corpus programs linked with and without the Code Compressor, avr-readelf -a
# and avr-objdump -d read it without a complaint and the disassembled bytes
# are the HEX file's, avr-nm lists every global symbol of the map at the
# map's address (and those of the empty areas the map leaves out), avr-size agrees with the map's areas, and simavr running the
# ELF prints what it prints running the HEX. Then avr-gdb, attached to
# simavr's gdb stub, stops at a breakpoint on main and reads a global. The
# compiler's objects linked directly give the same HEX and ELF files as the
# imported ones. With -g, avr-gdb finds source lines in the DWARF line
# information.
# Exit 77 (skipped) without the tools.
# usage: run_elf.sh BUILD_DIR [PROGRAM...]
set -u
build=$(cd "$1" && pwd)
shift
src=$(cd "$(dirname "$0")" && pwd)
runtime="$build/runtime/atmega328p"

for tool in avr-readelf avr-objdump avr-nm avr-size avr-gdb unshare ip; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "*** SKIPPED: $tool is not installed (binutils-avr, gdb-avr, util-linux, iproute2) ***"
    exit 77
  fi
done
. "$src/corpus_env.sh"
[ $# -gt 0 ] || programs="ringbuf bigsuite"

# Program-memory bytes of a HEX file as one hexadecimal line.
hex_image() {
  avr-objcopy -I ihex -O binary "$1" "$1.bin" && od -An -v -tx1 "$1.bin" | tr -s ' \n' '  ' | sed 's/^ //; s/ $//'
}

# The bytes avr-objdump shows for .text, in address order, as one line.
disassembly_bytes() {
  avr-objdump -d -z -j .text "$1" |
    awk -F'\t' '/^ *[0-9a-f]+:\t/ { printf "%s ", $2 }' | tr -s ' ' | sed 's/^ //; s/ $//'
}

# "name address" for every symbol of the map, the address as the ELF file
# has it: text as a byte address, RAM from 0x800000, EEPROM from 0x810000.
map_symbols() {
  awk 'function hex(s,  i, v) { v = 0; for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789ABCDEF", substr(s, i, 1)) - 1; return v }
    /^ +[^ ]+ +[0-9A-F]+ +[0-9A-F]+ = / {
      area = $1; ram = index($0, ",ram)") > 0; next
    }
    /^       [0-9A-F]+  [^<]/ {
      v = hex($1)
      if (area == "text") v *= 2
      else if (area == "eeprom") v += 8454144  # 0x810000
      else if (ram) v += 8388608  # 0x800000
      printf "%s %x\n", $2, v
    }' "$1" | sort
}

# Size of an area in the map, decimal (0 when the map has no such area).
map_area_size() {
  awk -v a="$2" 'function hex(s,  i, v) { v = 0; for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789ABCDEF", substr(s, i, 1)) - 1; return v }
    $1 == a && $4 == "=" { print hex($3); found = 1 } END { if (!found) print 0 }' "$1"
}
map_area_end() {
  awk -v a="$2" 'function hex(s,  i, v) { v = 0; for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789ABCDEF", substr(s, i, 1)) - 1; return v }
    $1 == a && $4 == "=" { print hex($2) + hex($3) }' "$1"
}

failed=0
fail() {
  echo "$1"; failed=1
}

for p in $programs; do
  for opt in "" -O -Z; do
    d="$work/$p$opt"
    mkdir -p "$d"
    avr-gcc $cflags -c "$src/$p.c" -o "$d/$p.o" && "$build/bin/skarn-import" -o "$d/$p.skarn.o" "$d/$p.o" ||
      { fail "$p: compilation or import failed"; continue; }
    (cd "$d" && TVC_LIB="$runtime" "$build/bin/skarn" $opt -fihx_elf -o prog "$p.skarn.o" 2>skarn.log) ||
      { fail "$p $opt: skarn link failed:"; cat "$d/skarn.log"; continue; }
    elf="$d/prog.elf"
    # The compiler's object linked as it is gives the same program.
    (cd "$d" && TVC_LIB="$runtime" "$build/bin/skarn" $opt -fihx_elf -o direct "$p.o" 2>direct.log) ||
      { fail "$p $opt: skarn link of the ELF object failed:"; cat "$d/direct.log"; }
    cmp -s "$d/prog.hex" "$d/direct.hex" && cmp -s "$elf" "$d/direct.elf" ||
      fail "$p $opt: the ELF object linked directly differs from the imported one"
    avr-readelf -a "$elf" >"$d/readelf.out" 2>"$d/readelf.err" && [ ! -s "$d/readelf.err" ] ||
      { fail "$p $opt: avr-readelf complains:"; head "$d/readelf.err"; }
    disassembly_bytes "$elf" >"$d/dis.bytes" 2>"$d/objdump.err" && [ ! -s "$d/objdump.err" ] ||
      { fail "$p $opt: avr-objdump complains:"; head "$d/objdump.err"; }
    hex_image "$d/prog.hex" >"$d/hex.bytes"
    cmp -s "$d/dis.bytes" "$d/hex.bytes" || fail "$p $opt: disassembled bytes differ from the HEX file"

    # Absolute symbols keep their values in the map and in the ELF alike, but
    # the map lists them under an area: they are left out, and so are the
    # created procedures, which are no symbols of the link.
    avr-nm "$elf" >"$d/nm.all"
    awk '$2 != "A" && $2 != "t" { print $3, $1 }' "$d/nm.all" | sed 's/ 0*\([0-9a-f]\)/ \1/' | sort >"$d/nm.syms"
    map_symbols "$d/prog.mp" | awk -v abs="$(awk '$2 == "A" { printf " %s ", $3 }' "$d/nm.all")" \
      'index(abs, " " $1 " ") == 0' >"$d/map.syms"
    # The map leaves out empty areas with their symbols; the ELF file has them.
    comm -23 "$d/map.syms" "$d/nm.syms" >"$d/missing"
    [ -s "$d/map.syms" ] && [ ! -s "$d/missing" ] ||
      { fail "$p $opt: symbols of the map that avr-nm does not list there:"; head "$d/missing"; }
    if [ "$opt" = -O ]; then
      # The created procedures, one after another, fill the text up to its end.
      avr-nm -n -S "$elf" | awk '
        $3 == "t" { if (n++ && $1 != next_at) bad = 1; next_at = sprintf("%08x", hex($1) + hex($2)) }
        NF == 3 && $3 == "__text_end" { end_at = $1 }
        END { exit !(n > 0 && !bad && next_at == end_at) }
        function hex(s,  i, v) { s = toupper(s); v = 0; for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789ABCDEF", substr(s, i, 1)) - 1; return v }' ||
        fail "$p $opt: the created procedures do not fill the text to its end"
    fi
    if [ -n "$opt" ]; then
      # -Z places its procedures among the program's code: none of them may
      # cover a function of the program.
      avr-nm -S "$elf" | awk '
        function hex(s,  i, v) { s = toupper(s); v = 0; for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789ABCDEF", substr(s, i, 1)) - 1; return v }
        NF == 4 && $3 == "t" { from[++n] = hex($1); to[n] = hex($1) + hex($2) }
        NF >= 3 && $(NF - 1) == "T" && $NF !~ /^__/ { at[$NF] = hex($1) }
        END { for (s in at) for (k = 1; k <= n; k++) if (at[s] >= from[k] && at[s] < to[k]) { print s; bad = 1 }
              exit bad }' >"$d/covered" ||
        { fail "$p $opt: created procedures cover functions of the program:"; head -3 "$d/covered"; }
    fi

    got=$(avr-size "$elf" | awk 'NR == 2 { print $1, $2, $3 }')
    want="$(map_area_end "$d/prog.mp" text) $(map_area_size "$d/prog.mp" data) $(map_area_size "$d/prog.mp" bss)"
    [ "$got" = "$want" ] || fail "$p $opt: avr-size says $got, the map $want"

    simulate "$d/prog.hex" "$d/hex.out" || fail "$p $opt: HEX program did not stop (status $status)"
    simulate "$elf" "$d/elf.out" || fail "$p $opt: ELF program did not stop (status $status)"
    [ -s "$d/hex.out" ] && cmp -s "$d/hex.out" "$d/elf.out" ||
      { fail "$p $opt: simavr prints differently for the ELF file:"; diff "$d/hex.out" "$d/elf.out" | head; }
  done
done

# avr-gdb at a breakpoint on main reads an initialised global. simavr listens
# on port 1234 only, so both run in a network namespace of their own, where
# that port is free whatever else runs on this machine.
d="$work/gdb"
mkdir -p "$d"
cat >"$d/g.c" <<'EOF'
#include <stdint.h>
volatile uint16_t answer = 1234;
volatile uint8_t counter;
int main(void) {
  for (uint8_t i = 0; i < 10; i++) counter += (uint8_t)answer;
  for (;;) {
  }
}
EOF
if avr-gcc $cflags -c "$d/g.c" -o "$d/g.o" && "$build/bin/skarn-import" -o "$d/g.skarn.o" "$d/g.o" &&
  (cd "$d" && TVC_LIB="$runtime" "$build/bin/skarn" -felf -o g g.skarn.o 2>/dev/null); then
  (cd "$d" && timeout 60 unshare -rn sh -c '
    ip link set lo up || exit 1
    simavr -m atmega328p -f 16000000 -g g.elf >sim.log 2>&1 &
    sim=$!
    for i in 1 2 3 4 5 6 7 8 9 10; do
      avr-gdb -batch -nx -ex "target remote localhost:1234" -ex "break main" -ex continue \
        -ex "print (unsigned int) answer" -ex kill g.elf >gdb.out 2>&1 && grep -q "^Breakpoint 1, .* in main ()" gdb.out && break
      sleep 0.3
    done
    kill $sim 2>/dev/null
    wait') 2>"$d/unshare.err"
  if ! grep -q "^Breakpoint 1, .* in main ()" "$d/gdb.out" 2>/dev/null || ! grep -q '^\$1 = 1234$' "$d/gdb.out"; then
    fail "gdb: no stop at main with answer = 1234:"
    cat "$d/unshare.err" "$d/gdb.out" 2>/dev/null | head -20
  fi
else
  fail "gdb: the test program did not build"
fi
# With -g the debug records' lines become DWARF line information that the
# tools read and avr-gdb maps addresses with.
d="$work/dwarf"
mkdir -p "$d"
cp "$src/../cases/elf_dwarf/in/"*.o "$d/"
if (cd "$d" && "$build/bin/skarn" -R -g -felf -bdata=0x100 -o prog crt.o main.o util.o 2>/dev/null); then
  avr-readelf --debug-dump=info,line "$d/prog.elf" >/dev/null 2>"$d/readelf.err" && [ ! -s "$d/readelf.err" ] ||
    { fail "dwarf: avr-readelf complains:"; head "$d/readelf.err"; }
  avr-gdb -batch -nx -ex "info line *0x102" "$d/prog.elf" >"$d/gdb.out" 2>&1
  grep -q '^Line 6 of "src/app/main.c" starts at address 0x102' "$d/gdb.out" ||
    { fail "dwarf: avr-gdb does not find line 6 at 0x102:"; head "$d/gdb.out"; }
else
  fail "dwarf: the link with -g failed"
fi

[ $failed -eq 0 ] && echo "ELF checks passed: $programs, avr-gdb and the line information"
exit $failed
