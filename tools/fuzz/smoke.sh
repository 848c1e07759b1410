#!/usr/bin/env bash
# A short fuzzing run of each harness (SMOKE_SECONDS, default 30, each) from
# the seed corpora, for CI: any crash, sanitizer report or consistency
# failure fails the script. Builds into build-fuzz/ like run.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$root/build-fuzz"
seconds="${SMOKE_SECONDS:-30}"

cmake -S "$root/tools/fuzz" -B "$out" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$out" -j"${BUILD_JOBS:-4}"
[ -d "$out/corpus" ] || python3 "$root/tools/fuzz/make_corpus.py" "$out/corpus"
mkdir -p "$out/import_corpus" "$out/smoke"
cp -n "$root"/tests/data/import/*.o "$root"/tests/data/import/*.a "$out/import_corpus/"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$out/smoke"
common=(-max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -malloc_limit_mb=1024
        -artifact_prefix="$out/smoke/" -print_final_stats=1)
# Runs one harness; its own status tells whether it found something.
smoke() {
  local name="$1"; shift
  echo "$name: $seconds s"
  if ! TMPDIR="$scratch" "$out/bin/$name" "${common[@]}" "$@" >"$out/smoke/$name.log" 2>&1; then
    grep -E "ERROR|SUMMARY|^!X" "$out/smoke/$name.log" || true
    echo "$name: finding, see $out/smoke/"
    exit 1
  fi
  grep -E "stat::number_of_executed_units" "$out/smoke/$name.log" || true
}
SKARN_FUZZ_CONSISTENCY=1 smoke link_fuzzer -max_len=16384 -dict="$root/tools/fuzz/skarn.dict" "$out/corpus"
if [ -x "$out/bin/import_fuzzer" ]; then
  smoke import_fuzzer -max_len=65536 "$out/import_corpus"
fi
